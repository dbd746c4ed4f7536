// SPDX-License-Identifier: BSD-3-Clause
// geoshift as its users meet it: the command line against exact output and
// status, the geometry of the written model (read back here with Coin, value
// by value and as every primitive is seen in world space), and what happens
// to the output file when writing fails or succeeds. A model's geometry is
// mostly judged on what geoshift's steps, taken in this process, write; one
// case of each kind goes through the program to show those steps are its.

#include "ModelFiles.h"
#include "Options.h"
#include "RunProgram.h"
#include "Shift.h"
#include "TestFiles.h"
#include "WorldPrimitives.h"

#include <Inventor/SbBox.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoPath.h>
#include <Inventor/actions/SoSearchAction.h>
#include <Inventor/fields/SoMFVec3f.h>
#include <Inventor/fields/SoMFVec4f.h>
#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoRotor.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string USAGE =
    "USAGE:\ngeoshift [OPTIONS] input_file -o output_name\n"
    "OPTIONS:\t\n"
    "\t-c\tCenters object\n"
    "\t-r rotX rotY rotZ\tRotates object by (rotX,rotY,rotZ) degrees\n"
    "\t-s scaleX scaleY scaleZ\tScales object by (scaleX,scaleY,scaleZ) units\n"
    "\t-t transX transY transZ\tMoves object by (transX,transY,transZ) units\n"
    "\t-m\tPrints transformation matrix that will be applied to the object\n"
    "\t-b\tSaves object in Inventor's binary file format, instead of ASCII.\n";

const std::string HELP = "geoshift reads an inventor file,applies transformations and saves the result.\n" + USAGE;

const std::string SMALL_MODEL =
    "#Inventor V2.1 ascii\nSeparator { Coordinate3 { point [ 0 0 0, 1 0 0 ] } PointSet { } }\n";

std::string error(const std::string &message) { return "ERROR: " + message + ".\n" + USAGE; }

std::string succeeded(const std::string &in, const std::string &out, const std::string &middle = "") {
  return "Reading " + in + "...\nApplying transformations...\n" + middle + "Saving result as " + out + "...\nDone.\n";
}

std::string failedWriting(const std::string &in, const std::string &out, const std::string &message) {
  return "Reading " + in + "...\nApplying transformations...\nSaving result as " + out + "...\n" + error(message);
}

// The command line as a case's trace shows it: each word quoted.
std::string commandLine(const std::vector<std::string> &args) {
  std::string line = "geoshift";
  for (const auto &a : args) line += " '" + a + "'";
  return line;
}

ProgramRun runIn(const TempDir &dir, const std::vector<std::string> &args) {
  RunOptions options;
  options.workingDirectory = dir.path();
  return runProgram(GEOSHIFT_BIN, args, options);
}

// Runs the options on a model of one top Separator holding `model`, written
// as in.iv, with the result going to out.iv.
ProgramRun runOnModel(const TempDir &dir, const std::string &model, std::vector<std::string> options) {
  writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { " + model + " }\n");
  options.insert(options.end(), {"in.iv", "-o", "out.iv"});
  return runIn(dir, options);
}

// What geoshift's own steps, taken in this process, made of a command line,
// and what the library said on standard error meanwhile.
struct Shift {
  Outcome outcome;
  std::string err;
};

// geoshift's own work on `args` (file names as the program takes them), in
// this process: the options read and the model shifted by the step main
// takes, but for the guard the program reads under and the lines it prints,
// which its own runs show.
Shift shiftHere(std::vector<std::string> args) {
  SoDB::init();
  SoInteraction::init();
  std::vector<char *> argv = {const_cast<char *>("geoshift")};
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  fflush(stderr);
  const int savedErr = dup(2);
  FILE *err = tmpfile();
  FILE *said = tmpfile();
  dup2(fileno(err), 2);
  const Outcome outcome = [&] {
    const ParsedOptions parsed = parseOptions(static_cast<int>(argv.size()) - 1, argv.data());
    if (parsed.refused) return *parsed.refused;
    return shiftModel(parsed.options, safefile::KeptStandardOutput(), ivcommon::ReadGuard::None, said).outcome;
  }();
  fclose(said);
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  std::string written;
  rewind(err);
  for (int c; (c = fgetc(err)) != EOF;) written += static_cast<char>(c);
  fclose(err);
  return {outcome, written};
}

// shiftHere on a model of one top Separator holding `model`, written as
// in.iv, with the result going to out.iv.
Shift shiftModelHere(const TempDir &dir, const std::string &model, std::vector<std::string> options) {
  writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { " + model + " }\n");
  options.insert(options.end(), {dir.file("in.iv"), "-o", dir.file("out.iv")});
  return shiftHere(options);
}

// How a case reaches geoshift: a run of the program, or its steps here.
enum class Through { Program, Steps };

// geoshift with `options` on `input` (a name in `dir`, or a path), the result
// going to out.iv in `dir`; succeeds when it was written. `err` takes what
// the run, or the library here, said on standard error.
::testing::AssertionResult shiftedToOut(const TempDir &dir, std::vector<std::string> options, const std::string &input,
                                        Through through, std::string *err = nullptr) {
  if (through == Through::Program) {
    options.insert(options.end(), {input, "-o", "out.iv"});
    const ProgramRun run = runIn(dir, options);
    if (err) *err = run.err;
    if (run.status != 0) return ::testing::AssertionFailure() << "status " << run.status << "\n" << run.out << run.err;
    return ::testing::AssertionSuccess();
  }
  options.insert(options.end(), {input[0] == '/' ? input : dir.file(input), "-o", dir.file("out.iv")});
  const Shift shift = shiftHere(options);
  if (err) *err = shift.err;
  if (shift.outcome != Outcome::Done)
    return ::testing::AssertionFailure() << "outcome " << static_cast<int>(shift.outcome) << "\n" << shift.err;
  return ::testing::AssertionSuccess();
}

// The value of one vector of a named node's field, whatever its kind.
std::vector<float> vectorAt(const char *nodeName, const char *fieldName, int index) {
  SoNode *node = SoNode::getByName(nodeName);
  if (!node) return {};
  SoField *field = node->getField(fieldName);
  if (!field) return {};
  if (field->isOfType(SoMFVec3f::getClassTypeId())) {
    auto *f = static_cast<SoMFVec3f *>(field);
    if (index >= f->getNum()) return {};
    const SbVec3f &v = (*f)[index];
    return {v[0], v[1], v[2]};
  }
  if (field->isOfType(SoMFVec4f::getClassTypeId())) {
    auto *f = static_cast<SoMFVec4f *>(field);
    if (index >= f->getNum()) return {};
    const SbVec4f &v = (*f)[index];
    return {v[0], v[1], v[2], v[3]};
  }
  if (field->isOfType(SoSFVec3f::getClassTypeId())) {
    const SbVec3f &v = static_cast<SoSFVec3f *>(field)->getValue();
    return {v[0], v[1], v[2]};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Command line: exact standard output and exit status.

struct CommandLineCase {
  std::vector<std::string> args;
  std::string out;
  int status;
};

TEST(GeoshiftCommandLine, PrintsExactlyAndEndsWithStatus) {
  const std::string noInput = error("Filename of file to transform missing");
  const std::string noOutput = error("Filename to save result missing");
  const std::string badAngle = error("Invalid rotation angle");
  const std::string badScale = error("Invalid scaling value");
  const std::string badShift = error("Invalid translation value");
  const std::string cantOpenInput = error("Can't open input inventor file");

  const std::vector<CommandLineCase> cases = {
      // help, in any case, wins over what follows but not over an earlier error
      {{"--help"}, HELP, 255},
      {{"-H"}, HELP, 255},
      {{"in.iv", "-o", "out.iv", "--HeLp"}, HELP, 255},
      {{"-h", "-s", "abc", "1", "1"}, HELP, 255},
      {{"-s", "abc", "1", "1", "-h"}, badScale, 255},
      // file names: input is checked first, a trailing -o takes no name
      {{}, noInput, 255},
      {{"-o", "out.iv"}, noInput, 255},
      {{"in.iv"}, noOutput, 255},
      {{"in.iv", "-o", "out.iv", "-o"}, noOutput, 255},
      {{"missing.iv", "-o", "out.iv"}, cantOpenInput, 255},
      {{"-r5", "-o", "out.iv"}, cantOpenInput, 255},
      {{"in.iv", "-x", "-o", "out.iv"}, cantOpenInput, 255},
      {{"-x", "in.iv", "-o", "out.iv"}, succeeded("in.iv", "out.iv"), 0},
      {{"in.iv", "-o", "-b"}, succeeded("in.iv", "-b"), 0},
      {{"bad.iv", "-o", "out.iv"},
       "Reading bad.iv...\n" + error("Can't read input inventor file. Probably it is not an valid Inventor file."),
       255},
      // the count test counts arguments, whatever they are
      {{"-r", "1", "2"}, error("Not enough values for rotation (there must be 3)"), 255},
      {{"in.iv", "-o", "out.iv", "-r", "0", "0"}, error("Not enough values for rotation (there must be 3)"), 255},
      {{"-s", "1", "1"}, error("Not enough values for scaling (there must be 3)"), 255},
      {{"-t"}, error("Not enough values for translation (there must be 3)"), 255},
      {{"-t", "1", "2", "-o"}, badShift, 255},
      // a bad value in any of the three places
      {{"-r", "x", "0", "0"}, badAngle, 255},
      {{"-r", "0", "x", "0"}, badAngle, 255},
      {{"-r", "0", "0", "x"}, badAngle, 255},
      {{"-s", "", "1", "1"}, badScale, 255},
      {{"-s", "1", "x", "1"}, badScale, 255},
      {{"-s", "1", "1", "x"}, badScale, 255},
      {{"-t", "x", "0", "0"}, badShift, 255},
      {{"-t", "0", "x", "0"}, badShift, 255},
      {{"-t", "1", "2", "in.iv", "-o", "out.iv"}, badShift, 255},
      {{"-t", "1", "2", "3in.iv", "-o", "out.iv"}, noInput, 255},
      // values that are no finite single-precision number
      {{"-r", "nan", "0", "0"}, badAngle, 255},
      {{"-r", "0", "0", "inf"}, badAngle, 255},
      {{"-s", "1", "-INF", "1"}, badScale, 255},
      {{"-s", "1", "1", "1e40"}, badScale, 255},
      {{"-t", "0", "NaN", "0"}, badShift, 255},
      {{"-t", "-1e39", "0", "0"}, badShift, 255},
      // accepted values
      {{"-r", "1e-50", "-0", "0", "-s", "5abc", "0", "-1", "-t", "0", "0", "3.5", "in.iv", "-o", "out.iv"},
       succeeded("in.iv", "out.iv"),
       0},
      {{"-R", "90", "0", "0", "-C", "-B", "in.iv", "-O", "out.iv"},
       succeeded("in.iv", "out.iv", "Centering Object...\n"),
       0},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    TempDir dir;
    writeFile(dir.file("in.iv"), SMALL_MODEL);
    writeFile(dir.file("bad.iv"), "this is not a model\n");
    const ProgramRun run = runIn(dir, c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
  }
}

// Every word the command line does not know is taken as the input name, the
// last one winning: what was taken for a name though it looks like an
// option, and which names were dropped, is said on standard error, while
// standard output and the status stay what they would be without it.
TEST(GeoshiftCommandLine, SaysOnStandardErrorWhatItTookAsTheInputName) {
  const std::string warning = "geoshift: warning: ";
  const auto noOption = [&](const std::string &word) {
    return warning + "'" + word + "' is no option; it is taken as an input file name\n";
  };
  const auto dropped = [&](const std::string &names, const std::string &taken) {
    return warning + "more than one input file name: " + names + " dropped, '" + taken + "' taken\n";
  };
  const struct {
    std::vector<std::string> args;
    std::string err;
    std::string out;
    int status;
  } cases[] = {
      // a long option of other programs: the word and its values all taken
      // as names, the last name read
      {{"--rotate", "0", "90", "0", "in.iv", "-o", "out.iv"},
       noOption("--rotate") + dropped("'--rotate', '0', '90', '0'", "in.iv"),
       succeeded("in.iv", "out.iv"),
       0},
      {{"-x", "in.iv", "-o", "out.iv"}, noOption("-x") + dropped("'-x'", "in.iv"), succeeded("in.iv", "out.iv"), 0},
      {{"in.iv", "-x", "-o", "out.iv"},
       noOption("-x") + dropped("'in.iv'", "-x"),
       error("Can't open input inventor file"),
       255},
      {{"-r5", "-o", "out.iv"}, noOption("-r5"), error("Can't open input inventor file"), 255},
      {{"old.iv", "in.iv", "-o", "out.iv"}, dropped("'old.iv'", "in.iv"), succeeded("in.iv", "out.iv"), 0},
      {{"-x"}, noOption("-x"), error("Filename to save result missing"), 255},
      // nothing to say: one name, a name that is a negative number, values
      {{"in.iv", "-o", "out.iv"}, "", succeeded("in.iv", "out.iv"), 0},
      {{"-t", "-1", "0", "0", "in.iv", "-o", "out.iv"}, "", succeeded("in.iv", "out.iv"), 0},
      {{"-1", "-o", "out.iv"}, "", error("Can't open input inventor file"), 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    TempDir dir;
    writeFile(dir.file("in.iv"), SMALL_MODEL);
    const ProgramRun run = runIn(dir, c.args);
    // The library's own word about a missing file may follow.
    std::string ours;
    for (const std::string &line : linesOf(run.err))
      if (line.rfind("geoshift:", 0) == 0) ours += line + "\n";
    EXPECT_EQ(ours, c.err) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
  }
}

// "-m" prints the composed matrix (never the centring translation) between
// its header line and the next line of the run.
TEST(GeoshiftCommandLine, PrintsComposedMatrix) {
  struct Case {
    std::vector<std::string> options;
    std::vector<float> matrix;  // row by row; points are rows, translation in the last row
    std::string next;
  };
  const std::vector<Case> cases = {
      {{"-t", "1", "2", "3", "-s", "2", "2", "2"},
       {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1},
       "Saving result as"},
      {{"-s", "2", "2", "2", "-t", "1", "2", "3"},
       {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 2, 4, 6, 1},
       "Saving result as"},
      {{"-c", "-r", "0", "0", "90"}, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "Centering Object...\n"},
      {{}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "Saving result as"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    writeFile(dir.file("in.iv"), SMALL_MODEL);
    std::vector<std::string> args = {"-m"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"in.iv", "-o", "out.iv"});
    const ProgramRun run = runIn(dir, args);
    ASSERT_EQ(run.status, 0);

    const std::string head = "Reading in.iv...\nApplying transformations...\nTransformation Matrix:\n";
    ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
    std::istringstream numbers(run.out.substr(head.size()));
    for (size_t i = 0; i < c.matrix.size(); ++i) {
      float value = 99;
      ASSERT_TRUE(numbers >> value) << run.out;
      EXPECT_NEAR(value, c.matrix[i], 1e-6) << "element " << i << " in\n" << run.out;
    }
    numbers >> std::ws;
    std::string rest(std::istreambuf_iterator<char>(numbers), {});
    EXPECT_EQ(rest.compare(0, c.next.size(), c.next), 0) << run.out;
    EXPECT_EQ(run.out.find("Transformation Matrix:", head.size()), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Geometry: the written model read back.

struct Expected {
  const char *node;  // DEF name in the model
  const char *field;
  int index;
  std::vector<float> value;
};

struct GeometryCase {
  const char *name;
  const char *model;  // the scene, after the header
  std::vector<std::string> options;
  std::vector<Expected> expected;
};

TEST(GeoshiftGeometry, MovesEveryVertexListOnce) {
  const std::vector<GeometryCase> cases = {
      {"no options keep the values",
       "DEF P0 Coordinate3 { point 1 2 3 } DEF N0 Normal { vector 0 0 1 }",
       {},
       {{"P0", "point", 0, {1, 2, 3}}, {"N0", "vector", 0, {0, 0, 1}}}},
      {"a quarter turn about Z takes X onto Y",
       "DEF P1 Coordinate3 { point 1 0 0 }",
       {"-r", "0", "0", "90"},
       {{"P1", "point", 0, {0, 1, 0}}}},
      {"turns about Z first, then about X",
       "DEF P2 Coordinate3 { point 1 0 0 }",
       {"-r", "90", "0", "90"},
       {{"P2", "point", 0, {0, 0, 1}}}},
      {"a quarter turn about X takes Y onto Z",
       "DEF P3 Coordinate3 { point 0 1 0 }",
       {"-R", "90", "0", "0"},
       {{"P3", "point", 0, {0, 0, 1}}}},
      {"the option given last acts first: moved, then scaled",
       "DEF P4 Coordinate3 { point 0 0 0 }",
       {"-s", "2", "2", "2", "-t", "1", "0", "0"},
       {{"P4", "point", 0, {2, 0, 0}}}},
      {"scaled, then moved",
       "DEF P5 Coordinate3 { point 0 0 0 }",
       {"-t", "1", "0", "0", "-s", "2", "2", "2"},
       {{"P5", "point", 0, {1, 0, 0}}}},
      {"a value with trailing letters counts as its number",
       "DEF P6 Coordinate3 { point 1 1 1 }",
       {"-s", "5abc", "1", "1"},
       {{"P6", "point", 0, {5, 1, 1}}}},
      {"centring puts the box centre on the origin and leaves normals alone",
       "DEF P7 Coordinate3 { point [ 0 0 0, 2 4 6 ] } DEF N7 Normal { vector 0 0 1 } PointSet { }",
       {"-c"},
       {{"P7", "point", 0, {-1, -2, -3}}, {"P7", "point", 1, {1, 2, 3}}, {"N7", "vector", 0, {0, 0, 1}}}},
      {"centring takes the box of the transformed model",
       "DEF P8 Coordinate3 { point [ 0 0 0, 2 4 6 ] } PointSet { }",
       {"-s", "2", "1", "1", "-c"},
       {{"P8", "point", 0, {-2, -2, -3}}, {"P8", "point", 1, {2, 2, 3}}}},
      {"normals turn but are never moved; zero stays zero",
       "DEF P9 Coordinate3 { point 0 0 0 } DEF N9 Normal { vector [ 1 0 0, 0 0 0 ] }",
       {"-r", "0", "0", "90", "-t", "3", "0", "0"},
       {{"P9", "point", 0, {0, 3, 0}}, {"N9", "vector", 0, {0, 1, 0}}, {"N9", "vector", 1, {0, 0, 0}}}},
      {"a uniform scaling keeps normals unit",
       "DEF N10 Normal { vector 0 0 1 }",
       {"-s", "3", "3", "3"},
       {{"N10", "vector", 0, {0, 0, 1}}}},
      // The plane x + y = 1 stretched to twice its height is x + y/2 = 1.
      {"a stretch tilts normals towards the squeezed direction",
       "DEF N11 Normal { vector 0.70710677 0.70710677 0 }",
       {"-s", "1", "2", "1"},
       {{"N11", "vector", 0, {0.89442719f, 0.44721360f, 0}}}},
      {"a flattening scale keeps the normal across the flat direction",
       "DEF P12 Coordinate3 { point 3 1 1 } DEF N12 Normal { vector [ 1 0 0, 0 1 0 ] }",
       {"-s", "0", "1", "1"},
       {{"P12", "point", 0, {0, 1, 1}}, {"N12", "vector", 0, {1, 0, 0}}, {"N12", "vector", 1, {0, 0, 0}}}},
      {"a mirror keeps outward normals outward",
       "DEF P13 Coordinate3 { point 1 0 0 } DEF N13 Normal { vector 1 0 0 }",
       {"-s", "-1", "1", "1"},
       {{"P13", "point", 0, {-1, 0, 0}}, {"N13", "vector", 0, {-1, 0, 0}}}},
      {"a coordinate node used twice moves once",
       "Separator { DEF P14 Coordinate3 { point 0 0 0 } PointSet { } } Separator { USE P14 PointSet { } }",
       {"-t", "1", "0", "0"},
       {{"P14", "point", 0, {1, 0, 0}}}},
      {"vertex properties, in a shape's field and shared, or standing alone",
       "IndexedFaceSet { coordIndex [ 0, 1, 2, -1 ]"
       "  vertexProperty DEF V15 VertexProperty { vertex [ 0 0 0, 0 1 0, 1 0 0 ] normal 0 0 1 } }"
       "PointSet { vertexProperty USE V15 }"
       "Separator { DEF W15 VertexProperty { vertex 0 0 0 } PointSet { } }",
       {"-r", "90", "0", "0", "-t", "1", "0", "0"},
       {{"V15", "vertex", 0, {1, 0, 0}},
        {"V15", "vertex", 1, {1, 0, 1}},
        {"V15", "normal", 0, {0, -1, 0}},
        {"W15", "vertex", 0, {1, 0, 0}}}},
      {"lists under children that are not shown move too",
       "Switch { whichChild 0 DEF A16 Coordinate3 { point 0 0 0 } DEF B16 Coordinate3 { point 0 0 0 } }"
       "LOD { range 1 DEF C16 Coordinate3 { point 0 0 0 } DEF D16 Coordinate3 { point 0 0 0 } }"
       "LevelOfDetail { screenArea 1 DEF E16 Coordinate3 { point 0 0 0 } DEF F16 Coordinate3 { point 0 0 0 } }"
       "DEF G16 Coordinate3 { point 0 0 0 }",
       {"-t", "1", "0", "0"},
       {{"A16", "point", 0, {1, 0, 0}},
        {"B16", "point", 0, {1, 0, 0}},
        {"C16", "point", 0, {1, 0, 0}},
        {"D16", "point", 0, {1, 0, 0}},
        {"E16", "point", 0, {1, 0, 0}},
        {"F16", "point", 0, {1, 0, 0}},
        {"G16", "point", 0, {1, 0, 0}}}},
      // (1 0 0 2) is the point (0.5, 0, 0).
      {"homogeneous points keep their weight",
       "DEF H17 Coordinate4 { point 1 0 0 2 }",
       {"-t", "1", "0", "0"},
       {{"H17", "point", 0, {3, 0, 0, 2}}}},
      {"node kits are read and their parts moved",
       "ShapeKit { coordinate3 DEF K18 Coordinate3 { point 0 0 0 } shape PointSet { } }",
       {"-t", "1", "0", "0"},
       {{"K18", "point", 0, {1, 0, 0}}}},
      {"transformation nodes keep their values",
       "DEF T19 Transform { translation 1 2 3 } Cube { } DEF P19 Coordinate3 { point 0 0 0 }",
       {"-t", "5", "0", "0"},
       {{"T19", "translation", 0, {1, 2, 3}}, {"P19", "point", 0, {5, 0, 0}}}},
      {"interaction nodes and draggers are read",
       "Separator { AntiSquish { } SurroundScale { } Cube { } } Separator { Translate1Dragger { } }"
       "DEF P21 Coordinate3 { point 0 0 0 } PointSet { }",
       {"-t", "1", "0", "0"},
       {{"P21", "point", 0, {1, 0, 0}}}},
      {"binary output reads back",
       "DEF P20 Coordinate3 { point 1 0 0 } DEF N20 Normal { vector 1 0 0 }",
       {"-b", "-r", "0", "0", "90"},
       {{"P20", "point", 0, {0, 1, 0}}, {"N20", "vector", 0, {0, 1, 0}}}},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The binary case goes through the program; the others take its steps here.
    const bool binary = std::find(c.options.begin(), c.options.end(), "-b") != c.options.end();
    writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { " + std::string(c.model) + " }\n");
    ASSERT_TRUE(shiftedToOut(dir, c.options, "in.iv", binary ? Through::Program : Through::Steps));

    const std::string header = binary ? "#Inventor V2.1 binary" : "#Inventor V2.1 ascii";
    EXPECT_EQ(readFile(dir.file("out.iv")).compare(0, header.size(), header), 0);

    SoSeparator *root = readModelFile(dir.file("out.iv"));
    ASSERT_NE(root, nullptr);
    for (const auto &e : c.expected) {
      const std::vector<float> actual = vectorAt(e.node, e.field, e.index);
      ASSERT_EQ(actual.size(), e.value.size()) << e.node << "." << e.field << "[" << e.index << "]";
      for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], e.value[i], 1e-5) << e.node << "." << e.field << "[" << e.index << "] component " << i;
    }
    root->unref();
  }
}

// A list left empty (a VertexProperty giving only vertices or only normals)
// is written as it was read: not at all.
TEST(GeoshiftGeometry, EmptyListsAreNotWrittenOut) {
  const struct {
    const char *model;
    const char *absent;
  } models[] = {
      {"VertexProperty { vertex [ 0 0 0, 1 0 0, 0 1 0 ] } FaceSet { }", "normal"},
      {"FaceSet { vertexProperty VertexProperty { vertex [ 0 0 0, 1 0 0, 0 1 0 ] } }", "normal"},
      {"VertexProperty { normal 0 0 1 }", "vertex"},
  };
  const std::vector<std::string> movements[] = {{}, {"-r", "0", "0", "90", "-t", "1", "0", "0"}};
  for (const auto &m : models)
    for (const auto &options : movements) {
      SCOPED_TRACE(std::string(m.model) + (options.empty() ? ", not moved" : ", moved"));
      TempDir dir;
      writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { " + std::string(m.model) + " }\n");
      ASSERT_TRUE(shiftedToOut(dir, options, "in.iv", Through::Steps));
      const std::string out = readFile(dir.file("out.iv"));
      EXPECT_EQ(out.find(m.absent), std::string::npos) << out;
    }
}

// ---------------------------------------------------------------------------
// Geometry as it is seen: every primitive of the output lies where the
// matrix puts the same primitive of the input, whatever the model is built of.

const std::string GEOSHIFT_FIXTURES = FIXTURES_DIR "/geoshift/";

SbMatrix turn(const SbVec3f &axis, float degrees) {
  SbMatrix m;
  m.setRotate(SbRotation(axis, degrees * float(M_PI) / 180.0f));
  return m;
}

SbMatrix scaling(float x, float y, float z) {
  SbMatrix m;
  m.setScale(SbVec3f(x, y, z));
  return m;
}

SbMatrix moving(float x, float y, float z) {
  SbMatrix m;
  m.setTranslate(SbVec3f(x, y, z));
  return m;
}

// Points are rows: the left factor acts first. "-r 30 45 60" turns about Z
// first, then Y, then X; of several options the last acts first.
SbMatrix product(std::initializer_list<SbMatrix> factors) {
  SbMatrix m = SbMatrix::identity();
  for (const SbMatrix &f : factors) m.multRight(f);
  return m;
}

struct Movement {
  const char *name;
  std::vector<std::string> options;
  SbMatrix matrix;
};

std::vector<Movement> movements() {
  const SbMatrix rotation = product({turn({0, 0, 1}, 60), turn({0, 1, 0}, 45), turn({1, 0, 0}, 30)});
  const SbMatrix mirror = scaling(2, -1, 0.5f);
  const SbMatrix shift = moving(1, -2, 3);
  return {
      {"rotation", {"-r", "30", "45", "60"}, rotation},
      {"non-uniform mirroring scale", {"-s", "2", "-1", "0.5"}, mirror},
      {"translation", {"-t", "1", "-2", "3"}, shift},
  };
}

SoSeparator *readOrFail(const std::string &path) {
  SoSeparator *root = readModelFile(path);
  EXPECT_NE(root, nullptr) << path;
  return root;
}

// Sets every Rotor of the scene to one other moment of its turn.
void showAnotherMoment(SoNode *root) {
  SoSearchAction search;
  search.setInterest(SoSearchAction::ALL);
  search.setSearchingAll(TRUE);
  search.setType(SoRotor::getClassTypeId());
  search.apply(root);
  for (int i = 0; i < search.getPaths().getLength(); ++i) {
    auto *rotor = static_cast<SoRotor *>(search.getPaths()[i]->getTail());
    rotor->on = FALSE;
    rotor->rotation.setValue(SbVec3f(0, 0, 1), 1.1f);
  }
}

// `prepare`, when given, changes the scene before it is collected.
std::vector<WorldPrimitive> worldOf(const std::string &path, void (*prepare)(SoNode *) = nullptr) {
  SoSeparator *root = readOrFail(path);
  if (!root) return {};
  if (prepare) prepare(root);
  std::vector<WorldPrimitive> primitives = collectWorldPrimitives(root);
  root->unref();
  return primitives;
}

// Within float rounding of the model's size; normals within a small angle.
// Under a mirroring matrix too: the vertex order is kept and the stated
// winding turned over, so normals a shape generates from that order still
// point out of it.
void expectSameWorld(const std::vector<WorldPrimitive> &expected, const std::vector<WorldPrimitive> &actual) {
  ASSERT_EQ(actual.size(), expected.size());
  ASSERT_FALSE(expected.empty());
  float extent = 1.0f;
  for (const WorldPrimitive &p : expected)
    for (int i = 0; i < p.corners; ++i)
      for (int k = 0; k < 3; ++k) extent = std::max(extent, std::fabs(p.vertex[i].point[k]));
  const float tolerance = 1e-5f * extent;
  for (size_t n = 0; n < expected.size(); ++n) {
    const WorldPrimitive &e = expected[n], &a = actual[n];
    ASSERT_EQ(a.corners, e.corners) << "primitive " << n;
    for (int i = 0; i < e.corners; ++i) {
      const SbVec3f &ep = e.vertex[i].point, &ap = a.vertex[i].point;
      ASSERT_LE((ap - ep).length(), tolerance)
          << "primitive " << n << " corner " << i << ": expected (" << ep[0] << ", " << ep[1] << ", " << ep[2]
          << "), got (" << ap[0] << ", " << ap[1] << ", " << ap[2] << ")";
      const SbVec3f &en = e.vertex[i].normal, &an = a.vertex[i].normal;
      if (en.length() > 0.0f) {
        ASSERT_LE((an - en).length(), 1e-3f)
            << "normal of primitive " << n << " corner " << i << ": expected (" << en[0] << ", " << en[1] << ", "
            << en[2] << "), got (" << an[0] << ", " << an[1] << ", " << an[2] << ")";
      }
    }
  }
}

size_t occurrences(const std::string &text, const std::string &word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
  return count;
}

TEST(GeoshiftWorld, EveryPrimitiveEndsWhereTheMatrixPutsIt) {
  struct Row {
    std::string fixture;
    void (*moment)(SoNode *) = nullptr;  // shows the scene at another moment
    bool throughProgram = false;
  };
  const std::vector<Row> rows = {
      {"parts-moved-and-turned.iv"},             // parts under a translation, a rotation, a transform
      {"instanced.iv"},                          // one part at four places
      {"repeated.iv"},                           // Array and MultipleCopy
      {"built-in-shapes.iv"},                    // Cube, Sphere, Cone, Text3 under a non-uniform scale
      {"coordinates-before-transformation.iv"},  // transformations between list and shape
      {"node-kits.iv"},                          // kits with a transform part
      {"switch-and-lod.iv"},                     // children shown or not, with transformations
      {"shared-lists.iv"},                       // lists under several model matrices, a shared group
      {"referenced/model.iv", nullptr, true},    // a File node, written to another directory
      {"referenced/shared-corners.iv"},          // shapes drawing coordinates a File node reads
      {"reset-in-shared-part.iv"},               // a part at two places putting its rest in the world frame
      // Parts under a changing transformation, compared at another moment than
      // the one read: one part turning, the whole model turning.
      {"changing-part.iv", showAnotherMoment},
      {"changing-model.iv", showAnotherMoment},
  };
  for (const Row &row : rows) {
    const std::string input = GEOSHIFT_FIXTURES + row.fixture;
    const std::string inputText = readFile(input);
    const std::vector<WorldPrimitive> before = worldOf(input, row.moment);
    for (const Movement &movement : movements()) {
      SCOPED_TRACE(row.fixture + " under " + movement.name);
      TempDir dir;
      // One row goes through the program; the others take its steps here.
      std::string err;
      ASSERT_TRUE(
          shiftedToOut(dir, movement.options, input, row.throughProgram ? Through::Program : Through::Steps, &err));
      EXPECT_EQ(err, "");
      expectSameWorld(movedBy(before, movement.matrix), worldOf(dir.file("out.iv"), row.moment));
      // Shared parts stay shared: the file does not grow by copies.
      EXPECT_EQ(occurrences(readFile(dir.file("out.iv")), "USE "), occurrences(inputText, "USE "));
    }
  }
  // A File node's file is named anew, never rewritten.
  EXPECT_EQ(readFile(GEOSHIFT_FIXTURES + "referenced/parts/corners.iv"),
            "#Inventor V2.1 ascii\nCoordinate3 { point [ 0 0 0, 2 0 0, 0 1 0, 0 0 1 ] }\n");
  EXPECT_EQ(
      readFile(GEOSHIFT_FIXTURES + "referenced/parts/wheel.iv"),
      "#Inventor V2.1 ascii\nSeparator { Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0, 0 0 1, 1 0 1, 0 1 1 ] } "
      "Normal { vector [ 0 0 1, 0 -1 0 ] } NormalBinding { value PER_FACE } FaceSet { numVertices [ 3, 3 ] } }\n");
}

// Centring takes the box of the model as it is seen after the movement, the
// box of what is drawn, not of each part's box carried out of its frame.
// The primitives moved so that the box of all their corners is centred on
// the origin, as -c is to leave a model.
std::vector<WorldPrimitive> centred(const std::vector<WorldPrimitive> &primitives) {
  SbBox3f box;
  for (const WorldPrimitive &p : primitives)
    for (int i = 0; i < p.corners; ++i) box.extendBy(p.vertex[i].point);
  const SbVec3f centre = box.getCenter();
  return movedBy(primitives, moving(-centre[0], -centre[1], -centre[2]));
}

TEST(GeoshiftWorld, CentringTakesTheBoxOfTheModelAsSeen) {
  const std::vector<std::string> fixtures = {
      "centring.iv",              // parts far from the model's origin, one of them instanced
      "centring-turned-part.iv",  // a thin part under its own rotation
  };
  const SbMatrix matrix = product({scaling(2, 1, 1), turn({0, 0, 1}, 90)});
  for (const std::string &fixture : fixtures) {
    SCOPED_TRACE(fixture);
    const std::string input = GEOSHIFT_FIXTURES + fixture;
    const std::vector<WorldPrimitive> expected = centred(movedBy(worldOf(input), matrix));

    TempDir dir;
    // The first goes through the program; the second takes its steps here.
    ASSERT_TRUE(shiftedToOut(dir, {"-c", "-r", "0", "0", "90", "-s", "2", "1", "1"}, input,
                             fixture == fixtures.front() ? Through::Program : Through::Steps));
    expectSameWorld(expected, worldOf(dir.file("out.iv")));
  }
}

// A part used twice at each level of nesting: `levels` levels draw 2^levels
// copies of the bottom part, a triangle with a normal list, which is the
// only part drawn outside the top level. Spread, each level puts its second
// copy beside the first, turned a little, and the bottom part holds a cube
// that no list can move; stacked, every copy lies at one place. Levels are
// separators, or plain groups whose movement goes on to their next sibling.
// `padding` nodes that draw nothing make the bottom part larger.
std::string doubling(int levels, bool spread, bool groups, int padding = 0) {
  std::string part =
      "DEF L0 Separator { DEF P Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0 ] } Normal { vector 0 0 1 }"
      " NormalBinding { value OVERALL } IndexedFaceSet { coordIndex [ 0, 1, 2, -1 ] }";
  for (int i = 0; i < padding; ++i) part += " Info { }";
  part += spread ? " Cube { width 0.1 height 0.1 depth 0.1 } }" : " }";
  const std::string kind = groups ? "Group" : "Separator";
  for (int i = 1; i <= levels; ++i) {
    const std::string below = "USE L" + std::to_string(i - 1);
    std::string level = "DEF L" + std::to_string(i) + " " + kind + " { ";
    if (spread)
      level += part + " Rotation { rotation 0 0 1 0.25 } Translation { translation " + std::to_string(1L << i) +
               " 0.5 0 } " + below;
    else
      level += "Translation { translation 1 0.5 0 } " + part + " " + below;
    part = level + " }";
  }
  return "#Inventor V2.1 ascii\nSeparator { " + part + " }\n";
}

// However deeply parts are shared, each copy ends where the matrix puts it,
// and centring takes the box of every copy.
TEST(GeoshiftWorld, DeeplySharedPartsMoveAndCentreAsSeen) {
  struct Row {
    const char *name;
    int levels;
    bool spread, groups;
    int padding;
    bool throughProgram = false;  // when centred
  };
  const std::vector<Row> rows = {
      // Large enough for parts met again to be taken as drawn at one more
      // place rather than surveyed again.
      {"spread separators", 14, true, false, 20},
      {"spread groups", 5, true, true, 0, true},
      {"stacked separators", 7, false, false, 0},
      {"stacked groups", 7, false, true, 0},
  };
  const SbMatrix matrix = product({scaling(2, 1, 1), turn({0, 0, 1}, 90)});
  for (const Row &row : rows) {
    for (const bool centring : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (centring ? ", centred" : ""));
      TempDir dir;
      const std::string model = doubling(row.levels, row.spread, row.groups, row.padding);
      writeFile(dir.file("in.iv"), model);
      std::vector<WorldPrimitive> expected = movedBy(worldOf(dir.file("in.iv")), matrix);
      if (centring) expected = centred(expected);
      std::vector<std::string> args = {"-r", "0", "0", "90", "-s", "2", "1", "1"};
      if (centring) args.insert(args.begin(), "-c");
      // One row goes through the program; the others take its steps here.
      ASSERT_TRUE(shiftedToOut(dir, args, "in.iv", row.throughProgram && centring ? Through::Program : Through::Steps));
      expectSameWorld(expected, worldOf(dir.file("out.iv")));
      EXPECT_EQ(occurrences(readFile(dir.file("out.iv")), "USE "), occurrences(model, "USE "));
    }
  }
}

// Forty levels draw 2^40 copies. Stacked, they lie at one place: the bottom
// list is edited once and the box is that of one copy. Spread, the model is
// moved by a correction per place, and centring, which would have to take
// every copy, is refused by its documented limit without writing anything.
TEST(GeoshiftWorld, FortyLevelsOfSharing) {
  struct Row {
    const char *name;
    bool spread;
    std::vector<std::string> options;
    std::string error;               // empty when the model is written
    std::vector<float> firstCorner;  // of the bottom list in the output, when checked
  };
  const std::vector<Row> rows = {
      // Stacked, the bottom list is drawn under 40 steps of (1, 0.5, 0) only.
      {"stacked, moved", false, {"-t", "0", "3", "0"}, "", {0, 3, 0}},
      // The triangle from (40, 20) to (41, 21) is put around the origin.
      {"stacked, centred", false, {"-c"}, "", {-40.5f, -20.5f, 0}},
      {"spread, moved", true, {"-r", "0", "0", "90"}, "", {}},
      {"spread, centred",
       true,
       {"-c"},
       "Can't centre a model that draws more than 1048576 parts and shapes at different places",
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string model = doubling(40, row.spread, false);
    writeFile(dir.file("in.iv"), model);
    std::vector<std::string> args = row.options;
    // The refused row goes through the program, with the limit it is built
    // with; the others take its steps here.
    if (!row.error.empty()) {
      args.insert(args.end(), {"in.iv", "-o", "out.iv"});
      const ProgramRun run = runIn(dir, args);
      EXPECT_EQ(run.status, 255);
      EXPECT_NE(run.out.find("ERROR: " + row.error + ".\n"), std::string::npos) << run.out;
      EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.iv"});
      continue;
    }
    ASSERT_TRUE(shiftedToOut(dir, row.options, "in.iv", Through::Steps));
    EXPECT_EQ(occurrences(readFile(dir.file("out.iv")), "USE "), occurrences(model, "USE "));
    if (row.firstCorner.empty()) continue;
    SoSeparator *root = readModelFile(dir.file("out.iv"));
    ASSERT_NE(root, nullptr);
    const std::vector<float> corner = vectorAt("P", "point", 0);
    root->unref();
    ASSERT_EQ(corner.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(corner[k], row.firstCorner[k], 1e-5) << "component " << k;
  }
}

// A File inside a node kit is moved by a correction put outside the kit, and
// centring takes its box, moved.
TEST(GeoshiftWorld, FileInsideANodeKitIsMovedAndCentred) {
  const SbMatrix matrix = product({scaling(2, 1, 1), turn({0, 0, 1}, 90)});
  for (const bool centring : {false, true}) {
    SCOPED_TRACE(centring ? "centred" : "moved");
    TempDir dir;
    writeFile(dir.file("part.iv"),
              "#Inventor V2.1 ascii\nSeparator { Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0 ] } "
              "FaceSet { } }\n");
    writeFile(dir.file("in.iv"),
              "#Inventor V2.1 ascii\nSeparator { Translation { translation 5 0 0 } "
              "WrapperKit { contents Separator { File { name \"part.iv\" } } } }\n");
    std::vector<WorldPrimitive> expected = movedBy(worldOf(dir.file("in.iv")), matrix);
    if (centring) expected = centred(expected);
    std::vector<std::string> args = {"-r", "0", "0", "90", "-s", "2", "1", "1"};
    if (centring) args.insert(args.begin(), "-c");
    // Centred, through the program; moved only, by its steps here.
    ASSERT_TRUE(shiftedToOut(dir, args, "in.iv", centring ? Through::Program : Through::Steps));
    expectSameWorld(expected, worldOf(dir.file("out.iv")));
  }
}

// A model of nothing but vertex lists comes out exactly as it always has, but
// that each of these mirrors (-s 2 1 -0.5), so the winding the model states
// is turned over: the house's hints say CLOCKWISE instead of
// COUNTERCLOCKWISE, and the levels, which state none, gain a hint saying
// CLOCKWISE.
TEST(GeoshiftWorld, FlatModelIsWrittenByteForByteAsBefore) {
  struct Case {
    std::string input;
    std::vector<std::string> options;
    const char *expected;
  };
  const std::vector<Case> cases = {
      {SAMPLES_DIR "/house.iv",
       {"-r", "30", "45", "60", "-s", "2", "1", "-0.5", "-t", "1", "2", "3"},
       "house-turned.iv"},
      {SAMPLES_DIR "/house.iv",
       {"-r", "30", "45", "60", "-s", "2", "1", "-0.5", "-t", "1", "2", "3", "-c"},
       "house-turned-centred.iv"},
      // Every level counts for the box, and a curve by its control points.
      {GEOSHIFT_FIXTURES + "flat-levels.iv",
       {"-r", "30", "45", "60", "-s", "2", "1", "-0.5", "-c"},
       "flat-levels-turned-centred.iv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir dir;
    // The first goes through the program; the others take its steps here.
    ASSERT_TRUE(shiftedToOut(dir, c.options, c.input, &c == &cases.front() ? Through::Program : Through::Steps));
    EXPECT_EQ(readFile(dir.file("out.iv")), readFile(GEOSHIFT_FIXTURES + c.expected));
  }
}

// A referenced file is written back as its name: a vertex order stated
// inside it cannot be turned over, and its faces would show their inside
// once mirrored. Such a model is not mirrored (nothing is written); it is
// moved otherwise, and a part with no order stated is mirrored as any other.
TEST(GeoshiftWorld, AnOrderStatedInsideAReferencedFileIsNotMirrored) {
  struct Case {
    const char *name;
    const char *part;
    std::vector<std::string> options;
    bool refused;
  };
  const std::string triangle = "Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0 ] } FaceSet { }";
  const Case cases[] = {
      {"order stated, mirrored",
       "ShapeHints { vertexOrdering COUNTERCLOCKWISE shapeType SOLID }",
       {"-s", "-1", "1", "1"},
       true},
      {"order stated, turned",
       "ShapeHints { vertexOrdering COUNTERCLOCKWISE shapeType SOLID }",
       {"-r", "0", "90", "0"},
       false},
      {"order stated, mirrored twice",
       "ShapeHints { vertexOrdering COUNTERCLOCKWISE shapeType SOLID }",
       {"-s", "-1", "-1", "1"},
       false},
      {"no order stated, mirrored", "", {"-s", "1", "1", "-1"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("part.iv"),
              "#Inventor V2.1 ascii\nSeparator { " + std::string(c.part) + " " + triangle + " }\n");
    writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { File { name \"part.iv\" } }\n");
    std::vector<std::string> args = c.options;
    // The refused case goes through the program; the others take its steps here.
    if (!c.refused) {
      EXPECT_TRUE(shiftedToOut(dir, c.options, "in.iv", Through::Steps));
      EXPECT_TRUE(fileExists(dir.file("out.iv")));
      continue;
    }
    args.insert(args.end(), {"in.iv", "-o", "out.iv"});
    const ProgramRun run = runIn(dir, args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "Reading in.iv...\nApplying transformations...\n" +
                           error("Can't mirror a part inside a referenced file or a node kit with its faces kept "
                                 "facing out"));
    EXPECT_FALSE(fileExists(dir.file("out.iv")));
  }
}

// A shared part whose clockwise faces make its normals, and whose faces
// cannot be turned (a strip of four vertices winds as before when read
// backwards), would be drawn dark once mirrored: it is refused, and nothing
// is written.
TEST(GeoshiftWorld, AClockwisePartThatCannotBeTurnedIsNotMirrored) {
  TempDir dir;
  writeFile(dir.file("in.iv"),
            "#Inventor V2.1 ascii\nSeparator { ShapeHints { vertexOrdering CLOCKWISE }"
            " Separator { Translation { translation 2 0 0 } DEF Part Separator {"
            " Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0, 1 1 0 ] } TriangleStripSet { } } } USE Part }\n");
  const ProgramRun run = runIn(dir, {"-s", "-1", "1", "1", "in.iv", "-o", "out.iv"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Reading in.iv...\nApplying transformations...\n" +
                         error("Can't mirror a shared or moving clockwise part that makes its normals with its faces "
                               "kept facing out"));
  EXPECT_FALSE(fileExists(dir.file("out.iv")));
}

// A File node's name leads to its file from wherever the output is written.
TEST(GeoshiftWorld, FileNamesResolveFromTheOutputDirectory) {
  struct Case {
    const char *output;
    std::string name;  // as written; the directory's own path stands for @
  };
  const std::vector<Case> cases = {
      {"out.iv", "parts/wheel.iv"},
      {"sub/out.iv", "../parts/wheel.iv"},
      {"parts/out.iv", "wheel.iv"},
      {"/dev/stdout", "@/parts/wheel.iv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("parts").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    writeFile(dir.file("parts/wheel.iv"), "#Inventor V2.1 ascii\nCube { }\n");
    writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { File { name \"parts/wheel.iv\" } }\n");
    const ProgramRun run = runIn(dir, {"-t", "1", "0", "0", "in.iv", "-o", c.output});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string name = c.name;
    if (name[0] == '@') {
      char *real = realpath(dir.path().c_str(), nullptr);
      name = real + name.substr(1);
      free(real);
    }
    const std::string written = c.output[0] == '/' ? run.out : readFile(dir.file(c.output));
    EXPECT_NE(written.find("name \"" + name + "\""), std::string::npos) << written;
  }
}

// A value that only the transformation carries past the largest float is
// refused with the error of the option that enlarges, and nothing is written.
TEST(GeoshiftWorld, OverflowIsRefusedBeforeWriting) {
  struct Case {
    const char *model;
    std::vector<std::string> options;
    std::string message;  // said by the program for the outcome
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"Coordinate3 { point 3e38 0 0 } PointSet { }",
       {"-s", "10", "1", "1"},
       "Invalid scaling value",
       Outcome::InvalidScaling},
      {"Separator { Translation { translation 1 0 0 } Coordinate3 { point 3e38 0 0 } PointSet { } }",
       {"-s", "1", "1", "1", "-t", "1e38", "0", "0"},
       "Invalid translation value",
       Outcome::InvalidTranslation},
      {"VertexProperty { vertex 3e38 3e38 0 } PointSet { }",
       {"-r", "0", "0", "45"},
       "Invalid rotation angle",
       Outcome::InvalidRotation},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    TempDir dir;
    // The first goes through the program; the others take its steps here.
    if (&c == &cases.front()) {
      const ProgramRun run = runOnModel(dir, c.model, c.options);
      EXPECT_EQ(run.status, 255);
      EXPECT_NE(run.out.find("ERROR: " + c.message + ".\n"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("Done."), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(shiftModelHere(dir, c.model, c.options).outcome, c.outcome);
    }
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.iv"});
  }
}

// What follows a ResetTransform inside a File's contents or a node kit is
// drawn in the world frame, out of reach of any node the output can gain:
// the model is refused rather than written half moved.
TEST(GeoshiftWorld, ResetOutOfReachIsRefusedBeforeWriting) {
  const std::vector<std::string> models = {
      "Translation { translation 2 0 0 } File { name \"part.iv\" }",
      "Translation { translation 2 0 0 } WrapperKit { contents Separator { Cube { } ResetTransform { } Sphere { } } }",
  };
  for (const std::string &model : models) {
    SCOPED_TRACE(model);
    TempDir dir;
    writeFile(dir.file("part.iv"), "#Inventor V2.1 ascii\nSeparator { ResetTransform { } Cube { } }\n");
    // The first goes through the program; the other takes its steps here.
    if (&model == &models.front()) {
      const ProgramRun run = runOnModel(dir, model, {"-t", "1", "0", "0"});
      EXPECT_EQ(run.status, 255);
      EXPECT_NE(run.out.find("ERROR: Can't move a part that resets the transformation inside a referenced file or a "
                             "node kit.\n"),
                std::string::npos)
          << run.out;
      EXPECT_EQ(run.out.find("Done."), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(shiftModelHere(dir, model, {"-t", "1", "0", "0"}).outcome, Outcome::ResetInsidePart);
    }
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.iv", "part.iv"}));
  }
}

// ---------------------------------------------------------------------------
// The output file.

TEST(GeoshiftOutput, FailuresEndWithTheirMessage) {
  struct Case {
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no-such-directory/out.iv", "Can't open output inventor file"},
      {"", "Can't open output inventor file"},
      {"/dev/full", "Can't write output inventor file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    writeFile(dir.file("in.iv"), SMALL_MODEL);
    const ProgramRun run = runIn(dir, {"in.iv", "-o", c.target});
    EXPECT_EQ(run.out, failedWriting("in.iv", c.target, c.message));
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.iv"});
  }
}

// A write that fails half-way (the file size limit stands in for a full
// disk) must leave the input, named as output, as it was and no temporary
// file behind.
TEST(GeoshiftOutput, InputNamedAsOutputSurvivesAFailedWrite) {
  TempDir dir;
  std::string model = "#Inventor V2.1 ascii\nSeparator { Coordinate3 { point [\n";
  for (int i = 0; i < 2000; ++i) model += std::to_string(i) + " 0 0,\n";
  model += "] } PointSet { } }\n";
  writeFile(dir.file("in.iv"), model);

  RunOptions options;
  options.workingDirectory = dir.path();
  const ProgramRun run = runProgram("/bin/sh",
                                    {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", GEOSHIFT_BIN, "-t", "1",
                                     "0", "0", "in.iv", "-o", "in.iv"},
                                    options);

  EXPECT_EQ(run.out, failedWriting("in.iv", "in.iv", "Can't write output inventor file"));
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(readFile(dir.file("in.iv")), model);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.iv"});
}

TEST(GeoshiftOutput, InputNamedAsOutputIsReplacedOnSuccess) {
  TempDir dir;
  writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nDEF P21 Coordinate3 { point 0 0 0 }\n");
  const ProgramRun run = runIn(dir, {"-t", "1", "0", "0", "in.iv", "-o", "in.iv"});
  ASSERT_EQ(run.out, succeeded("in.iv", "in.iv"));
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"in.iv"});

  SoSeparator *root = readModelFile(dir.file("in.iv"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vectorAt("P21", "point", 0), (std::vector<float>{1, 0, 0}));
  root->unref();
}

// Standard output as the target: the scene comes between the program's own
// lines, in order.
TEST(GeoshiftOutput, StandardOutputTakesTheSceneInOrder) {
  TempDir dir;
  writeFile(dir.file("in.iv"), SMALL_MODEL);
  const ProgramRun run = runIn(dir, {"in.iv", "-o", "/dev/stdout"});
  ASSERT_EQ(run.status, 0);
  // The model alone: the messages go to standard error, in their order.
  EXPECT_EQ(run.out.rfind("#Inventor V2.1 ascii\n", 0), 0u) << run.out;
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "}\n") << run.out;
  EXPECT_NE(run.err.find("Reading in.iv...\nApplying transformations...\nSaving result as /dev/stdout...\nDone.\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
