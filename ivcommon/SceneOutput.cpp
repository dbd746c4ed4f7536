// SPDX-License-Identifier: BSD-3-Clause
#include "SceneOutput.h"

#include <Inventor/SoOutput.h>
#include <Inventor/actions/SoWriteAction.h>

namespace ivcommon {

namespace {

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

}  // namespace

safefile::WriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, safefile::OutputTarget &target,
                                       SbBool binary) {
  return safefile::writeFileSafely(target, [&](FILE *fp) { return writeToStream(writer, root, fp, binary); });
}

safefile::WriteResult writeSceneSafely(SoWriteAction &writer, SoNode *root, const char *path, SbBool binary) {
  safefile::OutputTarget target;
  if (!target.locate(path)) return safefile::WriteResult::OpenFailed;
  return writeSceneSafely(writer, root, target, binary);
}

}  // namespace ivcommon
