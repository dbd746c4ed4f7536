// SPDX-License-Identifier: BSD-3-Clause
#include "OutputTarget.h"

#include "TargetPlace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace safefile {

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
bool OutputTarget::Place::locateFile(const char *name) {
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

bool OutputTarget::Place::locateOnce(const char *name, bool &again) {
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
bool OutputTarget::Place::decide(int seen, const char *name, bool &again) {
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
bool OutputTarget::Place::locateThroughLink(const char *name, bool &again) {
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
  unlinkat(dir, std::filesystem::path(path).filename().c_str(), 0);
  kind = RegularFile;
  return true;
}

KeptStandardOutput keepStandardOutputFor(const char *path) {
  struct stat named;
  if (!path || stat(path, &named) != 0 || !isStandardOutput(named)) return {};
  fflush(stdout);
  const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (kept >= 0) close(kept);
    return {};
  }
  return {kept, path};
}

OutputTarget::OutputTarget() : place_(new Place) {}
OutputTarget::~OutputTarget() = default;

bool OutputTarget::locate(const char *path, TargetRule rule, const KeptStandardOutput &kept) {
  place_.reset(new Place);
  Place &place = *place_;
  // An empty name leads nowhere, as for a plain open; it is not the
  // directory it would be taken to be in.
  if (!path || !*path) return false;
  place.name = path;
  place.rule = rule;
  if (rule == TargetRule::Anything && kept.fd >= 0 && kept.name == path) {
    place.kind = Place::KeptStandardOutput;
    place.kept = kept.fd;
    return true;
  }
  return place.locateFile(path);
}

const std::string &OutputTarget::directory() const { return place_->directory; }

bool OutputTarget::replaces(const struct stat &file) const {
  return place_->kind == Place::RegularFile && place_->exists && sameFile(place_->existing, file);
}

}  // namespace safefile
