// SPDX-License-Identifier: BSD-3-Clause
// Replacing an output file, in-process: what a replaced file keeps (its
// permission bits, owner, access control list, the link that leads to it),
// the targets refused and left as they were, the directory held from the
// moment the target was found, and targets that are no regular file. The
// programs' own tests keep one run each that shows the replacement wired in.

#include "AccessLists.h"
#include "AnotherUser.h"
#include "TestFiles.h"
#include "safefile/OutputTarget.h"
#include "safefile/SafeWrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using safefile::TargetRule;
using safefile::WriteResult;

const std::string kOld = "old content\n";
const std::string kNew = "new content\n";

// Content that puts `text` into the stream.
std::function<bool(FILE *)> contentOf(const std::string &text) {
  return [text](FILE *fp) { return fwrite(text.data(), 1, text.size(), fp) == text.size(); };
}

WriteResult write(const std::string &path, const std::string &text = kNew, TargetRule rule = TargetRule::Anything) {
  return safefile::writeFileSafely(path.c_str(), contentOf(text), rule);
}

// The new file takes over what the old one was, never wider access: its
// permission bits (without set-id bits), its owner and group, its access
// control list exactly (named entries and mask); a target without a list
// keeps having none, whatever default list its directory hands new files. A
// target named through a link is the file the link leads to; the link stays.
TEST(SafeFileReplaced, KeepsWhatTheOldFileWas) {
  struct Case {
    const char *name;
    mode_t mode;                   // of the existing target
    bool throughLink;              // named through a symbolic link beside it
    bool anotherUsers;             // owned by the second user, replaced by root
    const char *accessList;        // the target's; null: only permission bits
    const char *directoryDefault;  // the directory's default list; null: none
  };
  const Case cases[] = {
      {"permission bits", 0640, false, false, nullptr, nullptr},
      {"a symbolic link leads to the file replaced", 0644, true, false, nullptr, nullptr},
      {"another user's set-id file keeps its owner, not the set-id bits", 06754, false, true, nullptr, nullptr},
      {"named user, closed group", 0640, false, false, "user::rw-,user:65534:rw-,group::---,mask::rw-,other::---",
       nullptr},
      {"narrow mask", 0640, false, false, "user::rw-,group::rw-,group:65534:rwx,mask::r--,other::r--", nullptr},
      {"no list in a directory with a default one", 0640, false, false, nullptr,
       "user::rwx,user:65534:rwx,group::r-x,mask::rwx,other::---"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anotherUsers && !canActAsAnotherUser()) continue;  // only root gives files away
    TempDir dir;
    const std::string real = dir.file("target");
    writeFile(real, kOld);
    if (c.anotherUsers) {
      ASSERT_EQ(chown(real.c_str(), kAnotherUserId, kAnotherUserId), 0);
    }
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    if (c.throughLink) {
      ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    }
    if (c.accessList && !setAccessList(real, ACL_TYPE_ACCESS, c.accessList)) GTEST_SKIP() << "no access lists here";
    if (c.directoryDefault && !setAccessList(dir.path(), ACL_TYPE_DEFAULT, c.directoryDefault))
      GTEST_SKIP() << "no access lists here";
    struct stat before;
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    const std::string list = accessListOf(real);
    const std::vector<std::string> names = filesIn(dir.path());

    EXPECT_EQ(write(c.throughLink ? dir.file("link") : real), WriteResult::Written);

    EXPECT_EQ(readFile(real), kNew);
    struct stat after;
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 0777);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(accessListOf(real), list);
    if (c.throughLink) {
      struct stat link;
      ASSERT_EQ(lstat(dir.file("link").c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode));
    }
    EXPECT_EQ(filesIn(dir.path()), names);  // nothing left beside it
  }
}

// Changes the current directory for the life of the object.
class InDirectory {
public:
  explicit InDirectory(const std::string &dir) : previous_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(fchdir(previous_), 0);
    close(previous_);
  }
  InDirectory(const InDirectory &) = delete;
  InDirectory &operator=(const InDirectory &) = delete;

private:
  int previous_;
};

// A target a plain open would not write is refused before anything is
// created, and so is one the rule does not allow: what the name led to stays
// as it was and nothing is left beside it. Root may write any file, so for
// root the refusals of access are tried as the second user.
TEST(SafeFileRefused, TargetsStayAsTheyWere) {
  struct Case {
    const char *name;
    const char *target;  // named from the case's directory, the current one
    TargetRule rule;
    std::function<void(const std::string &dir)> prepare;
    bool asAnotherUser;
  };
  const bool root = canActAsAnotherUser();
  const auto oldFile = [](mode_t mode, uid_t owner) {
    return [mode, owner](const std::string &dir) {
      const std::string out = dir + "/target";
      writeFile(out, kOld);
      ASSERT_EQ(chmod(out.c_str(), mode), 0);
      if (owner != geteuid()) {
        ASSERT_EQ(chown(out.c_str(), owner, owner), 0);
      }
    };
  };
  const auto linkTo = [](const char *name) {
    return [name](const std::string &dir) { ASSERT_EQ(symlink(name, (dir + "/target").c_str()), 0); };
  };
  const auto nothing = [](const std::string &) {};
  std::vector<Case> cases = {
      {"a read-only target", "target", TargetRule::Anything, oldFile(0444, root ? kAnotherUserId : geteuid()), root},
      {"a link loop", "target", TargetRule::Anything,
       [](const std::string &dir) {
         ASSERT_EQ(symlink("loop", (dir + "/target").c_str()), 0);
         ASSERT_EQ(symlink("target", (dir + "/loop").c_str()), 0);
       },
       false},
      {"a directory that does not exist", "none/target", TargetRule::Anything, nothing, false},
      {"confined: a link to a file here", "target", TargetRule::RegularFileHere,
       [](const std::string &dir) {
         writeFile(dir + "/real", kOld);
         ASSERT_EQ(symlink("real", (dir + "/target").c_str()), 0);
       },
       false},
      {"confined: a link to a device", "target", TargetRule::RegularFileHere, linkTo("/dev/null"), false},
      {"confined: a link to no file yet", "target", TargetRule::RegularFileHere, linkTo("new"), false},
      {"confined: a named pipe", "target", TargetRule::RegularFileHere,
       [](const std::string &dir) { ASSERT_EQ(mkfifo((dir + "/target").c_str(), 0644), 0); }, false},
      {"confined: out of the directory", "../target", TargetRule::RegularFileHere, nothing, false},
      {"confined: an absolute name", "/dev/null", TargetRule::RegularFileHere, nothing, false},
  };
  if (root) cases.push_back({"another user's target", "target", TargetRule::Anything, oldFile(0664, 0), true});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    const std::string dir = outer.file("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The second user writes in a directory of its own; only the target
    // is not its to write.
    if (c.asAnotherUser) {
      ASSERT_EQ(chmod(outer.path().c_str(), 0755), 0);
      ASSERT_EQ(chown(dir.c_str(), kAnotherUserId, kAnotherUserId), 0);
    }
    c.prepare(dir);
    struct stat before;
    const bool existed = lstat((dir + "/target").c_str(), &before) == 0;
    const std::string content = existed && S_ISREG(before.st_mode) ? readFile(dir + "/target") : "";
    const std::vector<std::string> names = filesIn(dir);

    const InDirectory here(dir);
    const int result = c.asAnotherUser
                           ? runAsAnotherUser([&] { return static_cast<int>(write(c.target, kNew, c.rule)); })
                           : static_cast<int>(write(c.target, kNew, c.rule));
    EXPECT_EQ(result, static_cast<int>(WriteResult::OpenFailed));

    struct stat after;
    EXPECT_EQ(lstat((dir + "/target").c_str(), &after) == 0, existed);
    if (existed) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(readFile(dir + "/target"), content);
      }
    }
    EXPECT_EQ(filesIn(dir), names);
    EXPECT_EQ(filesIn(outer.path()), std::vector<std::string>{"dir"});
  }
}

// The output goes where the name led when the target was located: a
// directory swapped for a link to another one afterwards (as another user
// may do with a directory of theirs, to have a privileged run write
// elsewhere) neither receives the file nor changes where it goes.
TEST(SafeFileTarget, StaysInTheDirectoryFoundWhenLocated) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing target" : "new target");
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("mine").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("theirs").c_str(), 0755), 0);
    if (existing) writeFile(dir.file("mine/target"), kOld);

    safefile::OutputTarget target;
    ASSERT_TRUE(target.locate(dir.file("mine/target").c_str()));
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.file("mine").c_str(), resolved), nullptr);
    EXPECT_EQ(target.directory(), resolved);
    ASSERT_EQ(rename(dir.file("mine").c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(symlink("theirs", dir.file("mine").c_str()), 0);

    EXPECT_EQ(safefile::writeFileSafely(target, contentOf(kNew)), WriteResult::Written);
    EXPECT_EQ(filesIn(dir.file("theirs")), std::vector<std::string>{});
    EXPECT_EQ(filesIn(dir.file("moved")), std::vector<std::string>{"target"});
    EXPECT_EQ(readFile(dir.file("moved/target")), kNew);
  }
}

// Someone with write access to the directory a privileged run writes to
// turns the name, as fast as they can, between something that is no regular
// file (a device such as /dev/null, or a named pipe nobody reads) and a
// regular file (an existing one of 10,000 bytes, or a name with no file
// yet). Whatever each write finds, the device or pipe stays what it was, and
// the regular file is either as it was or wholly the new content with its
// mode: never the new content over the start of the old, never a regular
// file in place of the device.
TEST(SafeFileTarget, ALinkTurnedBetweenKindsDuringTheWriteNeverMixesThem) {
  struct Case {
    bool device;    // a character device like /dev/null; otherwise a named pipe
    bool existing;  // the regular side is an existing file; otherwise no file yet
  };
  std::vector<Case> cases;
  for (bool device : {true, false})
    for (bool existing : {true, false}) cases.push_back({device, existing});
  const std::string old = [] {
    std::string text;
    for (int line = 0; text.size() < 10000; ++line) text += "old line " + std::to_string(line) + "\n";
    return text.substr(0, 10000);
  }();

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
      const WriteResult result = write(dir.file("t"));

      struct stat otherAfter;
      ASSERT_EQ(lstat(other.c_str(), &otherAfter), 0) << "run " << run;
      ASSERT_EQ(otherAfter.st_ino, otherBefore.st_ino) << "run " << run;
      ASSERT_EQ(otherAfter.st_mode, otherBefore.st_mode) << "run " << run;
      ASSERT_EQ(otherAfter.st_rdev, otherBefore.st_rdev) << "run " << run;

      struct stat file;
      const bool exists = lstat(regular.c_str(), &file) == 0;
      const std::string content = exists ? readFile(regular) : "";
      if (exists && content == kNew) {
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
        // A device takes the content; a pipe nobody reads cannot be opened.
        ASSERT_EQ(result, c.device ? WriteResult::Written : WriteResult::OpenFailed) << "run " << run;
        ++throughOther;
      }
    }
    stop = true;
    turner.join();
    // Both kinds were met: the link did turn during the writes.
    EXPECT_GT(turns.load(), 0u);
    EXPECT_GT(replaced, 0u);
    EXPECT_GT(throughOther, 0u);
    // Nothing else: no temporary file left beside them.
    std::vector<std::string> expected = {"other", "t", "turning"};
    if (fileExists(regular)) expected.insert(expected.begin() + 1, "regular");
    EXPECT_EQ(filesIn(dir.path()), expected);
  }
}

// A device that is always full, and a pipe whose reader has gone: the write
// fails, whether the content ends at the close (less than one block) or
// fails in the middle (several blocks).
TEST(SafeFileTarget, TargetsThatTakeNothingFailTheWrite) {
  for (const size_t size : {size_t{100}, size_t{3} << 20}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string content(size, 'x');
    EXPECT_EQ(write("/dev/full", content), WriteResult::WriteFailed);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    EXPECT_EQ(write("/dev/fd/" + std::to_string(ends[1]), content), WriteResult::WriteFailed);
    close(ends[1]);
  }
}

}  // namespace
