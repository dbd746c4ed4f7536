// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "guardedrun/GuardedRun.h"
#include "ModelInput.h"
#include <safefile/OutputTarget.h>

#include <Inventor/SbBasic.h>

#include <string>

// The two ends of what both Inventor tools do: read a model under the guard
// (GuardedRun.h), and write the edited model to another file. Each tool says
// what became of either end in its own words and with its own statuses: its
// Outcome enumeration names the ends that endingOfRead and endingOfSave give
// (Done, ModelUnreadable, ReadStalled, ReferenceUnreadable, GraphRefused,
// OutputUnopenable, OutputUnwritable, OutputReadByModel, Stopped,
// GuardedChildExited) beside its own, and its main turns a RunEnding into a
// message and a status from one table.

namespace ivcommon {

// What became of reading the model.
struct GuardedModelRead {
  enum class Result {
    Read,                 // the model is in model.root; this is the guarded child
    Guarded,              // this is the parent, once the child has ended: `guard` says how
    ReferenceUnreadable,  // a file the model names failed the read: model.reference, model.why
    Refused,              // the graph contains itself or nests too deep: model.refused
    NotAModel,            // nothing could be read
  };
  Result result = Result::NotAModel;
  guardedrun::GuardedPart guard;
  ModelRead model;
};

// Whether the read runs in a guarded child (what the programs do) or in the
// calling process itself (what their steps do under test, where the guard's
// own runs show it).
enum class ReadGuard { Child, None };

// Splits the run at the guard (ReadGuard::Child) and reads the whole model
// from `input`, opened on the model's file, in the child; the input is closed
// once read. A model that does not read, or that is refused before anything
// walks it, comes back without a root to work on.
GuardedModelRead readModelGuarded(ModelInput &input, ReadGuard guard = ReadGuard::Child);

// Whether the files a model includes are written into it or stay named.
enum class IncludedFilesInOutput { Named, Inlined };

// What became of writing the model.
struct ModelSave {
  enum class Result {
    Written,
    TargetNotFound,     // the output's name leads nowhere a file can be written
    TargetReadByModel,  // writing would replace `readPath`, which the model reads
    OpenFailed,         // the output could not be opened or created
    WriteFailed,        // it was opened, but writing it did not complete
  };
  Result result = Result::Written;
  std::string readPath;
};

// Writes `model` safely to `outputPath`, which is standard output as `kept`
// when it names that. Where the result goes decides how the files the model
// names are named in it (nameFromOutput), and a file the model reads is never
// overwritten by it.
ModelSave saveModel(const ModelRead &model, const char *outputPath, const safefile::KeptStandardOutput &kept, SbBool binary,
                    IncludedFilesInOutput included);

// How a run ends: the tool's outcome, and what its message names.
template <typename Outcome>
struct RunEnding {
  Outcome outcome;
  std::string name = {};  // the file, or what is wrong with the graph
  std::string why = {};
  int number = 0;  // the guarded child's exit status, or the signal that stopped the run
};

// The end of a run whose read gave no model to work on (Outcome::Done when it
// did). A damaged file that makes the library crash or loop while reading
// ends the run as any other file that does not read; a fault after reading
// is one while working on the model or writing it; a run stopped from
// outside is to end by that signal once it has been said.
template <typename Outcome>
RunEnding<Outcome> endingOfRead(const GuardedModelRead &read) {
  switch (read.result) {
    case GuardedModelRead::Result::Read:
      return {Outcome::Done};
    case GuardedModelRead::Result::ReferenceUnreadable:
      return {Outcome::ReferenceUnreadable, read.model.reference, read.model.why};
    case GuardedModelRead::Result::Refused:
      return {Outcome::GraphRefused, read.model.refused};
    case GuardedModelRead::Result::NotAModel:
      return {Outcome::ModelUnreadable};
    case GuardedModelRead::Result::Guarded:
      break;
  }
  if (read.guard.role == guardedrun::GuardedPart::Role::ChildExited)
    return {Outcome::GuardedChildExited, {}, {}, read.guard.status};
  switch (read.guard.end) {
    case guardedrun::GuardedEnd::ReadFailed:
      break;
    case guardedrun::GuardedEnd::ReadStalled:
      return {Outcome::ReadStalled};
    case guardedrun::GuardedEnd::WriteFailed:
      return {Outcome::OutputUnwritable};
    case guardedrun::GuardedEnd::Stopped:
      return {Outcome::Stopped, {}, {}, read.guard.signal};
  }
  return {Outcome::ModelUnreadable};
}

// The end of a run once the model has been written, or has not.
template <typename Outcome>
RunEnding<Outcome> endingOfSave(const ModelSave &save) {
  switch (save.result) {
    case ModelSave::Result::Written:
      break;
    case ModelSave::Result::TargetNotFound:
    case ModelSave::Result::OpenFailed:
      return {Outcome::OutputUnopenable};
    case ModelSave::Result::WriteFailed:
      return {Outcome::OutputUnwritable};
    case ModelSave::Result::TargetReadByModel:
      return {Outcome::OutputReadByModel, save.readPath};
  }
  return {Outcome::Done};
}

}  // namespace ivcommon
