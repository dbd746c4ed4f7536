// SPDX-License-Identifier: BSD-3-Clause
// graytint: reads an Inventor model, turns each grayscale colour of its
// base-colour and material nodes into a shade or tint of orange, and writes
// the model to a second file.

#include "guardedrun/GuardedRun.h"
#include "IvColorizeGrayscalesAction.h"
#include "ModelInput.h"
#include "ModelRoundTrip.h"
#include "progress/Progress.h"
#include "safefile/OutputTarget.h"

#include <Inventor/SbColor.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace ivcommon;

void printUsage() { printf("USAGE: graytint inventor_file output_name\n"); }

// Every way a run can end.
enum class Outcome {
  Done,
  Usage,
  InputUnopenable,
  ModelUnreadable,
  ReadStalled,
  ReferenceUnreadable,  // a file the model names failed the read
  GraphRefused,         // the graph contains itself or nests too deep
  OutputUnopenable,
  OutputUnwritable,
  OutputReadByModel,
  Stopped,             // by a signal from outside, by which the run then ends
  GuardedChildExited,  // the guarded part of the run has ended and said how
};

using Ending = RunEnding<Outcome>;

// Says how the run ended and returns its status. A run stopped by a signal
// from outside ends by that signal, as it would have without the guard.
static int endWith(const Ending &ending, char **argv) {
  switch (ending.outcome) {
    case Outcome::Done:
      return 0;
    case Outcome::Usage:
      printUsage();
      return 1;
    case Outcome::InputUnopenable:
      printf("Couldn't open '%s'\n", argv[1]);
      return 2;
    case Outcome::ModelUnreadable:
      printf("Couldn't read a valid inventor object from file '%s'\n", argv[1]);
      return 3;
    case Outcome::ReadStalled:
      printf("Couldn't read '%s': the read made no progress\n", argv[1]);
      return 3;
    case Outcome::ReferenceUnreadable:
      printf("Couldn't read '%s', named by '%s': %s\n", ending.name.c_str(), argv[1], ending.why.c_str());
      return 3;
    case Outcome::GraphRefused:
      printf("Couldn't read '%s': %s\n", argv[1], ending.name.c_str());
      return 3;
    case Outcome::OutputUnopenable:
    case Outcome::OutputUnwritable:
      printf("Couldn't write result to '%s'\n", argv[2]);
      return 4;
    case Outcome::OutputReadByModel:
      printf("Couldn't write result to '%s': the model reads '%s'\n", argv[2], ending.name.c_str());
      return 4;
    case Outcome::Stopped:
      printf("Stopped by %s\n", guardedrun::signalName(ending.number).c_str());
      guardedrun::endGuardedRunBySignal(ending.number);
    case Outcome::GuardedChildExited:
      break;
  }
  return ending.number;
}

int main(int argc, char **argv) {
  SoDB::init();
  // Models may hold node kits, draggers and the nodes that keep them in
  // shape (AntiSquish, SurroundScale); without these they would not be read.
  SoInteraction::init();
  progress::showProgressOnTerminal(progress::progressDelayFrom(std::getenv("VELMORA_PROGRESS_DELAY_MS")));

  SbColor newColor;
  ModelInput loader;
  IvColorizeGrayscalesAction traversingAction;
  float hsv[3];

  // With the result going to standard output, the HSV line and any error
  // must not end up in the model.
  const safefile::KeptStandardOutput kept = argc == 3 ? safefile::keepStandardOutputFor(argv[2]) : safefile::KeptStandardOutput();

  newColor.setValue(1.0f, 0.5f, 0.0f);
  newColor.getHSVValue(hsv);
  printf("HSV = %f,%f,%f\n", double(hsv[0]), double(hsv[1]), double(hsv[2]));

  if (argc != 3) return endWith({Outcome::Usage}, argv);

  if (!loader.openFile(argv[1], FALSE)) return endWith({Outcome::InputUnopenable}, argv);
  const GuardedModelRead read = readModelGuarded(loader);
  if (read.result != GuardedModelRead::Result::Read) return endWith(endingOfRead<Outcome>(read), argv);

  traversingAction.applyHSVColor(read.model.root, hsv[0], hsv[1], hsv[2]);

  // Colours recoloured inside included files are written with the model.
  const ModelSave save = saveModel(read.model, argv[2], kept, FALSE, IncludedFilesInOutput::Inlined);
  const Ending ending = endingOfSave<Outcome>(save);
  // A model without colour nodes is copied as it is: said on standard error,
  // so that a wrong input file is noticed while output and status stay.
  if (ending.outcome == Outcome::Done && traversingAction.colourNodesReached() == 0)
    fprintf(stderr, "graytint: warning: no base-colour or material node in '%s'; '%s' is written unchanged\n", argv[1],
            argv[2]);
  return endWith(ending, argv);
}
