// SPDX-License-Identifier: BSD-3-Clause
// The safe output hands the write action a stream of its own. Whatever the
// target, the model must come out exactly as the write action writes it to a
// plain file, in ASCII and in binary, and a target that cannot take it must
// still fail the write.

#include "RunProgram.h"
#include "SceneOutput.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/SoOutput.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

SoSeparator *readModel(const std::string &path) {
  SoInput in;
  if (!in.openFile(path.c_str())) return nullptr;
  SoSeparator *root = SoDB::readAll(&in);
  if (root) root->ref();
  return root;
}

std::string writtenToPlainFile(SoNode *root, SbBool binary, const std::string &path) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp) return "";
  SoWriteAction writer;
  writer.getOutput()->setFilePointer(fp);
  writer.getOutput()->setBinary(binary);
  writer.apply(root);
  writer.getOutput()->setFilePointer(stdout);
  fclose(fp);
  return readFile(path);
}

SceneWriteResult writeSafely(SoNode *root, SbBool binary, const std::string &path) {
  SoWriteAction writer;
  return writeSceneSafely(writer, root, path.c_str(), binary);
}

// What reaches the reading end of a pipe named by /dev/fd (which the output
// opens as any named pipe), read while it is written.
std::string writtenToPipe(SoNode *root, SbBool binary, SceneWriteResult &result) {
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
    SoSeparator *root = readModel(model);
    if (!root) continue;  // fixtures of what does not read
    for (SbBool binary : {FALSE, TRUE}) {
      SCOPED_TRACE(model + (binary ? " binary" : " ascii"));
      const std::string plain = writtenToPlainFile(root, binary, dir.file("plain.iv"));
      ASSERT_FALSE(plain.empty());

      ASSERT_EQ(writeSafely(root, binary, dir.file("new.iv")), SceneWriteResult::Written);
      EXPECT_TRUE(readFile(dir.file("new.iv")) == plain) << "file";

      SceneWriteResult result;
      const std::string piped = writtenToPipe(root, binary, result);
      EXPECT_EQ(result, SceneWriteResult::Written);
      EXPECT_TRUE(piped == plain) << "pipe";
    }
    root->unref();
  }
}

// A device that is always full, and a pipe whose reader has gone: the write
// fails, whether the model is written as text or in binary.
TEST_F(SceneOutput, TargetsThatTakeNothingFailTheWrite) {
  SoSeparator *root = readModel(std::string(SAMPLES_DIR) + "/house.iv");
  ASSERT_NE(root, nullptr);
  for (SbBool binary : {FALSE, TRUE}) {
    SCOPED_TRACE(binary ? "binary" : "ascii");
    EXPECT_EQ(writeSafely(root, binary, "/dev/full"), SceneWriteResult::WriteFailed);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    EXPECT_EQ(writeSafely(root, binary, "/dev/fd/" + std::to_string(ends[1])),
              SceneWriteResult::WriteFailed);
    close(ends[1]);
  }
  root->unref();
}

}  // namespace
