// SPDX-License-Identifier: BSD-3-Clause
#include "Descriptors.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace safefile {

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts the whole content into an open stream; true when all of it got there.
// True when `named` is the very file, pipe or terminal our standard output
// goes to (as with /dev/stdout). Reopening it would truncate a redirected file
// or start writing at its beginning; replacing it would cut off our own output.
bool isStandardOutput(const struct stat &named) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && sameFile(out, named);
}

// The path the kernel reached through an open descriptor.
bool pathOfDescriptor(int fd, std::string &path) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(link, buf, sizeof buf - 1);
  if (len <= 0 || buf[0] != '/') return false;
  path.assign(buf, static_cast<size_t>(len));
  return true;
}

// Opens `name` as the kernel follows it, without acting on what it leads to
// (opening a pipe or a device for writing already does): an O_PATH
// descriptor only stands for the file. Confined, the name must stay beneath
// the current directory (no absolute name, no ".." out of it) and take no
// symbolic link on the way, the last one included; a kernel without openat2
// refuses every "..", and checks only the last step for a link.
int openWithoutEffect(const char *name, TargetRule rule, int flags) {
  if (rule == TargetRule::Anything) return open(name, O_PATH | O_CLOEXEC | flags);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW | static_cast<unsigned>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  if (name[0] == '/' || strstr(name, "..")) {
    errno = EXDEV;
    return -1;
  }
  return open(name, O_PATH | O_CLOEXEC | O_NOFOLLOW | flags);
}

// Opens a directory so that files can be created in it and renamed there;
// one the user may search but not list is still usable as a path.
int openDirectory(const std::string &directory, TargetRule rule) {
  if (rule != TargetRule::Anything) return openWithoutEffect(directory.c_str(), rule, O_DIRECTORY);
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) dir = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return dir;
}

// True when `base` in `dir` is the very file `file` describes, the name not
// followed (or, with no file, when nothing has that name): then `dir` is the
// directory that holds it.
bool holds(int dir, const std::string &base, const struct stat *file) {
  struct stat entry;
  if (fstatat(dir, base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return !file && errno == ENOENT;
  return file && sameFile(entry, *file);
}

// Opens for writing the very file that `seen` was opened as (an O_PATH
// descriptor, or one open for writing already) and `checked` describes.
// Through /proc/self/fd the kernel reaches the file itself, not a name:
// nobody can put another file in its place in between, and it asks what a
// plain open would (permissions, ACLs, a read-only mount, a pipe nobody
// reads). An O_PATH descriptor cannot be written, so this reopening is the
// only way to write what was checked without looking the name up again.
// Without /proc the name is opened again and must still lead to that file.
int openForWriting(int seen, const struct stat &checked, const char *name) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", seen);
  int fd = open(self, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
    fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !sameFile(opened, checked)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

}  // namespace safefile
