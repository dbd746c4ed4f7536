// graytint: reads an Inventor model, turns each grayscale colour of its
// base-colour and material nodes into a shade or tint of orange, and writes
// the model to a second file.

#include "GuardedRun.h"
#include "IvColorizeGrayscalesAction.h"
#include "SceneOutput.h"

#include <Inventor/SbColor.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/nodekits/SoNodeKit.h>
#include <Inventor/nodes/SoSeparator.h>

#include <cstdio>
#include <cstdlib>

void printUsage() {
  printf("USAGE: graytint inventor_file output_name\n");
}

// A damaged file can make the library crash or loop while reading; the run
// then ends as for any other file that does not read.
static int reportReadFailure(void *inputName) {
  printf("Couldn't read a valid inventor object from file '%s'\n", static_cast<const char *>(inputName));
  return 3;
}

int main(int argc, char **argv) {
  SoDB::init();
  // Models may hold node kits; without this they would not be read.
  SoNodeKit::init();

  SbColor newColor;
  SoInput loader;
  SoWriteAction writer;
  IvColorizeGrayscalesAction traversingAction;
  float hsv[3];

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
  continueInGuardedChild(argv[1], reportReadFailure, argv[1]);
  SoSeparator *root = SoDB::readAll(&loader);
  loader.closeFile();
  if (!root) {
    printf("Couldn't read a valid inventor object from file '%s'\n", argv[1]);
    return 3;
  }
  root->ref();

  traversingAction.applyHSVColor(root, hsv[0], hsv[1], hsv[2]);

  // Written beside the target and renamed over it only when complete, so a
  // failed write never damages an existing file, the input included.
  if (writeSceneSafely(writer, root, argv[2], FALSE) != SceneWriteResult::Written) {
    printf("Couldn't write result to '%s'\n", argv[2]);
    return 4;
  }
  return 0;
}
