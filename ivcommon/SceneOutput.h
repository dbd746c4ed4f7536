// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "safefile/OutputTarget.h"
#include "safefile/SafeWrite.h"

#include <Inventor/SbBasic.h>

class SoNode;
class SoWriteAction;

namespace ivcommon {

// Writes `root` with `writer` to `path` or a located target, in binary or
// ASCII form, as writeFileSafely (SafeWrite.h) writes any content: an
// existing file is replaced only once the whole scene is in place. A writer
// made on a NumberTextOutput (NumberText.h) writes the numbers of an ASCII
// model quickly, with the same text.
safefile::WriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, const char *path, SbBool binary);
safefile::WriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, safefile::OutputTarget &target,
                                       SbBool binary);

}  // namespace ivcommon
