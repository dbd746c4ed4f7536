// SPDX-License-Identifier: BSD-3-Clause
// geoshift's command line read in-process: the outcome it ends with, or the
// options it asks for. The messages and statuses of each outcome are judged
// on the program in geoshift_test.

#include "Options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// What the command line is read as. The names are copied, as the arguments
// they point into are gone once read.
struct Parsed {
  std::optional<Outcome> refused;
  Options options;  // its names left null
  std::string input = "(none)";
  std::string output = "(none)";
  std::vector<std::string> inputNames;  // every word taken as the input name
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "geoshift");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);  // as main is given it: the last option may read it
  const ParsedOptions read = parseOptions(static_cast<int>(args.size()), argv.data());
  Parsed parsed;
  parsed.refused = read.refused;
  parsed.options = read.options;
  if (read.options.input) parsed.input = read.options.input;
  if (read.options.output) parsed.output = read.options.output;
  parsed.inputNames.assign(read.options.inputNames.begin(), read.options.inputNames.end());
  parsed.options.input = parsed.options.output = nullptr;
  parsed.options.inputNames.clear();
  return parsed;
}

TEST(GeoshiftOptions, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
  };
  const Case cases[] = {
      {{"in.iv", "-o", "out.iv", "--HELP"}, Outcome::Help},
      {{"-s", "x", "1", "1", "-h"}, Outcome::InvalidScaling},
      {{}, Outcome::InputNameMissing},
      {{"in.iv", "-o"}, Outcome::OutputNameMissing},
      {{"-r", "1", "2"}, Outcome::RotationValuesMissing},
      {{"in.iv", "-o", "out.iv", "-s", "1", "1"}, Outcome::ScalingValuesMissing},
      {{"-t"}, Outcome::TranslationValuesMissing},
      {{"-r", "0", "nan", "0"}, Outcome::InvalidRotation},
      {{"-s", "1", "1", "inf"}, Outcome::InvalidScaling},
      {{"-t", "1e40", "0", "0"}, Outcome::InvalidTranslation},
      {{"-t", "0", "", "0"}, Outcome::InvalidTranslation},
      // finite values whose composition is not
      {{"-s", "1e30", "1", "1", "-s", "1e30", "1", "1"}, Outcome::InvalidScaling},
      {{"-t", "3e38", "0", "0", "-t", "3e38", "0", "0"}, Outcome::InvalidTranslation},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += " '" + a + "'";
    SCOPED_TRACE("geoshift" + line);
    EXPECT_EQ(parse(c.args).refused, std::optional<Outcome>(c.outcome));
  }
}

// Points are rows: a point p is moved to p * matrix.
SbVec3f moved(const SbMatrix &matrix, const SbVec3f &point) {
  SbVec3f result;
  matrix.multVecMatrix(point, result);
  return result;
}

// Each option's matrix is multiplied in from the left: a point meets the
// option given last first.
TEST(GeoshiftOptions, ComposesTheMatrix) {
  struct Case {
    std::vector<std::string> args;
    SbVec3f point;
    SbVec3f expected;
  };
  const Case cases[] = {
      {{"in.iv", "-o", "out.iv"}, {1, 2, 3}, {1, 2, 3}},
      {{"-t", "1", "2", "3", "-s", "2", "2", "2", "in.iv", "-o", "out.iv"}, {1, 0, 0}, {3, 2, 3}},
      {{"-s", "2", "2", "2", "-t", "1", "2", "3", "in.iv", "-o", "out.iv"}, {1, 0, 0}, {4, 4, 6}},
      // a quarter turn about Z takes X to Y; numbers past a value are ignored
      {{"-r", "0", "0", "90", "in.iv", "-o", "out.iv"}, {1, 0, 0}, {0, 1, 0}},
      {{"-s", "5abc", "1", "-1", "in.iv", "-o", "out.iv"}, {1, 1, 1}, {5, 1, -1}},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += " '" + a + "'";
    SCOPED_TRACE("geoshift" + line);
    const Parsed parsed = parse(c.args);
    ASSERT_FALSE(parsed.refused);
    const SbVec3f got = moved(parsed.options.matrix, c.point);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << "component " << i;
  }
}

TEST(GeoshiftOptions, FlagsAndNames) {
  const Parsed parsed = parse({"-C", "-x", "first.iv", "-B", "second.iv", "-M", "-O", "out.iv"});
  ASSERT_FALSE(parsed.refused);
  EXPECT_TRUE(parsed.options.centre);
  EXPECT_TRUE(parsed.options.binary);
  EXPECT_TRUE(parsed.options.printMatrix);
  // any argument that is no option names the input: the last one counts
  EXPECT_EQ(parsed.input, "second.iv");
  EXPECT_EQ(parsed.output, "out.iv");

  const Parsed plain = parse({"in.iv", "-o", "out.iv"});
  EXPECT_FALSE(plain.options.centre);
  EXPECT_FALSE(plain.options.binary);
  EXPECT_FALSE(plain.options.printMatrix);
}

// What the program says on standard error rests on these: every word taken
// as the input name, in order (option values and the output name are none),
// and whether such a word looks like a mistyped option.
TEST(GeoshiftOptions, WordsTakenAsTheInputName) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> names;
  } cases[] = {
      {{"in.iv", "-o", "out.iv"}, {"in.iv"}},
      {{"--rotate", "0", "90", "0", "parts.iv", "-o", "x.iv"}, {"--rotate", "0", "90", "0", "parts.iv"}},
      {{"-t", "-1", "0", "0", "-o", "-x", "in.iv"}, {"in.iv"}},
      {{"-o", "out.iv"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(parse(c.args).inputNames, c.names);
  }
  const struct {
    const char *word;
    bool option;
  } words[] = {{"--rotate", true}, {"-x", true}, {"-r5", true},    {"-R", true}, {"--", true},  {"-1", false},
               {"-.5", false},     {"-", false}, {"in.iv", false}, {"", false},  {"x-y", false}};
  for (const auto &w : words) EXPECT_EQ(looksLikeOption(w.word), w.option) << "'" << w.word << "'";
}

}  // namespace
