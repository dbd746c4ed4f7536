// SPDX-License-Identifier: BSD-3-Clause
// The safe output hands the write action a stream of its own. Whatever the
// target, the model must come out exactly as the write action writes it to a
// plain file, in ASCII and in binary. How the target itself is replaced, and
// targets that cannot take the model, are safefile's own test.

#include "ModelFiles.h"
#include "NumberText.h"
#include "TestFiles.h"
#include "SceneOutput.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/SoOutput.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoIndexedFaceSet.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <thread>
#include <random>
#include <unistd.h>
#include <vector>

using ivcommon::NumberTextOutput;
using ivcommon::writeSceneSafely;

namespace {

// Every model the project keeps, but the one damaged so that its reading
// never ends.
std::vector<std::string> keptModels() {
  std::vector<std::string> models;
  for (const char *dir : {SAMPLES_DIR, FIXTURES_DIR})
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
      if (entry.path().extension() == ".iv" && entry.path().filename() != "endless-count.iv")
        models.push_back(entry.path().string());
  std::sort(models.begin(), models.end());
  return models;
}

std::string writtenToPlainFile(SoNode *root, SbBool binary, const std::string &path, int floatPrecision = 0) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp) return "";
  SoWriteAction writer;
  if (floatPrecision > 0) writer.getOutput()->setFloatPrecision(floatPrecision);
  writer.getOutput()->setFilePointer(fp);
  writer.getOutput()->setBinary(binary);
  writer.apply(root);
  writer.getOutput()->setFilePointer(stdout);
  fclose(fp);
  return readFile(path);
}

// As the programs write: numbers through the quick output.
safefile::WriteResult writeSafely(SoNode *root, SbBool binary, const std::string &path, int floatPrecision = 0) {
  NumberTextOutput output;
  SoWriteAction writer(&output);
  if (floatPrecision > 0) writer.getOutput()->setFloatPrecision(floatPrecision);
  return writeSceneSafely(writer, root, path.c_str(), binary);
}

// What reaches the reading end of a pipe named by /dev/fd (which the output
// opens as any named pipe), read while it is written.
std::string writtenToPipe(SoNode *root, SbBool binary, safefile::WriteResult &result) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "";
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(ends[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  result = writeSafely(root, binary, "/dev/fd/" + std::to_string(ends[1]));
  close(ends[1]);
  reader.join();
  close(ends[0]);
  return got;
}

class SceneOutput : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoInteraction::init();
  }
};

TEST_F(SceneOutput, EveryKeptModelIsWrittenAsThroughAPlainFile) {
  const std::vector<std::string> models = keptModels();
  ASSERT_GT(models.size(), 20u);
  TempDir dir;
  for (const std::string &model : models) {
    SoSeparator *root = readModelFile(model);
    if (!root) continue;  // fixtures of what does not read
    for (SbBool binary : {FALSE, TRUE}) {
      SCOPED_TRACE(model + (binary ? " binary" : " ascii"));
      const std::string plain = writtenToPlainFile(root, binary, dir.file("plain.iv"));
      ASSERT_FALSE(plain.empty());

      ASSERT_EQ(writeSafely(root, binary, dir.file("new.iv")), safefile::WriteResult::Written);
      EXPECT_TRUE(readFile(dir.file("new.iv")) == plain) << "file";

      safefile::WriteResult result;
      const std::string piped = writtenToPipe(root, binary, result);
      EXPECT_EQ(result, safefile::WriteResult::Written);
      EXPECT_TRUE(piped == plain) << "pipe";
    }
    root->unref();
  }
}

// The safe output has numbers put into text its own way; the text must be
// the C library's, character for character, for any real and integer the
// model holds, at any precision the writer is set to.
TEST_F(SceneOutput, NumbersOfEveryKindAreWrittenAsThroughAPlainFile) {
  std::vector<float> reals = {0.0f,  -0.0f,         1.0f,           -1.0f,     0.1f,       1e-5f,
                              1e-4f, 9.9999999e-5f, 0.00012345678f, 123456.7f, 1234567.8f, 99999999.0f,
                              1e16f, 3.4028235e38f, -3.4028235e38f, FLT_MIN,   1.4e-45f,   1.17e-38f,
                              0.5f,  2.5f,          1.0f / 3.0f,    999999.5f, 0.99999999f};
  std::mt19937 bits(20261217);
  while (reals.size() < 60000) {
    const uint32_t pattern = bits();
    float real;
    memcpy(&real, &pattern, sizeof real);
    if (std::isfinite(real)) reals.push_back(real);
  }
  std::uniform_real_distribution<float> everyday(-1000.0f, 1000.0f);
  for (int i = 0; i < 30000; ++i) reals.push_back(everyday(bits));

  std::vector<int32_t> integers = {0, 1, -1, 9, 10, -10, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  for (int i = 0; i < 10000; ++i) integers.push_back(static_cast<int32_t>(bits()));

  SoSeparator *root = new SoSeparator;
  root->ref();
  SoCoordinate3 *points = new SoCoordinate3;
  for (size_t i = 0; i + 2 < reals.size(); i += 3)
    points->point.set1Value(static_cast<int>(i / 3), reals[i], reals[i + 1], reals[i + 2]);
  root->addChild(points);
  SoIndexedFaceSet *faces = new SoIndexedFaceSet;
  faces->coordIndex.setValues(0, static_cast<int>(integers.size()), integers.data());
  root->addChild(faces);

  TempDir dir;
  for (int precision : {0, 1, 3, 6, 9, 12}) {
    SCOPED_TRACE("float precision " + std::to_string(precision));
    const std::string plain = writtenToPlainFile(root, FALSE, dir.file("plain.iv"), precision);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(writeSafely(root, FALSE, dir.file("new.iv"), precision), safefile::WriteResult::Written);
    const std::string written = readFile(dir.file("new.iv"));
    ASSERT_EQ(written.size(), plain.size());
    EXPECT_TRUE(written == plain);
  }
  root->unref();
}

}  // namespace
