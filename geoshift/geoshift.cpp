// SPDX-License-Identifier: BSD-3-Clause
// geoshift: reads an Inventor model, rotates, scales, translates and
// optionally centres its geometry, and writes the result to another file.
//
// The recipe of main: initialise the database, read the options into one
// composed matrix, read the scene, survey it, plan its movement from the
// survey, move the whole model by the matrix in world space (a second time,
// by a pure translation, for centring), write the scene. How a model built of
// parts is moved is in Survey.h, Plan.h and SceneEdit.h.

#include <Inventor/SbBox.h>
#include <Inventor/SbLinear.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <FileReferences.h>
#include <GuardedRun.h>
#include <ModelInput.h>
#include <NumberText.h>
#include <Progress.h>
#include <SceneOutput.h>

#include "WorldBox.h"
#include "Plan.h"
#include "SceneEdit.h"
#include "Survey.h"
#include "VertexMaths.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

const char *ERROR_ROTATION = "Invalid rotation angle";
const char *ERROR_SCALING = "Invalid scaling value";
const char *ERROR_TRANSLATION = "Invalid translation value";
const char *ERROR_READ = "Can't read input inventor file. Probably it is not an valid Inventor file.";

void printUsage()
{
  printf("USAGE:\ngeoshift [OPTIONS] input_file -o output_name\n");
  printf("OPTIONS:\t\n");
  printf("\t-c\tCenters object\n");
  printf("\t-r rotX rotY rotZ\tRotates object by (rotX,rotY,rotZ) degrees\n");
  printf("\t-s scaleX scaleY scaleZ\tScales object by (scaleX,scaleY,scaleZ) units\n");
  printf("\t-t transX transY transZ\tMoves object by (transX,transY,transZ) units\n");
  printf("\t-m\tPrints transformation matrix that will be applied to the object\n");
  printf("\t-b\tSaves object in Inventor's binary file format, instead of ASCII.\n");
}

[[noreturn]] void exitError(const char *errmsg)
{
  printf("ERROR: %s.\n", errmsg);
  printUsage();
  exit(-1);
}

// Says how the guarded part of the run ended when it did not end by itself.
// A damaged file can make the library crash or loop while reading; the run
// then ends as for any other file that does not read.
static int reportGuardedEnd(GuardedEnd end, int signal, void *)
{
  switch (end) {
  case GuardedEnd::ReadFailed:
    exitError(ERROR_READ);
  case GuardedEnd::ReadStalled:
    exitError("Can't read input inventor file: the read made no progress");
  case GuardedEnd::WriteFailed:
    exitError("Can't write output inventor file");
  case GuardedEnd::Stopped:
    printf("ERROR: Stopped by %s.\n", signalName(signal).c_str());
    break;
  }
  return 255;
}

// An option with values needs three more arguments, whatever they look like.
static void checkValueCount(int currparam, int argc, const char *errmsg)
{
  if (currparam + 3 >= argc) exitError(errmsg);
}

// Moves onto the next argument and reads it as a number. A value that converts
// nothing, or that is no finite single-precision number (nan, inf, 1e40), is
// rejected: it would turn the whole matrix, and with it the model, into NaNs.
static float readValue(char **argv, int &currparam, const char *errmsg)
{
  ++currparam;
  char *lastdigit = nullptr;
  const float value = static_cast<float>(strtod(argv[currparam], &lastdigit));
  if (value == 0.0f && lastdigit == argv[currparam]) exitError(errmsg);
  if (!std::isfinite(value)) exitError(errmsg);
  return value;
}

// Degrees to radians with 2*pi as a float, the product and quotient taken in
// extended precision and rounded once.
static float degreesToRadians(float degrees)
{
  return static_cast<float>(static_cast<long double>(degrees) * static_cast<long double>(6.2831855f) /
                            360.0L);
}

// Finite values can still compose a matrix that is not (-s 1e30 1 1 twice);
// its model would be written full of inf and nan and could not be read back.
static void checkFinite(const SbMatrix &result, const char *errmsg)
{
  if (!isFinite(result)) exitError(errmsg);
}

// Adds the turn about one axis; a zero angle adds nothing.
static void addRotation(SbMatrix &result, const SbVec3f &axis, float degrees)
{
  if (degrees == 0.0f) return;
  SbRotation rotation;
  rotation.setValue(axis, degreesToRadians(degrees));
  SbMatrix m;
  m.setRotate(rotation);
  result.multLeft(m);
}

// A value the matrix carries past the largest float (huge coordinates times a
// large factor) is blamed on what can enlarge: a factor that stretches some
// axis, else the translation, else the rotation (which can still lift one
// component of a long vector past the limit).
static const char *overflowError(const SbMatrix &matrix)
{
  for (int r = 0; r < 3; ++r) {
    const SbVec3f axis(matrix[r][0], matrix[r][1], matrix[r][2]);
    if (axis.length() > 1.0f + 1e-6f) return ERROR_SCALING;
  }
  if (SbVec3f(matrix[3][0], matrix[3][1], matrix[3][2]) != SbVec3f(0, 0, 0)) return ERROR_TRANSLATION;
  return ERROR_ROTATION;
}

// The translation that moves the centre of the box to the origin, each
// component formed in extended precision and rounded once.
static SbVec3f centringOffset(const SbBox3f &bbox)
{
  const SbVec3f &min = bbox.getMin();
  const SbVec3f &max = bbox.getMax();
  SbVec3f c;
  for (int i = 0; i < 3; ++i)
    c[i] = static_cast<float>(-(static_cast<long double>(min[i]) + max[i]) / 2.0L);
  return c;
}

int main(int argc, char **argv)
{
  SoDB::init();
  // Models may hold node kits, draggers and the nodes that keep them in
  // shape (AntiSquish, SurroundScale); without these they would not be read.
  SoInteraction::init();
  showProgressOnTerminal(progressDelayFrom(std::getenv("VELMORA_PROGRESS_DELAY_MS")));

  SbBool saveAsBinary = FALSE;
  bool centerObject = false;
  bool printTransformationMatrix = false;
  int currparam = 1;
  float valx, valy, valz;
  SbMatrix m;
  SbMatrix result;
  result.makeIdentity();
  const char *iv_infilename = nullptr;
  const char *iv_outfilename = nullptr;

  while (currparam < argc) {
    const char *arg = argv[currparam];
    if (strcasecmp(arg, "--help") == 0 || strcasecmp(arg, "-h") == 0) {
      printf("geoshift reads an inventor file,applies transformations and saves the result.\n");
      printUsage();
      exit(-1);
    } else if (strcasecmp(arg, "-b") == 0) {
      saveAsBinary = TRUE;
    } else if (strcasecmp(arg, "-m") == 0) {
      printTransformationMatrix = true;
    } else if (strcasecmp(arg, "-r") == 0) {
      checkValueCount(currparam, argc, "Not enough values for rotation (there must be 3)");
      valx = readValue(argv, currparam, ERROR_ROTATION);
      addRotation(result, SbVec3f(1, 0, 0), valx);
      valy = readValue(argv, currparam, ERROR_ROTATION);
      addRotation(result, SbVec3f(0, 1, 0), valy);
      valz = readValue(argv, currparam, ERROR_ROTATION);
      addRotation(result, SbVec3f(0, 0, 1), valz);
      checkFinite(result, ERROR_ROTATION);
    } else if (strcasecmp(arg, "-s") == 0) {
      checkValueCount(currparam, argc, "Not enough values for scaling (there must be 3)");
      valx = readValue(argv, currparam, ERROR_SCALING);
      valy = readValue(argv, currparam, ERROR_SCALING);
      valz = readValue(argv, currparam, ERROR_SCALING);
      m.setScale(SbVec3f(valx, valy, valz));
      result.multLeft(m);
      checkFinite(result, ERROR_SCALING);
    } else if (strcasecmp(arg, "-t") == 0) {
      checkValueCount(currparam, argc, "Not enough values for translation (there must be 3)");
      valx = readValue(argv, currparam, ERROR_TRANSLATION);
      valy = readValue(argv, currparam, ERROR_TRANSLATION);
      valz = readValue(argv, currparam, ERROR_TRANSLATION);
      m.setTranslate(SbVec3f(valx, valy, valz));
      result.multLeft(m);
      checkFinite(result, ERROR_TRANSLATION);
    } else if (strcasecmp(arg, "-c") == 0) {
      centerObject = true;
    } else if (strcasecmp(arg, "-o") == 0) {
      // As the last argument this takes the null that ends argv: no name.
      ++currparam;
      iv_outfilename = argv[currparam];
    } else {
      iv_infilename = arg;
    }
    ++currparam;
  }

  if (!iv_infilename) exitError("Filename of file to transform missing");
  if (!iv_outfilename) exitError("Filename to save result missing");
  // With the model going to standard output, the messages must not end up in it.
  keepStandardOutputForScene(iv_outfilename);

  ModelInput infile;
  if (!infile.openFile(iv_infilename, FALSE)) exitError("Can't open input inventor file");
  printf("Reading %s...\n", iv_infilename);
  continueInGuardedChild(reportGuardedEnd, nullptr);
  const ModelRead model = readModel(infile);
  infile.closeFile();
  guardedReadFinished();
  if (!model.reference.empty())
    exitError(("Can't read '" + model.reference + "', named by the model: " + model.why).c_str());
  // A graph that contains itself, or nests too deep, is refused before
  // anything walks it.
  if (!model.refused.empty()) exitError(("Can't read input inventor file: " + model.refused).c_str());
  if (!model.root) exitError(ERROR_READ);
  SoSeparator *objectRoot = model.root;

  printf("Applying transformations...\n");
  if (printTransformationMatrix) {
    printf("Transformation Matrix:\n");
    result.print(stdout);
    printf("\n");
  }

  const Survey survey = surveyScene(objectRoot);
  const Plan plan = planFor(survey, mirrors(result));
  if (!plan.exact) exitError("Can't move a part that resets the transformation inside a referenced file or a node kit");
  SceneEdit edit(survey, plan);
  if (mirrors(result) && !edit.canMirror())
    exitError("Can't mirror a part inside a referenced file or a node kit with its faces kept facing out");
  if (!edit.apply(result)) exitError(overflowError(result));

  if (centerObject) {
    printf("Centering Object...\n");
    SbBox3f bbox;
    if (!worldBoxOf(objectRoot, bbox)) {
      static const std::string tooMany = "Can't centre a model that draws more than " +
                                         std::to_string(WORLD_BOX_LIMIT) + " parts and shapes at different places";
      exitError(tooMany.c_str());
    }
    // The composed matrix has done its work; the second pass only moves.
    result.setTranslate(centringOffset(bbox));
    if (!edit.apply(result)) exitError(overflowError(result));
  }

  printf("Saving result as %s...\n", iv_outfilename);
  // Where the result goes decides how the files the model names are named
  // in it; a file the model reads is never overwritten by it.
  SceneTarget target;
  if (!target.locate(iv_outfilename)) exitError("Can't open output inventor file");
  std::vector<FileReference> named = fileReferencesOf(objectRoot, iv_infilename);
  named.insert(named.end(), model.filesRead.begin(), model.filesRead.end());
  if (const FileReference *read = referenceReplacedBy(target, named))
    exitError(("Can't write over '" + read->path + "': the model reads it").c_str());
  rebaseFileReferences(objectRoot, iv_infilename, target.directory());

  NumberTextOutput output;
  SoWriteAction writer(&output);
  switch (writeSceneSafely(writer, objectRoot, target, saveAsBinary)) {
  case SceneWriteResult::Written:
    break;
  case SceneWriteResult::OpenFailed:
    exitError("Can't open output inventor file");
  case SceneWriteResult::WriteFailed:
    exitError("Can't write output inventor file");
  }

  printf("Done.\n");
  return 0;
}
