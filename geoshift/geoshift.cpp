// geoshift: reads an Inventor model, rotates, scales, translates and
// optionally centres its geometry, and writes the result to another file.
//
// The recipe of main: initialise the database, read the options into one
// composed matrix, read the scene, move every vertex list by the matrix with
// one callback pass (a second one, with a pure translation, for centring),
// write the scene.

#include <Inventor/SbBox.h>
#include <Inventor/SbLinear.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/nodekits/SoNodeKit.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCoordinate4.h>
#include <Inventor/nodes/SoLOD.h>
#include <Inventor/nodes/SoLevelOfDetail.h>
#include <Inventor/nodes/SoNormal.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoVertexProperty.h>
#include <Inventor/nodes/SoVertexShape.h>

#include <GuardedRun.h>
#include <SceneOutput.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <type_traits>
#include <unordered_set>

const char *ERROR_ROTATION = "Invalid rotation angle";
const char *ERROR_SCALING = "Invalid scaling value";
const char *ERROR_TRANSLATION = "Invalid translation value";
const char *ERROR_READ = "Can't read input inventor file. Probably it is not an valid Inventor file.";

// What the callbacks of one pass share. A vertex list can be reached more
// than once (a node used under several parents, a vertex property shared by
// shapes); remembering the lists already moved keeps every vertex moved
// exactly once per pass.
struct TransformPass {
  const SbMatrix *matrix;                      // read at each call: centring replaces it
  std::unordered_set<const SoField *> moved;   // cleared before every pass
};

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
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k)
      if (!std::isfinite(result[r][k])) exitError(errmsg);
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

// Normals are directions: they follow the inverse transpose of the 3x3 part,
// never the translation. The cofactor matrix is that inverse transpose times
// the determinant; it still exists when a scale factor is 0 (a flattened model
// keeps the normals across the flat direction). Its sign is corrected for
// mirroring matrices so that outward normals stay outward. Kept in double so
// that large factors do not overflow before renormalising.
struct NormalMatrix {
  double c[3][3];
};

static NormalMatrix normalMatrixOf(const SbMatrix &matrix)
{
  double a[3][3];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) a[r][k] = matrix[r][k];

  NormalMatrix n;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      const int r1 = (r + 1) % 3, r2 = (r + 2) % 3;
      const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
      // Cyclic indices give the signed minor directly.
      n.c[r][k] = a[r1][k1] * a[r2][k2] - a[r1][k2] * a[r2][k1];
    }
  }
  const double det = a[0][0] * n.c[0][0] + a[0][1] * n.c[0][1] + a[0][2] * n.c[0][2];
  if (det < 0.0)
    for (auto &row : n.c)
      for (double &v : row) v = -v;
  return n;
}

// Marks a list as moved in this pass; false when it already was.
static bool firstVisit(TransformPass &pass, const SoField &field)
{
  return pass.moved.insert(&field).second;
}

// Points go through the whole matrix: coordinates as (x, y, z, 1) rows,
// homogeneous coordinates as the 4-vectors they are. Their weight changes
// only for a matrix with a projective column, which no matrix of this
// program has.
template <class MultiVecField>
static void transformPoints(TransformPass &pass, MultiVecField &field)
{
  if (!firstVisit(pass, field)) return;
  const SbMatrix &matrix = *pass.matrix;
  auto *points = field.startEditing();
  const int numpts = field.getNum();
  for (int i = 0; i < numpts; ++i) {
    std::remove_reference_t<decltype(points[i])> dest;
    matrix.multVecMatrix(points[i], dest);
    points[i] = dest;
  }
  field.finishEditing();
}

static void transformNormals(TransformPass &pass, SoMFVec3f &field)
{
  if (!firstVisit(pass, field)) return;
  const NormalMatrix n = normalMatrixOf(*pass.matrix);
  SbVec3f *normals = field.startEditing();
  const int numnormals = field.getNum();
  for (int i = 0; i < numnormals; ++i) {
    const double x = normals[i][0], y = normals[i][1], z = normals[i][2];
    const double nx = x * n.c[0][0] + y * n.c[1][0] + z * n.c[2][0];
    const double ny = x * n.c[0][1] + y * n.c[1][1] + z * n.c[2][1];
    const double nz = x * n.c[0][2] + y * n.c[1][2] + z * n.c[2][2];
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    // A zero normal (or one the matrix flattens) has no direction to keep.
    if (length > 0.0 && std::isfinite(length))
      normals[i].setValue(static_cast<float>(nx / length), static_cast<float>(ny / length),
                          static_cast<float>(nz / length));
    else
      normals[i].setValue(0.0f, 0.0f, 0.0f);
  }
  field.finishEditing();
}

static void transformVertexProperty(TransformPass &pass, SoVertexProperty &property)
{
  transformPoints(pass, property.vertex);
  transformNormals(pass, property.normal);
}

// Post-callback for every node that holds a vertex list: coordinates and
// normals, homogeneous coordinates, vertex properties standing in the graph
// and those kept in a shape's vertexProperty field, which the traversal does
// not reach as a node of its own.
SoCallbackAction::Response transformFn(void *userData, SoCallbackAction *, const SoNode *coords)
{
  TransformPass &pass = *static_cast<TransformPass *>(userData);
  SoNode *node = const_cast<SoNode *>(coords);

  if (node->isOfType(SoCoordinate3::getClassTypeId())) {
    transformPoints(pass, static_cast<SoCoordinate3 *>(node)->point);
  } else if (node->isOfType(SoCoordinate4::getClassTypeId())) {
    transformPoints(pass, static_cast<SoCoordinate4 *>(node)->point);
  } else if (node->isOfType(SoNormal::getClassTypeId())) {
    transformNormals(pass, static_cast<SoNormal *>(node)->vector);
  } else if (node->isOfType(SoVertexProperty::getClassTypeId())) {
    transformVertexProperty(pass, *static_cast<SoVertexProperty *>(node));
  } else if (node->isOfType(SoVertexShape::getClassTypeId())) {
    SoNode *property = static_cast<SoVertexShape *>(node)->vertexProperty.getValue();
    if (property && property->isOfType(SoVertexProperty::getClassTypeId()))
      transformVertexProperty(pass, *static_cast<SoVertexProperty *>(property));
  }
  return SoCallbackAction::CONTINUE;
}

static void prepareTransformAction(SoCallbackAction &action, TransformPass *pass);

// Levels of detail pick one child to traverse even when the action asks for
// every child; the others are walked here by an action of their own, so that
// no level is left behind. The level the main traversal then picks has been
// moved already and is not moved again.
static SoCallbackAction::Response transformAllLevels(void *userData, SoCallbackAction *,
                                                     const SoNode *node)
{
  TransformPass *pass = static_cast<TransformPass *>(userData);
  const SoGroup *levels = static_cast<const SoGroup *>(node);
  SoCallbackAction levelAction;
  prepareTransformAction(levelAction, pass);
  for (int i = 0; i < levels->getNumChildren(); ++i) levelAction.apply(levels->getChild(i));
  return SoCallbackAction::CONTINUE;
}

// Lists under switch and level-of-detail children that are not shown are
// moved too, so the model stays whole whichever child is shown later.
static void prepareTransformAction(SoCallbackAction &action, TransformPass *pass)
{
  action.setCallbackAll(TRUE);
  action.addPreCallback(SoLOD::getClassTypeId(), transformAllLevels, pass);
  action.addPreCallback(SoLevelOfDetail::getClassTypeId(), transformAllLevels, pass);
  action.addPostCallback(SoCoordinate3::getClassTypeId(), transformFn, pass);
  action.addPostCallback(SoCoordinate4::getClassTypeId(), transformFn, pass);
  action.addPostCallback(SoNormal::getClassTypeId(), transformFn, pass);
  action.addPostCallback(SoVertexProperty::getClassTypeId(), transformFn, pass);
  action.addPostCallback(SoVertexShape::getClassTypeId(), transformFn, pass);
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
  SoNodeKit::init();
  SoCallbackAction applyTransform;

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

  SoInput infile;
  if (!infile.openFile(iv_infilename, FALSE)) exitError("Can't open input inventor file");
  printf("Reading %s...\n", iv_infilename);
  continueInGuardedChild(reportGuardedEnd, nullptr);
  SoSeparator *objectRoot = SoDB::readAll(&infile);
  infile.closeFile();
  guardedReadFinished();
  if (!objectRoot) exitError(ERROR_READ);
  objectRoot->ref();

  printf("Applying transformations...\n");
  if (printTransformationMatrix) {
    printf("Transformation Matrix:\n");
    result.print(stdout);
    printf("\n");
  }

  TransformPass pass{&result, {}};
  prepareTransformAction(applyTransform, &pass);
  applyTransform.apply(objectRoot);

  if (centerObject) {
    printf("Centering Object...\n");
    SoGetBoundingBoxAction bboxAction(SbViewportRegion(1, 1));
    bboxAction.apply(objectRoot);
    const SbBox3f bbox = bboxAction.getBoundingBox();
    // The composed matrix has done its work; the second pass only moves.
    result.setTranslate(centringOffset(bbox));
    pass.moved.clear();
    applyTransform.apply(objectRoot);
  }

  printf("Saving result as %s...\n", iv_outfilename);
  SoWriteAction writer;
  switch (writeSceneSafely(writer, objectRoot, iv_outfilename, saveAsBinary)) {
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
