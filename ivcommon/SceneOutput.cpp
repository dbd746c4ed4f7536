// SPDX-License-Identifier: BSD-3-Clause
#include "SceneOutput.h"

#include "CountedStream.h"
#include "Progress.h"

#include <Inventor/SoOutput.h>
#include <Inventor/actions/SoWriteAction.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// Told the count of bytes written so far, as the stream writes them.
using WrittenSoFar = std::function<void(unsigned long long)>;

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
SceneWriteResult writeToDescriptor(const ContentWriter &content, int fd, const WrittenSoFar &written) {
  // A scene going to a terminal would have its text overdrawn by the line.
  FILE *fp = fd >= 0 ? openCountedStream(fd, isatty(fd) ? WrittenSoFar() : written) : nullptr;
  if (!fp) return SceneWriteResult::OpenFailed;
  bool ok = content(fp) && fflush(fp) == 0 && !ferror(fp);
  if (fclose(fp) != 0) ok = false;
  return ok ? SceneWriteResult::Written : SceneWriteResult::WriteFailed;
}

// Writes to a copy of the open `fd`, which itself stays open. It is our
// standard output, as it is or as it was: what the program printed before
// must come out before the scene.
SceneWriteResult writeToCopyOf(const ContentWriter &content, int fd, const WrittenSoFar &written) {
  fflush(stdout);
  return writeToDescriptor(content, fcntl(fd, F_DUPFD_CLOEXEC, 3), written);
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

// Opens `name` as the kernel follows it, without acting on what it leads to
// (opening a pipe or a device for writing already does): an O_PATH
// descriptor only stands for the file. Confined, the name must stay beneath
// the current directory (no absolute name, no ".." out of it) and take no
// symbolic link on the way, the last one included; a kernel without openat2
// refuses every "..", and checks only the last step for a link.
int openWithoutEffect(const char *name, TargetRule rule, int flags = 0) {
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

}  // namespace

// What is to be replaced: the file the name leads to, and the directory that
// holds it, open.
struct SceneTarget::Place {
  enum Kind { Unlocated, KeptStandardOutput, StandardOutput, Device, RegularFile };
  Kind kind = Unlocated;
  TargetRule rule = TargetRule::Anything;
  std::string name;       // as the user gave it
  std::string path;       // of the file itself, links resolved
  std::string directory;  // absolute, for the program; empty but for regular files
  int dir = -1;           // the directory that holds `path`
  int file = -1;          // the existing target: a regular file open for
                          // writing, or whatever else it is, open as a path
  bool exists = false;
  struct stat existing;

  ~Place() { forget(); }

  void forget() {
    if (dir >= 0) close(dir);
    if (file >= 0) close(file);
    dir = file = -1;
    exists = false;
  }

  // Holds the directory `path` is in, provided it still holds `named` (or,
  // when `named` is null, nothing under the name). False when the names
  // changed in between; the caller looks again.
  bool holdDirectory(const struct stat *named) {
    dir = openDirectory(directoryOf(path), named ? TargetRule::Anything : rule);
    return dir >= 0 && holds(dir, baseOf(path), named);
  }

  bool locateFile(const char *name);
  bool locateOnce(const char *name, bool &again);
  bool decide(int seen, const char *name, bool &again);
  bool locateThroughLink(const char *name, bool &again);
};

namespace {

std::string absoluteDirectory(int dir) {
  std::string path;
  return pathOfDescriptor(dir, path) ? path : std::string();
}

}  // namespace

// Finds the target as the kernel follows the name, once, and decides on what
// that one open found: standard output, something else than a regular file
// (written through that very descriptor), or a regular file, which must be
// one the user may write at all: opening it for writing (without truncating
// it) asks exactly what a plain open would ask, links, modes, ACLs, read-only
// mounts and protected links included. The directory is then opened and
// checked to hold that very file; should the names have changed in between,
// the search starts again.
bool SceneTarget::Place::locateFile(const char *name) {
  for (unsigned attempt = 0; attempt < 20; ++attempt) {
    bool again = false;
    if (locateOnce(name, again)) {
      if (kind == RegularFile) directory = absoluteDirectory(dir);
      return true;
    }
    forget();
    if (!again) return false;
  }
  return false;
}

bool SceneTarget::Place::locateOnce(const char *name, bool &again) {
  const int seen = openWithoutEffect(name, rule);
  if (seen >= 0) return decide(seen, name, again);
  if (errno != ENOENT) return false;
  struct stat link;
  if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) return locateThroughLink(name, again);
  // Nothing of that name yet (or, just now, something after all: the
  // directory is found not to hold nothing, and the search starts again).
  // A confined name's directory is reached as confined as the name.
  path = name;
  kind = RegularFile;
  again = !holdDirectory(nullptr);
  return !again;
}

// Decides what the target is on `seen`, which it keeps or closes.
bool SceneTarget::Place::decide(int seen, const char *name, bool &again) {
  if (fstat(seen, &existing) != 0) {
    close(seen);
    return false;
  }
  if (rule != TargetRule::Anything && !S_ISREG(existing.st_mode)) {
    // A confined name leads to nothing but a regular file: not through a
    // link (opened without following, it is the link itself), not to a
    // device or a pipe, which it is never opened for writing.
    close(seen);
    return false;
  }
  if (isStandardOutput(existing)) {
    close(seen);
    kind = StandardOutput;
    return true;
  }
  if (!S_ISREG(existing.st_mode)) {
    // Opened for writing only when written: a device or pipe is acted on as
    // late as a plain open would act on it, and only once.
    file = seen;
    kind = Device;
    return true;
  }
  file = openForWriting(seen, existing, name);
  close(seen);
  if (file < 0) {
    again = errno == ESTALE;  // the name led elsewhere by the time it was opened again
    return false;
  }
  if (!pathOfDescriptor(file, path)) {
    // Without /proc: the name as glibc resolves it.
    char resolved[PATH_MAX];
    path = realpath(name, resolved) ? resolved : name;
  }
  exists = true;
  kind = RegularFile;
  again = !holdDirectory(&existing);
  return !again;
}

// A link to a file that does not exist yet: a plain open would create the
// file it names. Creating it is the only way to have the kernel show where
// that is; the empty file goes again at once, through the directory found to
// hold it. Should the link have been turned meanwhile to something that
// exists, the open found that instead, and it is decided on as such.
bool SceneTarget::Place::locateThroughLink(const char *name, bool &again) {
  if (rule != TargetRule::Anything) return false;
  const int created = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (created < 0) return false;
  struct stat made;
  if (fstat(created, &made) != 0) {
    close(created);
    return false;
  }
  // Ours is empty, with one name, and belongs to us; an empty file of ours
  // found instead is as good as a new one.
  const bool ours = S_ISREG(made.st_mode) && made.st_size == 0 && made.st_nlink == 1 && made.st_uid == geteuid();
  if (!ours) return decide(created, name, again);
  const bool found = pathOfDescriptor(created, path);
  close(created);
  if (!found) return false;
  if (!holdDirectory(&made)) {
    again = true;
    return false;
  }
  unlinkat(dir, baseOf(path).c_str(), 0);
  kind = RegularFile;
  return true;
}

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

// The new content, being written beside the target.
class NewFile {
public:
  ~NewFile() {
    if (named_) unlinkat(dir_, name_.c_str(), 0);
    if (fd_ >= 0) close(fd_);
    if (dir_ >= 0) close(dir_);
  }

  // Creates the file in `directory`, which stays open and is closed with it.
  bool create(int directory) {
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

  int descriptor() const { return fd_; }

  // The owner, group, permission bits and access control list of the file
  // it replaces, open as `oldFile`.
  bool takeOver(const struct stat &old, int oldFile) {
    struct stat now;
    if (fstat(fd_, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd_, old.st_uid, old.st_gid) != 0)
      return false;
    return fchmod(fd_, old.st_mode & 0777) == 0 && copyAccessList(oldFile, fd_);
  }

  // Replaces `base` in the directory with the written file, then makes the
  // rename itself durable. `base` must still be the file `replaced`
  // describes (with none, still no file at all): a name turned meanwhile to
  // another file, a device say, is not replaced.
  bool replace(const std::string &base, const struct stat *replaced) {
    if (fsync(fd_) != 0) return false;
    {
      HeldSignals held;
      if (!named_ && !giveName()) return false;
      if (!holds(dir_, base, replaced)) return false;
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

SceneWriteResult replaceRegularFile(const ContentWriter &content, const SceneTarget::Place &target,
                                    const WrittenSoFar &written) {
  NewFile file;
  if (!file.create(target.dir)) return SceneWriteResult::OpenFailed;
  if (target.exists && !file.takeOver(target.existing, target.file)) return SceneWriteResult::OpenFailed;

  FILE *fp = openCountedStream(dup(file.descriptor()), written);
  if (!fp) return SceneWriteResult::WriteFailed;
  bool ok = content(fp) && fflush(fp) == 0 && !ferror(fp);
  if (fclose(fp) != 0) ok = false;
  if (ok) ok = file.replace(baseOf(target.path), target.exists ? &target.existing : nullptr);
  return ok ? SceneWriteResult::Written : SceneWriteResult::WriteFailed;
}

// A device, pipe or terminal: written through the very file that was
// checked. Not blocking in the open: a named pipe that nobody reads fails at
// once instead of hanging the run.
SceneWriteResult writeThroughChecked(const ContentWriter &content, const SceneTarget::Place &target,
                                     const WrittenSoFar &written) {
  // The target may be the terminal or pipe our messages go to: what the
  // program printed before must come out before the scene.
  fflush(stdout);
  const int fd = openForWriting(target.file, target.existing, target.name.c_str());
  if (fd < 0) return SceneWriteResult::OpenFailed;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return writeToDescriptor(content, fd, written);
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

SceneTarget::SceneTarget() : place_(new Place) {}
SceneTarget::~SceneTarget() = default;

bool SceneTarget::locate(const char *path, TargetRule rule) {
  place_.reset(new Place);
  Place &place = *place_;
  if (!path) return false;
  place.name = path;
  place.rule = rule;
  if (rule == TargetRule::Anything && keptStandardOutput >= 0 && keptStandardOutputName == path) {
    place.kind = Place::KeptStandardOutput;
    return true;
  }
  return place.locateFile(path);
}

const std::string &SceneTarget::directory() const { return place_->directory; }

bool SceneTarget::replaces(const struct stat &file) const {
  return place_->kind == Place::RegularFile && place_->exists && sameFile(place_->existing, file);
}

SceneWriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, SceneTarget &target,
                                  SbBool binary) {
  return writeFileSafely(target, [&](FILE *fp) { return writeToStream(writer, root, fp, binary); });
}

SceneWriteResult writeFileSafely(SceneTarget &target, const std::function<bool(FILE *)> &content) {
  // A reader that went away or a file-size limit must show as a failed
  // write, not end the program half-way.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // Gone, and erased, before the caller prints what came of the write.
  ProgressLine progress = terminalProgress("Writing", 0);
  const WrittenSoFar written = [&progress](unsigned long long bytes) { progress.advanced(bytes); };
  const SceneTarget::Place &place = *target.place_;
  switch (place.kind) {
  case SceneTarget::Place::KeptStandardOutput:
    return writeToCopyOf(content, keptStandardOutput, written);
  case SceneTarget::Place::StandardOutput:
    return writeToCopyOf(content, STDOUT_FILENO, written);
  case SceneTarget::Place::Device:
    return writeThroughChecked(content, place, written);
  case SceneTarget::Place::RegularFile:
    return replaceRegularFile(content, place, written);
  case SceneTarget::Place::Unlocated:
    break;
  }
  return SceneWriteResult::OpenFailed;
}

SceneWriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, const char *path,
                                  SbBool binary) {
  SceneTarget target;
  if (!target.locate(path)) return SceneWriteResult::OpenFailed;
  return writeSceneSafely(writer, root, target, binary);
}

SceneWriteResult writeFileSafely(const char *path, const std::function<bool(FILE *)> &content,
                                 TargetRule rule) {
  SceneTarget target;
  if (!target.locate(path, rule)) return SceneWriteResult::OpenFailed;
  return writeFileSafely(target, content);
}
