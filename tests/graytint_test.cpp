// SPDX-License-Identifier: BSD-3-Clause
// Runs the built graytint program and checks what it prints, its exit status
// and the model it writes.

#include "ModelFiles.h"
#include "RunProgram.h"
#include "TestFiles.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/fields/SoMFColor.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoBaseColor.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kHsvLine = "HSV = 0.083333,1.000000,1.000000\n";
const std::string kUsage = "USAGE: graytint inventor_file output_name\n";

std::string fixture(const std::string &name) { return std::string(GRAYTINT_FIXTURES) + "/" + name; }

bool isEmptyDirectory(const std::string &path) { return std::filesystem::is_empty(std::filesystem::path(path)); }

class GraytintProgram : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoInteraction::init();
  }
};

TEST_F(GraytintProgram, FailuresReportAndLeaveNoFile) {
  // Names starting with '@' stand for files: fixtures, or places in a fresh
  // temporary directory that must still be empty after the run.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // what follows the HSV line, '@' names expanded
    int status;
  };
  const std::vector<Case> cases = {
      {{}, kUsage, 1},
      {{"@grays.iv"}, kUsage, 1},
      {{"@grays.iv", "@out.iv", "@extra.iv"}, kUsage, 1},
      {{"@absent.iv", "@out.iv"}, "Couldn't open '@absent.iv'\n", 2},
      {{"@not_a_model.txt", "@out.iv"}, "Couldn't read a valid inventor object from file '@not_a_model.txt'\n", 3},
      {{"@empty.iv", "@out.iv"}, "Couldn't read a valid inventor object from file '@empty.iv'\n", 3},
      {{"@grays.iv", "@no/such/dir/out.iv"}, "Couldn't write result to '@no/such/dir/out.iv'\n", 4},
      {{"@grays.iv", "/dev/full"}, "Couldn't write result to '/dev/full'\n", 4},
  };
  for (const Case &c : cases) {
    TempDir dir;
    auto expand = [&](std::string text) {
      for (std::string::size_type at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        std::string::size_type end = text.find_first_of("' ", at);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(at + 1, end - at - 1);
        const std::string path = fileExists(fixture(name)) ? fixture(name) : dir.file(name);
        text.replace(at, end - at, path);
        at += path.size();
      }
      return text;
    };
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(expand(a));
    SCOPED_TRACE(testing::PrintToString(args));

    ProgramRun run = runProgram(GRAYTINT_BIN, args);
    EXPECT_EQ(run.out, kHsvLine + expand(c.message));
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(isEmptyDirectory(dir.path())) << "a file was left behind";
  }
}

const SoMFColor *colorField(SoNode *root, SoType type, const char *fieldName) {
  // A callback action, unlike a search, also walks into node kits.
  SoNode *found = nullptr;
  SoCallbackAction finder;
  finder.addPreCallback(
      type,
      [](void *result, SoCallbackAction *, const SoNode *node) {
        *static_cast<SoNode **>(result) = const_cast<SoNode *>(node);
        return SoCallbackAction::ABORT;
      },
      &found);
  finder.apply(root);
  return found ? static_cast<const SoMFColor *>(found->getField(fieldName)) : nullptr;
}

TEST_F(GraytintProgram, WritesRecolouredModel) {
  struct Case {
    const char *fixture;
    SoType type;
    const char *field;
    std::vector<SbColor> expected;
  };
  const SoType base = SoBaseColor::getClassTypeId();
  const SoType material = SoMaterial::getClassTypeId();
  const std::vector<Case> cases = {
      // Half gray is the full orange, quarter gray half as bright; red stays.
      {"grays.iv", base, "rgb", {{1, 0.5f, 0}, {0.5f, 0.25f, 0}, {1, 0, 0}}},
      // Fields the input left at their defaults are recoloured and written too.
      {"partial_material.iv", material, "ambientColor", {{0.4f, 0.2f, 0}}},
      {"partial_material.iv", material, "diffuseColor", {{1, 0.5f, 0}}},
      {"partial_material.iv", material, "specularColor", {{0, 0, 0}}},
      {"partial_material.iv", material, "emissiveColor", {{0, 0, 0}}},
      {"kit.iv", material, "diffuseColor", {{1, 0.5f, 0}}},
      {"interaction.iv", material, "diffuseColor", {{1, 0.5f, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.field);
    TempDir dir;
    const std::string out = dir.file("out.iv");
    ProgramRun run = runProgram(GRAYTINT_BIN, {fixture(c.fixture), out});
    EXPECT_EQ(run.out, kHsvLine);
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string text = readFile(out);
    EXPECT_EQ(text.rfind("#Inventor V2.1 ascii", 0), 0u);
    EXPECT_NE(text.find(c.field), std::string::npos) << "field not written";
    SoSeparator *root = readModelFile(out);
    ASSERT_NE(root, nullptr);
    const SoMFColor *field = colorField(root, c.type, c.field);
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->getNum(), int(c.expected.size()));
    for (int i = 0; i < field->getNum(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((*field)[i][k], c.expected[i][k], 1e-5);
    root->unref();
  }
}

// A model without base-colour or material nodes is written as it was read,
// with a word on standard error; standard output and the status stay those
// of any success.
TEST_F(GraytintProgram, SaysWhenTheModelHasNoColourNode) {
  const struct {
    const char *model;
    bool warned;
  } cases[] = {
      {"#Inventor V2.1 ascii\nSeparator { Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0 ] } FaceSet { } }\n", true},
      {"#Inventor V2.1 ascii\nSeparator { BaseColor { rgb 1 0 0 } Sphere { } }\n", false},
      {"#Inventor V2.1 ascii\nSeparator { Material { } Sphere { } }\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.model);
    TempDir dir;
    const std::string in = dir.file("in.iv"), out = dir.file("out.iv");
    writeFile(in, c.model);
    ProgramRun run = runProgram(GRAYTINT_BIN, {in, out});
    EXPECT_EQ(run.out, kHsvLine);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.warned ? "graytint: warning: no base-colour or material node in '" + in + "'; '" + out +
                                      "' is written unchanged\n"
                                : "");
    EXPECT_TRUE(fileExists(out));
  }
}

TEST_F(GraytintProgram, SameNameInAndOutReplacesTheInput) {
  TempDir dir;
  const std::string model = dir.file("model.iv");
  writeFile(model, readFile(fixture("grays.iv")));
  ProgramRun run = runProgram(GRAYTINT_BIN, {model, model});
  EXPECT_EQ(run.out, kHsvLine);
  ASSERT_EQ(run.status, 0) << run.err;

  SoSeparator *root = readModelFile(model);
  ASSERT_NE(root, nullptr);
  const SoMFColor *rgb = colorField(root, SoBaseColor::getClassTypeId(), "rgb");
  ASSERT_NE(rgb, nullptr);
  ASSERT_EQ(rgb->getNum(), 3);
  EXPECT_NEAR((*rgb)[0][1], 0.5f, 1e-5);  // the half gray is orange now
  EXPECT_NEAR((*rgb)[0][2], 0.0f, 1e-5);
  root->unref();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "a temporary file was left behind";
}

// Forty levels of a part used twice draw 2^40 copies of one material: it is
// recoloured once, and the model keeps its sharing.
TEST_F(GraytintProgram, DeeplySharedPartIsRecolouredOnce) {
  std::string part = "DEF L0 Separator { Material { diffuseColor 0.5 0.5 0.5 } Cube { } }";
  for (int i = 1; i <= 40; ++i)
    part = "DEF L" + std::to_string(i) + " Separator { Translation { translation 1 0 0 } " + part + " USE L" +
           std::to_string(i - 1) + " }";
  TempDir dir;
  writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { " + part + " }\n");
  ProgramRun run = runProgram(GRAYTINT_BIN, {dir.file("in.iv"), dir.file("out.iv")});
  EXPECT_EQ(run.out, kHsvLine);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string text = readFile(dir.file("out.iv"));
  size_t uses = 0;
  for (size_t at = text.find("USE "); at != std::string::npos; at = text.find("USE ", at + 1)) ++uses;
  EXPECT_EQ(uses, 40u);
  SoSeparator *root = readModelFile(dir.file("out.iv"));
  ASSERT_NE(root, nullptr);
  const SoMFColor *diffuse = colorField(root, SoMaterial::getClassTypeId(), "diffuseColor");
  ASSERT_NE(diffuse, nullptr);
  ASSERT_EQ(diffuse->getNum(), 1);
  const SbColor orange(1, 0.5f, 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*diffuse)[0][k], orange[k], 1e-5);
  root->unref();
}

// Sixteen files, each including the next twice: each is read once and its
// nodes are shared where it is included, as DEF and USE share them, so the
// 2^15 places of the last one take one material, recoloured once.
TEST_F(GraytintProgram, FileIncludedAgainAndAgainIsReadOnce) {
  TempDir dir;
  const int levels = 16;
  for (int i = 0; i < levels; ++i) {
    const std::string next = "level" + std::to_string(i + 1) + ".iv";
    writeFile(dir.file("level" + std::to_string(i) + ".iv"),
              i + 1 < levels ? "#Inventor V2.1 ascii\nSeparator { Translation { translation 1 0 0 } File { name \"" +
                                   next + "\" } File { name \"" + next + "\" } }\n"
                             : "#Inventor V2.1 ascii\nSeparator { Material { diffuseColor 0.5 0.5 0.5 } Cube { } }\n");
  }
  ProgramRun run = runProgram(GRAYTINT_BIN, {dir.file("level0.iv"), dir.file("out.iv")});
  EXPECT_EQ(run.out, kHsvLine);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string text = readFile(dir.file("out.iv"));
  EXPECT_LT(text.size(), 16384u);
  EXPECT_EQ(text.find("Material"), text.rfind("Material")) << text;
  SoSeparator *root = readModelFile(dir.file("out.iv"));
  ASSERT_NE(root, nullptr);
  const SoMFColor *diffuse = colorField(root, SoMaterial::getClassTypeId(), "diffuseColor");
  ASSERT_NE(diffuse, nullptr);
  const SbColor orange(1, 0.5f, 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*diffuse)[0][k], orange[k], 1e-5);
  root->unref();
}

// Every base colour of `root` as traversal meets it, all values of each.
std::vector<SbColor> baseColoursOf(SoNode *root) {
  std::vector<SbColor> colours;
  SoCallbackAction collect;
  collect.addPreCallback(
      SoBaseColor::getClassTypeId(),
      [](void *list, SoCallbackAction *, const SoNode *node) {
        const SoMFColor &rgb = static_cast<const SoBaseColor *>(node)->rgb;
        for (int i = 0; i < rgb.getNum(); ++i) static_cast<std::vector<SbColor> *>(list)->push_back(rgb[i]);
        return SoCallbackAction::CONTINUE;
      },
      &colours);
  collect.apply(root);
  return colours;
}

// Colours inside included files (nested ones, one inside a node kit) are
// recoloured in the written model, which holds them itself; the included
// files stay as they were.
TEST_F(GraytintProgram, ColoursInsideIncludedFilesAreWritten) {
  const std::string header = "#Inventor V2.1 ascii\n\n";
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> included;  // file name, content
    std::string model;                                          // main.iv, after the header
    bool outputElsewhere;                                       // written to another directory than the model's
    std::vector<SbColor> colours;
  };
  const std::vector<Case> cases = {
      {"nested files",
       {{"inner.iv", header + "BaseColor { rgb 0.25 0.25 0.25 }\n"},
        {"part.iv", header + "Separator { BaseColor { rgb 0.5 0.5 0.5 } File { name \"inner.iv\" } }\n"}},
       "Separator { File { name \"part.iv\" } Cube {} }\n",
       true,
       {{1, 0.5f, 0}, {0.5f, 0.25f, 0}}},
      {"a file inside a node kit",
       {{"part.iv", header + "Separator { BaseColor { rgb 0.5 0.5 0.5 } Cube { } }\n"}},
       "Separator { WrapperKit { contents Separator { File { name \"part.iv\" } } } }\n",
       false,
       {{1, 0.5f, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    for (const auto &[name, content] : c.included) writeFile(dir.file(name), content);
    writeFile(dir.file("main.iv"), header + c.model);
    const std::string out = (c.outputElsewhere ? elsewhere : dir).file("out.iv");
    ProgramRun run = runProgram(GRAYTINT_BIN, {dir.file("main.iv"), out});
    EXPECT_EQ(run.out, kHsvLine);
    ASSERT_EQ(run.status, 0) << run.err;

    EXPECT_EQ(readFile(out).find("File"), std::string::npos) << readFile(out);
    SoSeparator *root = readModelFile(out);
    ASSERT_NE(root, nullptr);
    const std::vector<SbColor> colours = baseColoursOf(root);
    root->unref();
    ASSERT_EQ(colours.size(), c.colours.size());
    for (size_t i = 0; i < colours.size(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(colours[i][k], c.colours[i][k], 1e-5) << "colour " << i;
    for (const auto &[name, content] : c.included) EXPECT_EQ(readFile(dir.file(name)), content) << name;
  }
}

}  // namespace
