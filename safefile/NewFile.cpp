// SPDX-License-Identifier: BSD-3-Clause
#include "NewFile.h"

#include "Descriptors.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

namespace safefile {

namespace {

// Gives `to` exactly the access control list of `from`: named users and
// groups, the mask, and with them the permission bits. A file system without
// such lists has only the bits, which the caller has copied.
bool copyAccessList(int from, int to) {
  acl_t list = acl_get_fd(from);
  if (!list) return errno == ENOTSUP;
  const bool copied = acl_set_fd(to, list) == 0;
  acl_free(list);
  return copied;
}

// Signals that would end the program between naming the new file and
// renaming it over the target wait until the temporary name is gone.
class HeldSignals {
public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

private:
  sigset_t previous_;
};

// A short name, whatever the length of the target's: it must fit the
// file-name limit even beside a name that uses all of it.
std::string temporaryName(unsigned attempt) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char name[64];
  snprintf(name, sizeof name, ".ivout-%d-%lx-%u.tmp", static_cast<int>(getpid()),
           static_cast<unsigned long>(now.tv_nsec), attempt);
  return name;
}

}  // namespace

NewFile::~NewFile() {
  if (named_) unlinkat(dir_, name_.c_str(), 0);
  if (fd_ >= 0) close(fd_);
  if (dir_ >= 0) close(dir_);
}

bool NewFile::create(int directory) {
  dir_ = fcntl(directory, F_DUPFD_CLOEXEC, 3);
  if (dir_ < 0) return false;
  // Unnamed: a run that ends here, in any way, leaves nothing behind. The
  // kernel applies the umask and the directory's default ACL.
  fd_ = openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) return true;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  // A file system without unnamed files: a named one, for as short a time
  // as it takes to write it.
  HeldSignals held;
  for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    name_ = temporaryName(attempt);
    fd_ = openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) return false;
  }
  named_ = fd_ >= 0;
  return named_;
}

bool NewFile::takeOver(const struct stat &old, int oldFile) {
  struct stat now;
  if (fstat(fd_, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd_, old.st_uid, old.st_gid) != 0) return false;
  return fchmod(fd_, old.st_mode & 0777) == 0 && copyAccessList(oldFile, fd_);
}

bool NewFile::replace(const std::string &base, const struct stat *replaced) {
  if (fsync(fd_) != 0) return false;
  {
    HeldSignals held;
    if (!named_ && !giveName()) return false;
    if (!holds(dir_, base, replaced)) return false;
    if (renameat(dir_, name_.c_str(), dir_, base.c_str()) != 0) return false;
    named_ = false;
  }
  // The rename is left to the file system's own write-back, not synced: a
  // second flush of the device would cost a small file's replacement as much
  // again as the first. A crash before the directory reaches the disk finds
  // the old content in its place, whole, never a part of the new one.
  return true;
}

bool NewFile::giveName() {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name_ = temporaryName(attempt);
    if (linkat(AT_FDCWD, self, dir_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      named_ = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace safefile
