#pragma once

#include <Inventor/SbBasic.h>

class SoNode;
class SoWriteAction;

enum class SceneWriteResult {
  Written,      // the whole scene reached the file
  OpenFailed,   // the file (or a temporary file beside it) could not be created
  WriteFailed,  // creating worked, but writing, flushing or closing did not
};

// Writes `root` with `writer` to `path`, in binary or ASCII form.
//
// A regular file (or a name that does not exist yet) is written to a
// temporary file in the same directory, which replaces the target only when
// every byte has been written and flushed; the old file keeps its permission
// bits. A symbolic link is followed, so the file it points to is replaced.
// Targets that are not regular files (a terminal, a pipe, /dev/full) are
// written directly. On failure nothing of the new content is left behind and
// an existing target is untouched.
SceneWriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, const char *path,
                                  SbBool binary);
