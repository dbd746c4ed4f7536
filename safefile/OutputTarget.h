// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace safefile {

enum class WriteResult;  // SafeWrite.h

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

// Standard output as it was before the program's messages were moved away
// from it, and the name that stands for it (keepStandardOutputFor).
struct KeptStandardOutput {
  int fd = -1;  // -1: standard output was not kept
  std::string name;
};

// Where an output file is going, found once. For a regular file (or a name
// that does not exist yet) the directory it is in is held open from the
// moment the name was followed: the new file is created and renamed through
// that descriptor, so nothing done to the names afterwards (a directory
// swapped for a link) can move the output elsewhere. A program that must know
// the output's directory before writing (to name referenced files from
// there, or to refuse a target the input itself reads) locates the target
// first, then writes to it (SafeWrite.h).
//
// The name is followed once, and what it led to decides: a regular file is
// replaced only while its directory still holds that very file under that
// name, and anything else (a terminal, a pipe, /dev/full) is written through
// the very file that was found. Someone turning a link on the way meanwhile
// can thus neither have a device replaced by a regular file nor a regular
// file written over in place. The name is followed as the kernel follows it
// (links included, so a link loop or a link the kernel refuses to follow
// fails), and the file it leads to is the target.
class OutputTarget {
public:
  OutputTarget();
  ~OutputTarget();
  OutputTarget(const OutputTarget &) = delete;
  OutputTarget &operator=(const OutputTarget &) = delete;

  // False when the target cannot be written at all (as a plain open would
  // refuse it, an empty name included); nothing has been created then. A
  // target located under the name `kept` stands for is that kept standard
  // output.
  bool locate(const char *path, TargetRule rule = TargetRule::Anything, const KeptStandardOutput &kept = {});

  // The absolute directory the written file will be in, links resolved;
  // empty when the output goes to standard output, a device or a pipe.
  const std::string &directory() const;

  // True when writing would replace the file `file` describes.
  bool replaces(const struct stat &file) const;

  struct Place;

private:
  friend WriteResult writeFileSafely(OutputTarget &, const std::function<bool(FILE *)> &);
  std::unique_ptr<Place> place_;
};

// When `path` names the very file, pipe or terminal that standard output goes
// to (as /dev/stdout does), the output must reach it alone: the program's own
// messages printed from now on go to standard error instead, and what is
// returned keeps the original standard output for a target located under
// `path`. Otherwise nothing changes, and nothing is kept.
KeptStandardOutput keepStandardOutputFor(const char *path);

}  // namespace safefile
