// SPDX-License-Identifier: BSD-3-Clause
// geoshift: reads an Inventor model, rotates, scales, translates and
// optionally centres its geometry, and writes the result to another file.
//
// The recipe of main: initialise the database, read the options into one
// composed matrix, then shift the model (Shift.h: read the scene, move the
// whole model by the matrix in world space, a second time by a pure
// translation for centring, write the scene), and say how the run ended
// (endWith, the one table of messages and statuses). How a model built of
// parts is moved is in ModelMove.h, and through it Survey.h, Plan.h and
// SceneEdit.h.

#include <Inventor/SoDB.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <guardedrun/GuardedRun.h>
#include <progress/Progress.h>
#include <safefile/OutputTarget.h>

#include "Options.h"
#include "Outcome.h"
#include "Shift.h"
#include "WorldBox.h"

#include <cstdio>
#include <cstdlib>
#include <string>

void printUsage() {
  printf("USAGE:\ngeoshift [OPTIONS] input_file -o output_name\n");
  printf("OPTIONS:\t\n");
  printf("\t-c\tCenters object\n");
  printf("\t-r rotX rotY rotZ\tRotates object by (rotX,rotY,rotZ) degrees\n");
  printf("\t-s scaleX scaleY scaleZ\tScales object by (scaleX,scaleY,scaleZ) units\n");
  printf("\t-t transX transY transZ\tMoves object by (transX,transY,transZ) units\n");
  printf("\t-m\tPrints transformation matrix that will be applied to the object\n");
  printf("\t-b\tSaves object in Inventor's binary file format, instead of ASCII.\n");
}

// Every failure is said the same way: the message, then the usage.
static int failWith(const std::string &message) {
  printf("ERROR: %s.\n", message.c_str());
  printUsage();
  return -1;
}

// Says how the run ended and returns its status. A run stopped by a signal
// from outside ends by that signal, as it would have without the guard.
static int endWith(const Ending &ending) {
  switch (ending.outcome) {
    case Outcome::Done:
      printf("Done.\n");
      return 0;
    case Outcome::Help:
      printf("geoshift reads an inventor file,applies transformations and saves the result.\n");
      printUsage();
      return -1;
    case Outcome::RotationValuesMissing:
      return failWith("Not enough values for rotation (there must be 3)");
    case Outcome::ScalingValuesMissing:
      return failWith("Not enough values for scaling (there must be 3)");
    case Outcome::TranslationValuesMissing:
      return failWith("Not enough values for translation (there must be 3)");
    case Outcome::InvalidRotation:
      return failWith("Invalid rotation angle");
    case Outcome::InvalidScaling:
      return failWith("Invalid scaling value");
    case Outcome::InvalidTranslation:
      return failWith("Invalid translation value");
    case Outcome::InputNameMissing:
      return failWith("Filename of file to transform missing");
    case Outcome::OutputNameMissing:
      return failWith("Filename to save result missing");
    case Outcome::InputUnopenable:
      return failWith("Can't open input inventor file");
    case Outcome::ModelUnreadable:
      return failWith("Can't read input inventor file. Probably it is not an valid Inventor file.");
    case Outcome::ReadStalled:
      return failWith("Can't read input inventor file: the read made no progress");
    case Outcome::ReferenceUnreadable:
      return failWith("Can't read '" + ending.name + "', named by the model: " + ending.why);
    case Outcome::GraphRefused:
      return failWith("Can't read input inventor file: " + ending.name);
    case Outcome::ResetInsidePart:
      return failWith("Can't move a part that resets the transformation inside a referenced file or a node kit");
    case Outcome::MirrorInsidePart:
      return failWith("Can't mirror a part inside a referenced file or a node kit with its faces kept facing out");
    case Outcome::MirrorClockwisePart:
      return failWith(
          "Can't mirror a shared or moving clockwise part that makes its normals with its faces kept "
          "facing out");
    case Outcome::TooManyToCentre:
      return failWith("Can't centre a model that draws more than " + std::to_string(WORLD_BOX_LIMIT) +
                      " parts and shapes at different places");
    case Outcome::OutputUnopenable:
      return failWith("Can't open output inventor file");
    case Outcome::OutputUnwritable:
      return failWith("Can't write output inventor file");
    case Outcome::OutputReadByModel:
      return failWith("Can't write over '" + ending.name + "': the model reads it");
    case Outcome::Stopped:
      printf("ERROR: Stopped by %s.\n", guardedrun::signalName(ending.number).c_str());
      guardedrun::endGuardedRunBySignal(ending.number);
    case Outcome::GuardedChildExited:
      break;
  }
  return ending.number;
}

// The command line takes any word it does not know as the input name, the
// last one winning; a typo would pass unseen. What was taken and what was
// dropped is said on standard error, which leaves standard output and the
// status as they are.
static void sayInputNameChoice(const Options &options) {
  for (const char *name : options.inputNames)
    if (looksLikeOption(name))
      fprintf(stderr, "geoshift: warning: '%s' is no option; it is taken as an input file name\n", name);
  if (options.inputNames.size() < 2) return;
  std::string dropped;
  for (size_t i = 0; i + 1 < options.inputNames.size(); ++i)
    dropped += std::string(i ? ", '" : "'") + options.inputNames[i] + "'";
  fprintf(stderr, "geoshift: warning: more than one input file name: %s dropped, '%s' taken\n", dropped.c_str(),
          options.inputNames.back());
}

int main(int argc, char **argv) {
  SoDB::init();
  // Models may hold node kits, draggers and the nodes that keep them in
  // shape (AntiSquish, SurroundScale); without these they would not be read.
  SoInteraction::init();
  progress::showProgressOnTerminal(progress::progressDelayFrom(std::getenv("VELMORA_PROGRESS_DELAY_MS")));

  const ParsedOptions parsed = parseOptions(argc, argv);
  sayInputNameChoice(parsed.options);
  if (parsed.refused) return endWith({*parsed.refused});
  const Options &options = parsed.options;
  // With the model going to standard output, the messages must not end up in it.
  const safefile::KeptStandardOutput kept = safefile::keepStandardOutputFor(options.output);

  return endWith(shiftModel(options, kept, ivcommon::ReadGuard::Child, stdout));
}
