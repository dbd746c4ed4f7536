// SPDX-License-Identifier: BSD-3-Clause
#include "SceneOutput.h"

#include <Inventor/SoOutput.h>
#include <Inventor/actions/SoWriteAction.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Standard output as it was before keepStandardOutputForScene moved the
// messages away from it, and the name that stands for it.
int keptStandardOutput = -1;
std::string keptStandardOutputName;

bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the whole content into an open stream; true when all of it got there.
using ContentWriter = std::function<bool(FILE *)>;

bool writeToStream(SoWriteAction &writer, SoNode *root, FILE *fp, SbBool binary) {
  SoOutput *out = writer.getOutput();
  out->setFilePointer(fp);
  out->setBinary(binary);
  writer.apply(root);
  // Detach the stream before it is closed: the output must not keep a
  // pointer to a closed FILE.
  out->setFilePointer(stdout);
  return fflush(fp) == 0 && !ferror(fp);
}

// Writes to an open descriptor, which is closed afterwards.
SceneWriteResult writeToDescriptor(const ContentWriter &content, int fd) {
  FILE *fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!fp) {
    if (fd >= 0) close(fd);
    return SceneWriteResult::OpenFailed;
  }
  bool ok = content(fp) && fflush(fp) == 0 && !ferror(fp);
  if (fclose(fp) != 0) ok = false;
  return ok ? SceneWriteResult::Written : SceneWriteResult::WriteFailed;
}

// Writes to a copy of the open `fd`, which itself stays open. It is our
// standard output, as it is or as it was: what the program printed before
// must come out before the scene.
SceneWriteResult writeToCopyOf(const ContentWriter &content, int fd) {
  fflush(stdout);
  return writeToDescriptor(content, fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

SceneWriteResult writeDirectly(const ContentWriter &content, const char *path) {
  // The target may be the terminal or pipe our messages go to: what the
  // program printed before must come out before the scene.
  fflush(stdout);
  // Not blocking in the open: a named pipe that nobody reads fails at once
  // instead of hanging the run.
  const int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SceneWriteResult::OpenFailed;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return writeToDescriptor(content, fd);
}

// True when `named` is the very file, pipe or terminal our standard output
// goes to (as with /dev/stdout). Reopening it would truncate a redirected file
// or start writing at its beginning; replacing it would cut off our own output.
bool isStandardOutput(const struct stat &named) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && sameFile(out, named);
}

std::string directoryOf(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

// What is to be replaced: the file the name leads to.
struct Target {
  std::string path;  // of the file itself, links resolved
  bool exists = false;
  struct stat existing;
};

// Finds the target as the kernel follows the name, and makes sure that the
// user may write it at all: opening it for writing (without truncating it)
// asks exactly what a plain open would ask, links, modes, ACLs, read-only
// mounts and protected links included.
bool locateTarget(const char *path, Target &target) {
  int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return false;
  if (fd < 0) {
    struct stat link;
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) {
      target.path = path;
      return true;
    }
    // A link to a file that does not exist yet: a plain open would create
    // the file it names. Creating it is the only way to have the kernel show
    // where that is; the empty file goes again at once.
    fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool found = pathOfDescriptor(fd, target.path);
    if (found) unlink(target.path.c_str());
    close(fd);
    return found;
  }
  const bool ok = fstat(fd, &target.existing) == 0;
  target.exists = true;
  if (!pathOfDescriptor(fd, target.path)) {
    // Without /proc: the name as glibc resolves it.
    char resolved[PATH_MAX];
    if (realpath(path, resolved)) target.path = resolved;
    else target.path = path;
  }
  close(fd);
  return ok;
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

// The new content, being written beside the target.
class NewFile {
public:
  ~NewFile() {
    if (named_) unlinkat(dir_, name_.c_str(), 0);
    if (fd_ >= 0) close(fd_);
    if (dir_ >= 0) close(dir_);
  }

  bool create(const std::string &directory) {
    dir_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) dir_ = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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

  int descriptor() const { return fd_; }

  // The owner, group and permission bits of the file it replaces.
  bool takeOver(const struct stat &old) {
    struct stat now;
    if (fstat(fd_, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd_, old.st_uid, old.st_gid) != 0)
      return false;
    return fchmod(fd_, old.st_mode & 0777) == 0;
  }

  // Replaces `base` in the directory with the written file, then makes the
  // rename itself durable.
  bool replace(const std::string &base) {
    if (fsync(fd_) != 0) return false;
    {
      HeldSignals held;
      if (!named_ && !giveName()) return false;
      if (renameat(dir_, name_.c_str(), dir_, base.c_str()) != 0) return false;
      named_ = false;
    }
    // A directory opened only as a path cannot be synced; the rename stands.
    fsync(dir_);
    return true;
  }

private:
  bool giveName() {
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

  int dir_ = -1;
  int fd_ = -1;
  std::string name_;
  bool named_ = false;
};

SceneWriteResult replaceRegularFile(const ContentWriter &content, const char *path) {
  Target target;
  if (!locateTarget(path, target)) return SceneWriteResult::OpenFailed;
  NewFile file;
  if (!file.create(directoryOf(target.path))) return SceneWriteResult::OpenFailed;
  if (target.exists && !file.takeOver(target.existing)) return SceneWriteResult::OpenFailed;

  FILE *fp = fdopen(dup(file.descriptor()), "wb");
  if (!fp) return SceneWriteResult::WriteFailed;
  bool ok = content(fp) && fflush(fp) == 0 && !ferror(fp);
  if (fclose(fp) != 0) ok = false;
  if (ok) ok = file.replace(baseOf(target.path));
  return ok ? SceneWriteResult::Written : SceneWriteResult::WriteFailed;
}

}  // namespace

bool keepStandardOutputForScene(const char *path) {
  struct stat named;
  if (!path || stat(path, &named) != 0 || !isStandardOutput(named)) return false;
  fflush(stdout);
  const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (kept >= 0) close(kept);
    return false;
  }
  keptStandardOutput = kept;
  keptStandardOutputName = path;
  return true;
}

SceneWriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, const char *path,
                                  SbBool binary) {
  return writeFileSafely(path, [&](FILE *fp) { return writeToStream(writer, root, fp, binary); });
}

SceneWriteResult writeFileSafely(const char *path, const std::function<bool(FILE *)> &content) {
  // A reader that went away or a file-size limit must show as a failed
  // write, not end the program half-way.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  if (keptStandardOutput >= 0 && keptStandardOutputName == path)
    return writeToCopyOf(content, keptStandardOutput);
  // Decide by what the name finally opens, as the kernel sees it: links such
  // as /dev/stdout lead through /proc to pipes whose "names" are no paths.
  struct stat existing;
  if (stat(path, &existing) == 0) {
    if (isStandardOutput(existing)) return writeToCopyOf(content, STDOUT_FILENO);
    if (!S_ISREG(existing.st_mode)) return writeDirectly(content, path);
  }
  return replaceRegularFile(content, path);
}
