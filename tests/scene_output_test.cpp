// SPDX-License-Identifier: BSD-3-Clause
// The safe output hands the write action a stream of its own. Whatever the
// target, the model must come out exactly as the write action writes it to a
// plain file, in ASCII and in binary, and a target that cannot take it must
// still fail the write.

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
#include <atomic>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
WriteResult writeSafely(SoNode *root, SbBool binary, const std::string &path, int floatPrecision = 0) {
  NumberTextOutput output;
  SoWriteAction writer(&output);
  if (floatPrecision > 0) writer.getOutput()->setFloatPrecision(floatPrecision);
  return writeSceneSafely(writer, root, path.c_str(), binary);
}

// What reaches the reading end of a pipe named by /dev/fd (which the output
// opens as any named pipe), read while it is written.
std::string writtenToPipe(SoNode *root, SbBool binary, WriteResult &result) {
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

      ASSERT_EQ(writeSafely(root, binary, dir.file("new.iv")), WriteResult::Written);
      EXPECT_TRUE(readFile(dir.file("new.iv")) == plain) << "file";

      WriteResult result;
      const std::string piped = writtenToPipe(root, binary, result);
      EXPECT_EQ(result, WriteResult::Written);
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
    ASSERT_EQ(writeSafely(root, FALSE, dir.file("new.iv"), precision), WriteResult::Written);
    const std::string written = readFile(dir.file("new.iv"));
    ASSERT_EQ(written.size(), plain.size());
    EXPECT_TRUE(written == plain);
  }
  root->unref();
}

// Someone who may turn a link on the way to the target (a user writing in a
// directory a privileged run writes to) turns it, as fast as they can,
// between something that is no regular file (a device such as /dev/null, or
// a named pipe nobody reads) and a regular file (an existing one of 10,000
// bytes, or a name with no file yet). Whatever each run finds, the device or
// pipe stays what it was, and the regular file is either as it was or wholly
// the new model with its mode: never the model over the start of the old
// content, never a regular file in place of the device.
TEST_F(SceneOutput, ALinkTurnedBetweenKindsDuringTheRunNeverMixesThem) {
  struct Case {
    const char *name;
    bool device;    // a character device like /dev/null; otherwise a named pipe
    bool existing;  // the regular side is an existing file; otherwise no file yet
  };
  std::vector<Case> cases;
  for (bool device : {true, false})
    for (bool existing : {true, false}) cases.push_back({"", device, existing});
  const std::string old = [] {
    std::string text;
    for (int line = 0; text.size() < 10000; ++line) text += "old line " + std::to_string(line) + "\n";
    return text.substr(0, 10000);
  }();
  SoSeparator *root = new SoSeparator;
  root->ref();
  root->addChild(new SoCoordinate3);
  TempDir plainDir;
  const std::string model = writtenToPlainFile(root, FALSE, plainDir.file("plain.iv"));
  ASSERT_LT(model.size(), old.size());

  for (const Case &c : cases) {
    const std::string name = std::string(c.device ? "device" : "named pipe") + " against " +
                             (c.existing ? "an existing file" : "no file yet");
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string other = dir.file("other"), regular = dir.file("regular");
    if (c.device) {
      if (mknod(other.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        // Making a device takes privilege; the pipe cases still run.
        EXPECT_EQ(errno, EPERM);
        continue;
      }
    } else {
      ASSERT_EQ(mkfifo(other.c_str(), 0666), 0);
    }
    struct stat otherBefore;
    ASSERT_EQ(lstat(other.c_str(), &otherBefore), 0);
    ASSERT_EQ(mkdir(dir.file("turning").c_str(), 0755), 0);
    ASSERT_EQ(symlink("regular", dir.file("t").c_str()), 0);

    // The link is made beside and renamed over the target's name: at every
    // moment the name leads to one of the two.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> turns{0};
    std::thread turner([&] {
      const std::string fresh = dir.file("turning/t");
      for (unsigned i = 0; !stop.load(); ++i) {
        if (symlink(i % 2 ? "regular" : "other", fresh.c_str()) != 0) break;
        if (rename(fresh.c_str(), dir.file("t").c_str()) != 0) break;
        ++turns;
      }
    });

    unsigned replaced = 0, throughOther = 0;
    for (int run = 0; run < 400; ++run) {
      if (c.existing) {
        writeFile(regular, old);
        ASSERT_EQ(chmod(regular.c_str(), 0640), 0);
      } else {
        unlink(regular.c_str());
      }
      const WriteResult result = writeSafely(root, FALSE, dir.file("t"));

      struct stat otherAfter;
      ASSERT_EQ(lstat(other.c_str(), &otherAfter), 0) << "run " << run;
      ASSERT_EQ(otherAfter.st_ino, otherBefore.st_ino) << "run " << run;
      ASSERT_EQ(otherAfter.st_mode, otherBefore.st_mode) << "run " << run;
      ASSERT_EQ(otherAfter.st_rdev, otherBefore.st_rdev) << "run " << run;

      struct stat file;
      const bool exists = lstat(regular.c_str(), &file) == 0;
      const std::string content = exists ? readFile(regular) : "";
      if (exists && content == model) {
        ASSERT_TRUE(S_ISREG(file.st_mode)) << "run " << run;
        if (c.existing) {
          ASSERT_EQ(file.st_mode & 07777, 0640u) << "run " << run;
        }
        ASSERT_EQ(result, WriteResult::Written) << "run " << run;
        ++replaced;
      } else {
        ASSERT_EQ(exists, c.existing) << "run " << run;
        if (exists) {
          ASSERT_TRUE(content == old) << "run " << run << ": mixed content of " << content.size() << " bytes";
        }
        // A device takes the model; a pipe nobody reads cannot be opened.
        ASSERT_EQ(result, c.device ? WriteResult::Written : WriteResult::OpenFailed) << "run " << run;
        ++throughOther;
      }
    }
    stop = true;
    turner.join();
    // Both kinds were met: the link did turn during the runs.
    EXPECT_GT(turns.load(), 0u);
    EXPECT_GT(replaced, 0u);
    EXPECT_GT(throughOther, 0u);
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Nothing else: no temporary file left beside them.
    std::vector<std::string> expected = {"other", "t", "turning"};
    if (fileExists(regular)) expected.insert(expected.begin() + 1, "regular");
    EXPECT_EQ(left, expected);
  }
  root->unref();
}

// A device that is always full, and a pipe whose reader has gone: the write
// fails, whether the model is written as text or in binary.
TEST_F(SceneOutput, TargetsThatTakeNothingFailTheWrite) {
  SoSeparator *root = readModelFile(std::string(SAMPLES_DIR) + "/house.iv");
  ASSERT_NE(root, nullptr);
  for (SbBool binary : {FALSE, TRUE}) {
    SCOPED_TRACE(binary ? "binary" : "ascii");
    EXPECT_EQ(writeSafely(root, binary, "/dev/full"), WriteResult::WriteFailed);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    EXPECT_EQ(writeSafely(root, binary, "/dev/fd/" + std::to_string(ends[1])), WriteResult::WriteFailed);
    close(ends[1]);
  }
  root->unref();
}

}  // namespace
