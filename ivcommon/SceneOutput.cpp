#include "SceneOutput.h"

#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/SoOutput.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the bytes must really go: a symbolic link is replaced by the file it
// names, so that renaming the temporary file does not turn the link into a
// plain file.
std::string resolveTarget(const char *path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[PATH_MAX];
    ssize_t len = readlink(target.c_str(), buf, sizeof buf - 1);
    if (len < 0) break;
    buf[len] = '\0';
    std::string link(buf);
    if (link.empty() || link[0] != '/') {
      std::string::size_type slash = target.rfind('/');
      link = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
    }
    target = link;
  }
  return target;
}

std::string directoryOf(const std::string &path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t defaultFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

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

SceneWriteResult writeDirectly(SoWriteAction &writer, SoNode *root, const std::string &target,
                               SbBool binary) {
  // The target may be the terminal or pipe our messages go to: what the
  // program printed before must come out before the scene.
  fflush(stdout);
  FILE *fp = fopen(target.c_str(), "wb");
  if (!fp) return SceneWriteResult::OpenFailed;
  bool ok = writeToStream(writer, root, fp, binary);
  if (fclose(fp) != 0) ok = false;
  return ok ? SceneWriteResult::Written : SceneWriteResult::WriteFailed;
}

// True when `named` is the very file, pipe or terminal our standard output
// goes to (as with /dev/stdout). Reopening it would truncate a redirected file
// or start writing at its beginning; replacing it would cut off our own output.
bool isStandardOutput(const struct stat &named) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

SceneWriteResult writeToStandardOutput(SoWriteAction &writer, SoNode *root, SbBool binary) {
  return writeToStream(writer, root, stdout, binary) ? SceneWriteResult::Written
                                                     : SceneWriteResult::WriteFailed;
}

}  // namespace

SceneWriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, const char *path,
                                  SbBool binary) {
  // Decide by what the name finally opens, as the kernel sees it: links such
  // as /dev/stdout lead through /proc to pipes whose "names" are no paths.
  struct stat existing;
  const bool exists = stat(path, &existing) == 0;
  if (exists) {
    if (isStandardOutput(existing)) return writeToStandardOutput(writer, root, binary);
    if (!S_ISREG(existing.st_mode)) return writeDirectly(writer, root, path, binary);
  }

  const std::string target = resolveTarget(path);

  // A hidden name beside the target, so that the final rename stays within
  // one file system and is atomic.
  const std::string::size_type slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = directoryOf(target) + "/." + base + ".tmp-XXXXXX";
  int fd = mkstemp(&temporary[0]);
  if (fd < 0) return SceneWriteResult::OpenFailed;
  FILE *fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    unlink(temporary.c_str());
    return SceneWriteResult::OpenFailed;
  }

  bool ok = writeToStream(writer, root, fp, binary);
  if (ok) ok = fchmod(fd, exists ? (existing.st_mode & 07777) : defaultFileMode()) == 0;
  if (ok) ok = fsync(fd) == 0;
  if (fclose(fp) != 0) ok = false;
  if (ok) ok = rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return SceneWriteResult::WriteFailed;
  }
  return SceneWriteResult::Written;
}
