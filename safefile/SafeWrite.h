// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "OutputTarget.h"

#include <cstdio>
#include <functional>

namespace safefile {

enum class WriteResult {
  Written,      // the whole content reached the file
  OpenFailed,   // the file could not be opened for writing, or a new file not created beside it
  WriteFailed,  // creating worked, but writing, flushing or closing did not
};

// Writes to a located target: `content` puts all of it into the stream it is
// given and returns false when it could not.
//
// A regular file (or a name that does not exist yet) is written to an unnamed
// file in the target's directory, which is given a short temporary name and
// renamed over the target only when every byte has been written and synced
// (the rename itself reaches the disk with the directory's own write-back:
// after a crash of the machine the target holds the old content or the new,
// whole). So a failed run, a signal or a file-size limit never leaves a
// half-written file or a temporary one, and an existing target is untouched
// unless the whole new content is in place.
//
// The replacement never widens access: a target the user could not open for
// writing is refused (OpenFailed), as a plain open would refuse it; the new
// file keeps the old one's owner, group and permission bits, but never its
// set-user-id, set-group-id or sticky bits; a target whose owner or group the
// user could not give the new file is refused too, rather than written in
// place, where an interruption could leave it half-written. An existing
// target's access control list is kept exactly, named entries and mask
// included; a target whose list cannot be given to the new file is refused
// (OpenFailed) rather than replaced with wider or narrower access. Targets
// that are not regular files (a terminal, a pipe, /dev/full) are written
// directly.
//
// The bytes written so far go to a progress line (Progress.h), erased when
// the call returns; none is drawn for a target that is a terminal.
WriteResult writeFileSafely(OutputTarget &target, const std::function<bool(FILE *)> &content);
// The same for a name not located yet.
WriteResult writeFileSafely(const char *path, const std::function<bool(FILE *)> &content,
                            TargetRule rule = TargetRule::Anything);

}  // namespace safefile
