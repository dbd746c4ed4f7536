// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "Descriptors.h"
#include "OutputTarget.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace safefile {

// What is to be replaced: the file the name leads to, and the directory that
// holds it, open.
struct OutputTarget::Place {
  enum Kind { Unlocated, KeptStandardOutput, StandardOutput, Device, RegularFile };
  Kind kind = Unlocated;
  TargetRule rule = TargetRule::Anything;
  std::string name;       // as the user gave it
  std::string path;       // of the file itself, links resolved
  std::string directory;  // absolute, for the program; empty but for regular files
  int dir = -1;           // the directory that holds `path`
  int file = -1;          // the existing target: a regular file open for
                          // writing, or whatever else it is, open as a path
  int kept = -1;          // the kept standard output, not ours to close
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
    // Led by ".", a bare name has that for its directory rather than none.
    const std::filesystem::path file = std::filesystem::path(".") / path;
    dir = openDirectory(file.parent_path(), named ? TargetRule::Anything : rule);
    return dir >= 0 && holds(dir, file.filename(), named);
  }

  bool locateFile(const char *name);
  bool locateOnce(const char *name, bool &again);
  bool decide(int seen, const char *name, bool &again);
  bool locateThroughLink(const char *name, bool &again);
};

}  // namespace safefile
