// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <Inventor/SbBasic.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

class SoNode;
class SoWriteAction;

enum class SceneWriteResult {
  Written,      // the whole scene reached the file
  OpenFailed,   // the file could not be opened for writing, or a new file not created beside it
  WriteFailed,  // creating worked, but writing, flushing or closing did not
};

// Writes `root` with `writer` to `path`, in binary or ASCII form. A writer
// made on a NumberTextOutput (NumberText.h) writes the numbers of an ASCII
// model quickly, with the same text.
//
// A regular file (or a name that does not exist yet) is written to an unnamed
// file in the target's directory, which is given a short temporary name and
// renamed over the target only when every byte has been written and synced;
// the directory is synced after the rename. So a failed run, a signal or a
// file-size limit never leaves a half-written file or a temporary one, and an
// existing target is untouched unless the whole new content is in place.
//
// The replacement never widens access: a target the user could not open for
// writing is refused (OpenFailed), as a plain open would refuse it; the new
// file keeps the old one's owner, group and permission bits, but never its
// set-user-id, set-group-id or sticky bits; a target whose owner or group the
// user could not give the new file is refused too, rather than written in
// place, where an interruption could leave it half-written. The name is
// followed as the kernel follows it (links included, so a link loop or a link
// the kernel refuses to follow fails to open), and the file it leads to is
// replaced. Targets that are not regular files (a terminal, a pipe, /dev/full)
// are written directly.
//
// The name is followed once, and what it led to decides: a regular file is
// replaced only while its directory still holds that very file under that
// name, and anything else is written through the very file that was found.
// Someone turning a link on the way meanwhile can thus neither have a device
// replaced by a regular file nor a regular file written over in place.
SceneWriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, const char *path,
                                  SbBool binary);

// Where a scene is going, found once. For a regular file (or a name that does
// not exist yet) the directory it is in is held open from the moment the name
// was followed: the new file is created and renamed through that descriptor,
// so nothing done to the names afterwards (a directory swapped for a link)
// can move the output elsewhere. A program that must know the output's
// directory before writing (to name referenced files from there, or to
// refuse a target the model itself reads) locates the target first, then
// writes to it.
//
// An existing target's access control list is kept exactly, named entries
// and mask included; a target whose list cannot be given to the new file is
// refused (OpenFailed) rather than replaced with wider or narrower access.
// What a target may be.
enum class TargetRule {
  // Whatever the name leads to, as a plain open would reach it.
  Anything,
  // Only a regular file, or a name with no file yet, inside the current
  // directory and reached without a symbolic link or a ".." step: what a
  // file that came with a downloaded model may name. Anything else is
  // refused (OpenFailed) without being opened for writing.
  RegularFileHere,
};

class SceneTarget {
public:
  SceneTarget();
  ~SceneTarget();
  SceneTarget(const SceneTarget &) = delete;
  SceneTarget &operator=(const SceneTarget &) = delete;

  // False when the target cannot be written at all (as a plain open would
  // refuse it); nothing has been created then.
  bool locate(const char *path, TargetRule rule = TargetRule::Anything);

  // The absolute directory the written file will be in, links resolved;
  // empty when the scene goes to standard output, a device or a pipe.
  const std::string &directory() const;

  // True when writing would replace the file `file` describes.
  bool replaces(const struct stat &file) const;

  struct Place;

private:
  friend SceneWriteResult writeFileSafely(SceneTarget &, const std::function<bool(FILE *)> &);
  std::unique_ptr<Place> place_;
};

// Writes to a located target, as writeSceneSafely(..., path, ...) does.
SceneWriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, SceneTarget &target,
                                  SbBool binary);

// The same for any other content: `content` puts all of it into the stream it
// is given and returns false when it could not. The file is replaced, as
// above, only once every byte has been written and synced. The bytes written
// so far go to a progress line (Progress.h), erased when the call returns;
// none is drawn for a target that is a terminal.
SceneWriteResult writeFileSafely(SceneTarget &target, const std::function<bool(FILE *)> &content);
SceneWriteResult writeFileSafely(const char *path, const std::function<bool(FILE *)> &content,
                                 TargetRule rule = TargetRule::Anything);

// When `path` names the very file, pipe or terminal that standard output goes
// to (as /dev/stdout does), the model must reach it alone: the program's own
// messages printed from now on go to standard error instead, and
// writeSceneSafely(..., path, ...) writes to the original standard output.
// Returns true when it did so; otherwise nothing changes.
bool keepStandardOutputForScene(const char *path);
