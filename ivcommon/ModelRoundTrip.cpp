// SPDX-License-Identifier: BSD-3-Clause
#include "ModelRoundTrip.h"

#include "FileReferences.h"
#include "IncludedFiles.h"
#include "NumberText.h"
#include "SceneOutput.h"

#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <vector>

namespace ivcommon {

GuardedModelRead readModelGuarded(ModelInput &input, ReadGuard guard) {
  GuardedModelRead read;
  if (guard == ReadGuard::Child) read.guard = guardedrun::continueInGuardedChild();
  if (!read.guard.inChild()) {
    read.result = GuardedModelRead::Result::Guarded;
    return read;
  }
  read.model = readModel(input);
  input.closeFile();
  if (guard == ReadGuard::Child) guardedrun::guardedReadFinished();
  if (!read.model.reference.empty()) read.result = GuardedModelRead::Result::ReferenceUnreadable;
  // A graph that contains itself, or nests too deep, is refused before
  // anything walks it.
  else if (!read.model.refused.empty())
    read.result = GuardedModelRead::Result::Refused;
  else if (!read.model.root)
    read.result = GuardedModelRead::Result::NotAModel;
  else
    read.result = GuardedModelRead::Result::Read;
  return read;
}

ModelSave saveModel(const ModelRead &model, const char *outputPath, const safefile::KeptStandardOutput &kept, SbBool binary,
                    IncludedFilesInOutput included) {
  ModelSave save;
  safefile::OutputTarget target;
  if (!target.locate(outputPath, safefile::TargetRule::Anything, kept)) {
    save.result = ModelSave::Result::TargetNotFound;
    return save;
  }
  std::vector<FileReference> named = fileReferencesOf(model.root, model.directory, model.found);
  named.insert(named.end(), model.filesRead.begin(), model.filesRead.end());
  if (const FileReference *read = referenceReplacedBy(target, named)) {
    save.result = ModelSave::Result::TargetReadByModel;
    save.readPath = read->path;
    return save;
  }
  // Renamed before inlining, while each name is still known to come from
  // the file it was read from.
  rebaseFileReferences(model.root, model.directory, model.found, target.directory());
  if (included == IncludedFilesInOutput::Inlined) inlineIncludedFiles(model.root);

  // Written beside the target and renamed over it only when complete, so a
  // failed write never damages an existing file, the input included.
  NumberTextOutput output;
  SoWriteAction writer(&output);
  switch (writeSceneSafely(writer, model.root, target, binary)) {
    case safefile::WriteResult::Written:
      break;
    case safefile::WriteResult::OpenFailed:
      save.result = ModelSave::Result::OpenFailed;
      break;
    case safefile::WriteResult::WriteFailed:
      save.result = ModelSave::Result::WriteFailed;
      break;
  }
  return save;
}

}  // namespace ivcommon
