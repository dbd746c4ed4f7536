// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The steps that decide on an open descriptor rather than on a name, shared
// by finding an output target and replacing it.

#include "OutputTarget.h"

#include <string>
#include <sys/stat.h>

namespace safefile {

bool sameFile(const struct stat &a, const struct stat &b);
// True when `named` is the very file, pipe or terminal our standard output
// goes to (as with /dev/stdout).
bool isStandardOutput(const struct stat &named);
// The path the kernel reached through an open descriptor.
bool pathOfDescriptor(int fd, std::string &path);
// Opens `name` as the kernel follows it, as a path only (see the source).
int openWithoutEffect(const char *name, TargetRule rule, int flags = 0);
// Opens a directory so that files can be created in it and renamed there.
int openDirectory(const std::string &directory, TargetRule rule);
// True when `base` in `dir` is the very file `file` describes (with none,
// when nothing has that name).
bool holds(int dir, const std::string &base, const struct stat *file);
// Opens for writing the very file that `seen` stands for and `checked`
// describes; fails with ESTALE when it is another file by now.
int openForWriting(int seen, const struct stat &checked, const char *name);

}  // namespace safefile
