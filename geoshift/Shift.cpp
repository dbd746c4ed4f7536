// SPDX-License-Identifier: BSD-3-Clause
#include "Shift.h"

#include "ModelMove.h"

#include <ModelInput.h>

#include <Inventor/nodes/SoSeparator.h>

using ivcommon::GuardedModelRead;
using ivcommon::IncludedFilesInOutput;
using ivcommon::ModelInput;

namespace {

// Moves the model read by the options' matrix, centred when asked.
Outcome moveModel(SoSeparator *root, const Options &options, FILE *said) {
  fprintf(said, "Applying transformations...\n");
  if (options.printMatrix) {
    fprintf(said, "Transformation Matrix:\n");
    options.matrix.print(said);
    fprintf(said, "\n");
  }
  ModelMove move(root, options.matrix);
  Outcome moved = move.apply();
  // Centring builds on the finished move; when apply fails, its outcome is returned as it is and
  // centre is not called.
  if (moved == Outcome::Done && options.centre) {
    fprintf(said, "Centering Object...\n");
    moved = move.centre();
  }
  return moved;
}

}  // namespace

Ending shiftModel(const Options &options, const safefile::KeptStandardOutput &kept, ivcommon::ReadGuard guard, FILE *said) {
  ModelInput infile;
  if (!infile.openFile(options.input, FALSE)) return {Outcome::InputUnopenable};
  fprintf(said, "Reading %s...\n", options.input);
  const GuardedModelRead read = ivcommon::readModelGuarded(infile, guard);
  if (read.result != GuardedModelRead::Result::Read) return ivcommon::endingOfRead<Outcome>(read);

  // A move that does not end in Done skips the save, so its outcome becomes the ending and no
  // output is written.
  Ending ending{moveModel(read.model.root, options, said)};
  if (ending.outcome == Outcome::Done) {
    fprintf(said, "Saving result as %s...\n", options.output);
    // The save's ending replaces that of the move. Named fits the survey, which leaves the
    // contents of a File node unedited because only its name is written back.
    ending = ivcommon::endingOfSave<Outcome>(
        ivcommon::saveModel(read.model, options.output, kept, options.binary, IncludedFilesInOutput::Named));
  }
  // This has to follow the save, which still uses the model, and is reached after a failed move
  // too.
  if (guard == ivcommon::ReadGuard::None) read.model.root->unref();
  return ending;
}
