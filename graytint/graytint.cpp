// SPDX-License-Identifier: BSD-3-Clause
// graytint: reads an Inventor model, turns each grayscale colour of its
// base-colour and material nodes into a shade or tint of orange, and writes
// the model to a second file.

#include "FileReferences.h"
#include "GuardedRun.h"
#include "IncludedFiles.h"
#include "IvColorizeGrayscalesAction.h"
#include "ModelInput.h"
#include "NumberText.h"
#include "Progress.h"
#include "SceneOutput.h"

#include <Inventor/SbColor.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <cstdio>
#include <cstdlib>

void printUsage() {
  printf("USAGE: graytint inventor_file output_name\n");
}

// Says how the guarded part of the run ended when it did not end by itself.
// A damaged file can make the library crash or loop while reading; the run
// then ends as for any other file that does not read.
static int reportGuardedEnd(GuardedEnd end, int signal, void *names) {
  char **argv = static_cast<char **>(names);
  switch (end) {
  case GuardedEnd::ReadFailed:
    printf("Couldn't read a valid inventor object from file '%s'\n", argv[1]);
    return 3;
  case GuardedEnd::ReadStalled:
    printf("Couldn't read '%s': the read made no progress\n", argv[1]);
    return 3;
  case GuardedEnd::WriteFailed:
    printf("Couldn't write result to '%s'\n", argv[2]);
    return 4;
  case GuardedEnd::Stopped:
    printf("Stopped by %s\n", signalName(signal).c_str());
    break;
  }
  return 4;
}

int main(int argc, char **argv) {
  SoDB::init();
  // Models may hold node kits, draggers and the nodes that keep them in
  // shape (AntiSquish, SurroundScale); without these they would not be read.
  SoInteraction::init();
  showProgressOnTerminal(progressDelayFrom(std::getenv("VELMORA_PROGRESS_DELAY_MS")));

  SbColor newColor;
  ModelInput loader;
  NumberTextOutput output;
  SoWriteAction writer(&output);
  IvColorizeGrayscalesAction traversingAction;
  float hsv[3];

  // With the result going to standard output, the HSV line and any error
  // must not end up in the model.
  if (argc == 3) keepStandardOutputForScene(argv[2]);

  newColor.setValue(1.0f, 0.5f, 0.0f);
  newColor.getHSVValue(hsv);
  printf("HSV = %f,%f,%f\n", double(hsv[0]), double(hsv[1]), double(hsv[2]));

  if (argc != 3) {
    printUsage();
    return 1;
  }

  if (!loader.openFile(argv[1], FALSE)) {
    printf("Couldn't open '%s'\n", argv[1]);
    return 2;
  }
  continueInGuardedChild(reportGuardedEnd, argv);
  const ModelRead model = readModel(loader);
  loader.closeFile();
  guardedReadFinished();
  if (!model.reference.empty()) {
    printf("Couldn't read '%s', named by '%s': %s\n", model.reference.c_str(), argv[1], model.why.c_str());
    return 3;
  }
  // A graph that contains itself, or nests too deep, is refused before
  // anything walks it.
  if (!model.refused.empty()) {
    printf("Couldn't read '%s': %s\n", argv[1], model.refused.c_str());
    return 3;
  }
  if (!model.root) {
    printf("Couldn't read a valid inventor object from file '%s'\n", argv[1]);
    return 3;
  }
  SoSeparator *root = model.root;

  traversingAction.applyHSVColor(root, hsv[0], hsv[1], hsv[2]);

  // Where the result goes decides how the files the model names are named
  // in it; a file the model reads is never overwritten by it.
  SceneTarget target;
  if (!target.locate(argv[2])) {
    printf("Couldn't write result to '%s'\n", argv[2]);
    return 4;
  }
  std::vector<FileReference> named = fileReferencesOf(root, argv[1]);
  named.insert(named.end(), model.filesRead.begin(), model.filesRead.end());
  if (const FileReference *read = referenceReplacedBy(target, named)) {
    printf("Couldn't write result to '%s': the model reads '%s'\n", argv[2], read->path.c_str());
    return 4;
  }
  // Renamed before inlining, while each name is still known to come from
  // the file it was read from.
  rebaseFileReferences(root, argv[1], target.directory());
  // Colours recoloured inside included files are written with the model.
  inlineIncludedFiles(root);

  // Written beside the target and renamed over it only when complete, so a
  // failed write never damages an existing file, the input included.
  if (writeSceneSafely(writer, root, target, FALSE) != SceneWriteResult::Written) {
    printf("Couldn't write result to '%s'\n", argv[2]);
    return 4;
  }
  return 0;
}
