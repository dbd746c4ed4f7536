// SPDX-License-Identifier: BSD-3-Clause
// The virtual-display helper on a machine of several users: the lock that
// keeps one server at a time is one for all of them, whoever made it.

#include "AnotherUser.h"
#include "RunProgram.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

// The command the helper runs prints the display it was given.
const std::vector<std::string> kPrintDisplay = {"/bin/sh", "-c", "echo \"$DISPLAY\""};

TEST(WithXvfb, AnotherUserRunsItAfterRootMadeTheLock) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "only root can act as another user here";
  // A folder like /tmp (everyone writes, only the owner removes), holding
  // the helper itself, which the sources' folder may not show other users.
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string helper = dir.file("with-xvfb");
  writeFile(helper, readFile(WITH_XVFB));
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  RunOptions options;
  options.env = {"TMPDIR=" + dir.path()};

  // Root first, with a umask that keeps its files to itself.
  std::vector<std::string> strict = {"-c", "umask 077 && exec \"$0\" \"$@\"", helper};
  strict.insert(strict.end(), kPrintDisplay.begin(), kPrintDisplay.end());
  const ProgramRun first = runProgram("/bin/sh", strict, options);
  ASSERT_EQ(first.status, 0) << describe(first);
  ASSERT_TRUE(fileExists(dir.file("with-xvfb.lock")));

  const std::string report = dir.file("report");
  const int status = runAsAnotherUser([&] {
    const ProgramRun second = runProgram(helper, kPrintDisplay, options);
    writeFile(report, describe(second));
    return second.status == 0 && second.err.empty() && second.out.rfind(":", 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << readFile(report);
}

}  // namespace
