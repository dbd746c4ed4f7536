#include "WorldTransform.h"

#include <SceneNodes.h>

#include <Inventor/SbDPMatrix.h>
#include <Inventor/SoPath.h>
#include <Inventor/fields/SoField.h>
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/elements/SoCoordinateElement.h>
#include <Inventor/elements/SoModelMatrixElement.h>
#include <Inventor/elements/SoNormalElement.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/misc/SoState.h>
#include <Inventor/nodekits/SoBaseKit.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCoordinate4.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoMatrixTransform.h>
#include <Inventor/nodes/SoCamera.h>
#include <Inventor/nodes/SoNormal.h>
#include <Inventor/nodes/SoPendulum.h>
#include <Inventor/nodes/SoResetTransform.h>
#include <Inventor/nodes/SoRotor.h>
#include <Inventor/nodes/SoShuttle.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoVertexShape.h>
#include <Inventor/nodes/SoTransformSeparator.h>
#include <Inventor/nodes/SoVertexProperty.h>

#include <cmath>
#include <map>
#include <set>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Editing one list.

// Normals are directions: they follow the inverse transpose of the 3x3 part,
// never the translation. The cofactor matrix is that inverse transpose times
// the determinant; it still exists when a scale factor is 0 (a flattened model
// keeps the normals across the flat direction). Its sign is corrected for
// mirroring matrices so that outward normals stay outward. Kept in double so
// that large factors do not overflow before renormalising.
struct NormalMatrix {
  double c[3][3];
};

NormalMatrix normalMatrixOf(const SbMatrix &matrix)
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

bool isFinite(const SbVec3f &v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
bool isFinite(const SbVec4f &v) { return isFinite(SbVec3f(v[0], v[1], v[2])) && std::isfinite(v[3]); }

// Points go through the whole matrix: coordinates as (x, y, z, 1) rows,
// homogeneous coordinates as the 4-vectors they are. The list is edited
// where it lies, with one notification. False when a point overflowed.
template <class MultiVecField>
bool transformPoints(const SbMatrix &matrix, MultiVecField &field)
{
  auto *points = field.startEditing();
  const int numpts = field.getNum();
  bool finite = true;
  for (int i = 0; i < numpts; ++i) {
    std::remove_reference_t<decltype(points[i])> dest;
    matrix.multVecMatrix(points[i], dest);
    points[i] = dest;
    finite = finite && isFinite(dest);
  }
  field.finishEditing();
  return finite;
}

void transformNormals(const SbMatrix &matrix, SoMFVec3f &field)
{
  const NormalMatrix n = normalMatrixOf(matrix);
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

// M seen from inside a frame whose model matrix is L: L * M * L^-1, formed in
// double. Under the identity it is M itself, bit for bit, and a movement
// without turn or scale (a translation, the centring offset, no movement at
// all) stays one exactly, with no rounding noise in its 3x3 part. A frame that
// flattens (a zero scale) has no inverse; what is drawn there is flat anyway,
// and M itself is the best that can be done.
SbMatrix conjugate(const SbMatrix &model, const SbMatrix &matrix)
{
  if (model == SbMatrix::identity()) return matrix;
  const SbDPMatrix l(model);
  const double det = l.det3();
  if (det == 0.0 || !std::isfinite(det)) return matrix;
  const SbDPMatrix inverse = l.inverse();

  bool turnsOrScales = false;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      if (matrix[r][k] != (r == k ? 1.0f : 0.0f)) turnsOrScales = true;
  if (!turnsOrScales && matrix[0][3] == 0.0f && matrix[1][3] == 0.0f && matrix[2][3] == 0.0f &&
      matrix[3][3] == 1.0f) {
    // A point moved by s in the world moves by s * L^-1 in the frame.
    SbMatrix c = SbMatrix::identity();
    for (int k = 0; k < 3; ++k) {
      double v = 0.0;
      for (int r = 0; r < 3; ++r) v += matrix[3][r] * inverse[r][k];
      c[3][k] = static_cast<float>(v);
    }
    return c;
  }
  SbDPMatrix c = l;
  c.multRight(SbDPMatrix(matrix));
  c.multRight(inverse);
  return SbMatrix(c);
}

// ---------------------------------------------------------------------------
// What the survey finds.

struct VertexList {
  SoField *field;
  enum Kind { Points3, Points4, Normals } kind;
  SbMatrix firstModel;  // model matrix at its first visit, for a list no shape draws
  int firstTarget;      // the place it lies in, for the same purpose
  bool fixed;           // in the contents of a File node: never written, so never edited
  int unit = -1;        // its set of things corrected together
};

// One shape as drawn at one place of the model.
struct ShapeUse {
  int coords = -1;       // the vertex list it draws, when known
  int normals = -1;      // its normal list, when it has one
  SbMatrix model;        // its model matrix there
  int target = -1;       // where a correction for it would go
  bool forced = false;   // editing can never be exact for it
};

// A place where a correction node can go: a child slot of a group that is
// reached by exactly one path from the root, holding a part whose contents
// are either not ours to edit or reached more than once.
struct Target {
  SoGroup *parent;
  int index;
  SoNode *node;
  SbMatrix outside;           // model matrix before the part
  SbMatrix leak;              // what the part itself adds for the siblings after it
  bool leaks = false;
  bool leakKnown = false;
  bool corrected = false;
  int unit = -1;  // its set of things corrected together
  SoMatrixTransform *correction = nullptr;
};

// A ResetTransform inside a part drops whatever stands before the part, its
// correction too: what follows it is drawn in the world frame, at every place
// the part is drawn. Moving it takes M itself, put right after the reset.
struct Reset {
  SoGroup *parent = nullptr;  // null where the part cannot be edited (a File, a kit)
  SoNode *node = nullptr;
  std::set<std::pair<const SoNode *, int>> places;  // slots of the parts it lies in
  SoMatrixTransform *movement = nullptr;
};

// Parts that leave nothing of the state behind them: a separator around them
// changes nothing else.
bool keepsStateInside(const SoNode *node)
{
  return node->isOfType(SoSeparator::getClassTypeId()) || node->isOfType(SoShape::getClassTypeId()) ||
         node->isOfType(SoBaseKit::getClassTypeId()) || repeatsChildren(node);
}

// A transformation that changes while the model is shown: the animated ones,
// and any whose values an engine or another field drives. A list under it is
// right after editing at one moment only; a movement put before it, in the
// frame it is placed in, stays right at every moment.
bool changesWhileShown(const SoNode *node)
{
  if (!node->isOfType(SoTransformation::getClassTypeId())) return false;
  if (node->isOfType(SoRotor::getClassTypeId()) || node->isOfType(SoPendulum::getClassTypeId()) ||
      node->isOfType(SoShuttle::getClassTypeId()))
    return true;
  SoFieldList fields;
  const int count = node->getFields(fields);
  for (int i = 0; i < count; ++i)
    if (fields[i]->isConnected()) return true;
  return false;
}

class UnionFind {
public:
  explicit UnionFind(size_t n = 0) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int add()
  {
    parent.push_back(static_cast<int>(parent.size()));
    return parent.back();
  }
  int find(int i)
  {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(int a, int b)
  {
    if (a >= 0 && b >= 0) parent[find(a)] = find(b);
  }
  size_t size() const { return parent.size(); }

private:
  std::vector<int> parent;
};

bool sameBits(const SbMatrix &a, const SbMatrix &b) { return std::memcmp(a[0], b[0], sizeof(float) * 16) == 0; }

// A part reached by more than one path is surveyed in full under every
// distinct model matrix it is met with until the survey has visited this many
// nodes; from then on, once per entry state. Met again under another model
// matrix, it is known to be drawn at one more place, which is all the
// decision needs: the survey stays linear in the size of the graph however
// deeply parts are shared. Below the bound the model matrices after such a
// part are those the library computes; above it, the movement a plain group
// leaves behind is carried by one product, equal within rounding.
constexpr size_t FULL_SURVEY_NODES = 1u << 18;

// A subgraph surveyed once under one entry state: what it draws is then
// known for every place it is drawn with that state.
struct Part {
  int unit = -1;              // with everything corrected together with it
  bool draws = false;         // some shape is drawn in it
  bool resets = false;        // some reset lies in it
  std::vector<int> resetIds;  // resets directly in it
  std::vector<int> inner;     // parts surveyed or met again inside it
};

// The state a part is entered with, apart from its model matrix: what its
// shapes could draw from outside it, and what of its path forces correction.
struct PartKey {
  const SoNode *node;
  const void *coords;
  const void *normals;
  bool insideFile;
  bool insideMoving;
  bool operator==(const PartKey &o) const
  {
    return node == o.node && coords == o.coords && normals == o.normals && insideFile == o.insideFile &&
           insideMoving == o.insideMoving;
  }
};

struct PartKeyHash {
  size_t operator()(const PartKey &k) const
  {
    size_t h = std::hash<const void *>()(k.node);
    h = h * 31 + std::hash<const void *>()(k.coords);
    h = h * 31 + std::hash<const void *>()(k.normals);
    return h * 4 + (k.insideFile ? 2 : 0) + (k.insideMoving ? 1 : 0);
  }
};

// A model matrix by its bits, for looking a survey up.
struct MatrixBits {
  float m[16];
  explicit MatrixBits(const SbMatrix &matrix) { std::memcpy(m, matrix[0], sizeof m); }
  bool operator==(const MatrixBits &o) const { return std::memcmp(m, o.m, sizeof m) == 0; }
};

struct MatrixBitsHash {
  size_t operator()(const MatrixBits &k) const
  {
    uint32_t words[16];
    std::memcpy(words, k.m, sizeof words);
    size_t h = 0;
    for (uint32_t w : words) h = h * 1000003u ^ w;
    return h;
  }
};

// One full survey of a part, with the state it left behind.
struct PartVisit {
  SbMatrix entry;
  int part;
  SbMatrix after;
  bool coords3D = true, afterCoords3D = true;
  const void *afterCoords = nullptr;
  int afterCoordCount = 0;
  const SbVec3f *afterNormals = nullptr;
  int afterNormalCount = 0;
  bool closed = false;
};

}  // namespace

bool isFinite(const SbMatrix &m)
{
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k)
      if (!std::isfinite(m[r][k])) return false;
  return true;
}

struct IvWorldTransform::Plan {
  std::vector<VertexList> lists;
  std::unordered_map<const SoField *, int> listOfField;
  std::unordered_map<const void *, int> listOfData;  // what the state elements point at
  std::vector<ShapeUse> uses;
  std::vector<Target> targets;
  std::map<std::pair<const SoNode *, int>, int> targetAt;
  std::vector<Reset> resets;
  std::map<std::pair<const SoNode *, const SoNode *>, int> resetAt;
  bool exact = true;

  // Nodes that can stand for a whole part needing one correction: reached by
  // more than one path, repeated, or with contents not ours to edit.
  std::unordered_set<const SoNode *> boundaries;
  // Parts holding a changing transformation: moved whole by their correction.
  std::unordered_set<const SoNode *> moving;
  // A changing transformation with no part around it but the model itself:
  // the whole model is moved by one node at its top.
  SoGroup *root = nullptr;
  bool wholeModel = false;
  SoMatrixTransform *wholeMovement = nullptr;
  std::vector<SbMatrix> entryModel;  // by path depth, for boundaries entered

  // The decision: lists moved by editing, each with the model matrix it is
  // drawn under; everything else is moved by the correction of its target.
  std::vector<std::pair<int, SbMatrix>> edits;
  SbMatrix total = SbMatrix::identity();

  // Lists, places and parts that are corrected together, and those known to
  // need a correction.
  UnionFind units;
  std::vector<char> seeded;
  std::vector<Part> parts;
  // Every full survey of a part under one entry state, by model matrix.
  struct PartVisits {
    std::vector<PartVisit> list;
    std::unordered_map<MatrixBits, size_t, MatrixBitsHash> byEntry;
  };
  std::unordered_map<PartKey, PartVisits, PartKeyHash> surveyed;
  // Parts being surveyed, innermost last, with their visit.
  struct Open {
    const SoNode *node;
    int part;
    PartVisits *visits;
    size_t visit;
  };
  std::vector<Open> open;
  // Nodes with children in more than one slot.
  std::unordered_set<const SoNode *> shared;
  std::set<std::pair<int, std::pair<const SoNode *, int>>> placed;  // (part, place) handed on
  size_t nodesSurveyed = 0;

  int newUnit()
  {
    seeded.push_back(0);
    return units.add();
  }
  void seed(int unit)
  {
    if (unit >= 0) seeded[unit] = 1;
  }
  int container(SoCallbackAction *action);
  SoCallbackAction::Response enterPart(SoCallbackAction *action, const SoNode *node);
  void leavePart(SoCallbackAction *action, const SoNode *node);
  void linkPart(SoCallbackAction *action, int part);
  void placeResets(int part, const std::pair<const SoNode *, int> &place);
  bool placeOf(SoCallbackAction *action, std::pair<const SoNode *, int> &place);

  void findBoundaries(SoNode *root);
  int listFor(SoField &field, VertexList::Kind kind, const SbMatrix &model, int target, bool fixed);
  int targetFor(SoCallbackAction *action, bool &insideFile);
  void recordShape(SoCallbackAction *action, const SoNode *shape);
  void recordLeak(SoCallbackAction *action, const SoNode *node);
  void recordReset(SoCallbackAction *action, const SoNode *node);
  void decide();
  bool moveAfterResets();
  bool correct(Target &target);
};

// Counts the slots every node fills in the graph; a node in more than one
// slot is drawn by more than one path.
void IvWorldTransform::Plan::findBoundaries(SoNode *root)
{
  std::unordered_map<const SoNode *, int> slots;
  std::unordered_map<const SoNode *, SoNode *> parentOf;  // the first one found
  std::vector<SoNode *> pending{root};
  slots[root] = 1;
  while (!pending.empty()) {
    SoNode *node = pending.back();
    pending.pop_back();
    if (node->isOfType(SoBaseKit::getClassTypeId()) || node->isOfType(SoFile::getClassTypeId()) ||
        repeatsChildren(node))
      boundaries.insert(node);
    const SoChildList *children = node->getChildren();
    if (!children) continue;
    for (int i = 0; i < children->getLength(); ++i) {
      SoNode *child = (*children)[i];
      if (++slots[child] == 1) {
        pending.push_back(child);
        parentOf[child] = node;
      }
      else
        boundaries.insert(child);
      if (slots[child] == 2 && child->getChildren() && child->getChildren()->getLength() > 0)
        shared.insert(child);
      if (changesWhileShown(child)) {
        // What it moves ends with the nearest part that keeps state inside.
        SoNode *scope = node;
        while (scope != root && !keepsStateInside(scope)) scope = parentOf[scope];
        // Within a node kit only the kit is a place: the outermost one.
        for (SoNode *up = scope; up != root; up = parentOf[up])
          if (up->isOfType(SoBaseKit::getClassTypeId())) scope = up;
        if (scope == root) {
          wholeModel = true;
        } else {
          boundaries.insert(scope);
          moving.insert(scope);
        }
      }
    }
  }
}

int IvWorldTransform::Plan::listFor(SoField &field, VertexList::Kind kind, const SbMatrix &model,
                                    int target, bool fixed)
{
  const auto found = listOfField.find(&field);
  if (found != listOfField.end()) return found->second;
  const int id = static_cast<int>(lists.size());
  // An engine or another field drives a connected list: an edit would not last.
  lists.push_back({&field, kind, model, target, fixed || field.isConnected()});
  lists.back().unit = newUnit();
  listOfField.emplace(&field, id);
  const void *data = nullptr;
  if (kind == VertexList::Points4)
    data = static_cast<SoMFVec4f &>(field).getValues(0);
  else
    data = static_cast<SoMFVec3f &>(field).getValues(0);
  if (data && static_cast<SoMField &>(field).getNum() > 0) listOfData.emplace(data, id);
  return id;
}

// The place a correction for the node at the end of the current path would
// go: the first boundary on the way down from the root, or the node itself.
// Everything above that place is reached by this one path only, so its model
// matrix there is unique.
int IvWorldTransform::Plan::targetFor(SoCallbackAction *action, bool &insideFile)
{
  const SoPath *path = action->getCurPath();
  const int length = path->getLength();
  insideFile = false;
  int place = length - 1;
  for (int i = 1; i < length; ++i) {
    if (boundaries.count(path->getNode(i))) {
      place = i;
      break;
    }
  }
  for (int i = 1; i < length; ++i)
    if (path->getNode(i)->isOfType(SoFile::getClassTypeId())) insideFile = true;
  if (place < 1) return -1;
  SoNode *parent = path->getNode(place - 1);
  if (!parent->isOfType(SoGroup::getClassTypeId())) return -1;

  const auto key = std::make_pair(static_cast<const SoNode *>(parent), path->getIndex(place));
  const auto found = targetAt.find(key);
  if (found != targetAt.end()) return found->second;
  Target target;
  target.parent = static_cast<SoGroup *>(parent);
  target.index = key.second;
  target.node = path->getNode(place);
  const bool entered = boundaries.count(target.node) && static_cast<size_t>(place) < entryModel.size();
  target.outside = entered ? entryModel[place] : action->getModelMatrix();
  target.unit = newUnit();
  const int id = static_cast<int>(targets.size());
  targets.push_back(target);
  targetAt.emplace(key, id);
  return id;
}

void IvWorldTransform::Plan::recordShape(SoCallbackAction *action, const SoNode *shape)
{
  ShapeUse use;
  use.model = action->getModelMatrix();
  bool insideFile = false;
  use.target = targetFor(action, insideFile);
  // What a File node holds is written back as its name only: never edited.
  use.forced = insideFile || !drawsVertexLists(shape);
  if (!moving.empty()) {
    const SoPath *path = action->getCurPath();
    for (int i = 1; i < path->getLength() && !use.forced; ++i)
      if (moving.count(path->getNode(i))) use.forced = true;
  }

  if (drawsVertexLists(shape)) {
    SoVertexProperty *own = nullptr;
    if (shape->isOfType(SoVertexShape::getClassTypeId())) {
      SoNode *property = static_cast<const SoVertexShape *>(shape)->vertexProperty.getValue();
      if (property && property->isOfType(SoVertexProperty::getClassTypeId()))
        own = static_cast<SoVertexProperty *>(property);
    }
    SoState *state = action->getState();
    if (own && own->vertex.getNum() > 0) {
      use.coords = listFor(own->vertex, VertexList::Points3, use.model, use.target, insideFile);
    } else {
      const SoCoordinateElement *coords = SoCoordinateElement::getInstance(state);
      const void *data = coords->is3D() ? static_cast<const void *>(coords->getArrayPtr3())
                                        : static_cast<const void *>(coords->getArrayPtr4());
      const auto found = listOfData.find(data);
      if (found != listOfData.end())
        use.coords = found->second;
      else
        use.forced = true;  // coordinates from somewhere this pass does not edit
    }
    if (own && own->normal.getNum() > 0) {
      use.normals = listFor(own->normal, VertexList::Normals, use.model, use.target, insideFile);
    } else {
      const SoNormalElement *normals = SoNormalElement::getInstance(state);
      if (normals->getNum() > 0) {
        const auto found = listOfData.find(normals->getArrayPtr());
        if (found != listOfData.end())
          use.normals = found->second;
        else
          use.forced = true;
      }
    }
    // A shape outside a File node can still draw a list from its contents.
    if ((use.coords >= 0 && lists[use.coords].fixed) || (use.normals >= 0 && lists[use.normals].fixed))
      use.forced = true;
  }
  // The shape is corrected with the part it is surveyed in, or else with its
  // place; its lists go with it.
  const int coordsUnit = use.coords >= 0 ? lists[use.coords].unit : -1;
  const int normalsUnit = use.normals >= 0 ? lists[use.normals].unit : -1;
  const int around = open.empty() ? (use.target >= 0 ? targets[use.target].unit : -1) : parts[open.back().part].unit;
  units.join(coordsUnit, normalsUnit);
  units.join(coordsUnit, around);
  units.join(normalsUnit, around);
  if (use.forced) seed(around >= 0 ? around : coordsUnit >= 0 ? coordsUnit : normalsUnit);
  if (!open.empty()) parts[open.back().part].draws = true;
  uses.push_back(use);
}

// A boundary that is a plain group can leave a transformation behind for its
// later siblings; a correction scoped around it must hand that on.
void IvWorldTransform::Plan::recordLeak(SoCallbackAction *action, const SoNode *node)
{
  const SoPath *path = action->getCurPath();
  const int depth = path->getLength() - 1;
  if (depth < 1) return;
  const auto found = targetAt.find(std::make_pair(path->getNode(depth - 1), path->getIndex(depth)));
  if (found == targetAt.end()) return;
  Target &target = targets[found->second];
  if (target.leakKnown || target.node != node) return;
  target.leakKnown = true;
  if (static_cast<size_t>(depth) >= entryModel.size()) return;
  const SbMatrix &after = action->getModelMatrix();
  const SbMatrix &before = entryModel[depth];
  const double det = SbDPMatrix(before).det3();
  if (after == before || det == 0.0 || !std::isfinite(det)) return;
  SbDPMatrix leak(after);
  leak.multRight(SbDPMatrix(before).inverse());
  target.leak = SbMatrix(leak);
  target.leaks = true;
}

// Only resets inside a part matter: elsewhere what follows a reset is edited
// or corrected under the model matrix the reset leaves, like anything else.
void IvWorldTransform::Plan::recordReset(SoCallbackAction *action, const SoNode *node)
{
  const SoResetTransform *reset = static_cast<const SoResetTransform *>(node);
  if (!(reset->whatToReset.getValue() & SoResetTransform::TRANSFORM)) return;
  const SoPath *path = action->getCurPath();
  const int length = path->getLength();
  // Inside a node kit the path stays at the kit, which is a part of its own.
  const bool reached = path->getTail() == node;
  const int last = reached ? length - 1 : length;
  int place = -1;
  bool insideFile = false;
  for (int i = 1; i < last; ++i) {
    if (place < 0 && boundaries.count(path->getNode(i))) place = i;
    if (path->getNode(i)->isOfType(SoFile::getClassTypeId())) insideFile = true;
  }
  if (place < 0 && !wholeModel) return;

  SoNode *parent = reached ? path->getNodeFromTail(1) : nullptr;
  const auto key = std::make_pair(static_cast<const SoNode *>(parent), node);
  auto found = resetAt.find(key);
  if (found == resetAt.end()) {
    Reset entry;
    if (reached && !insideFile && parent->isOfType(SoGroup::getClassTypeId()))
      entry.parent = static_cast<SoGroup *>(parent);
    entry.node = const_cast<SoNode *>(node);
    found = resetAt.emplace(key, static_cast<int>(resets.size())).first;
    resets.push_back(entry);
  }
  if (!open.empty()) {
    parts[open.back().part].resetIds.push_back(found->second);
    parts[open.back().part].resets = true;
  }
  if (place >= 0) resets[found->second].places.emplace(path->getNode(place - 1), path->getIndex(place));
}

// The slot of the first part on the way down from the root: where the
// correction of whatever is drawn at the end of the current path would go.
bool IvWorldTransform::Plan::placeOf(SoCallbackAction *action, std::pair<const SoNode *, int> &place)
{
  const SoPath *path = action->getCurPath();
  for (int i = 1; i < path->getLength(); ++i) {
    if (boundaries.count(path->getNode(i))) {
      place = std::make_pair(path->getNode(i - 1), path->getIndex(i));
      return true;
    }
  }
  return false;
}

// What a part found is corrected with the part around it, or with its place.
int IvWorldTransform::Plan::container(SoCallbackAction *action)
{
  if (!open.empty()) return parts[open.back().part].unit;
  bool insideFile = false;
  const int target = targetFor(action, insideFile);
  return target >= 0 ? targets[target].unit : -1;
}

// Resets of a part met again lie in one more place.
void IvWorldTransform::Plan::placeResets(int part, const std::pair<const SoNode *, int> &place)
{
  if (!parts[part].resets || !placed.emplace(part, place).second) return;
  for (int reset : parts[part].resetIds) resets[reset].places.insert(place);
  for (int inner : parts[part].inner) placeResets(inner, place);
}

// A part surveyed before is drawn once more, here.
void IvWorldTransform::Plan::linkPart(SoCallbackAction *action, int part)
{
  if (!open.empty()) {
    Part &around = parts[open.back().part];
    around.inner.push_back(part);
    around.draws = around.draws || parts[part].draws;
    around.resets = around.resets || parts[part].resets;
  }
  if (parts[part].draws) units.join(parts[part].unit, container(action));
  std::pair<const SoNode *, int> place;
  if (parts[part].resets && placeOf(action, place)) placeResets(part, place);
}

// A part reached by more than one path, or repeated, is surveyed once per
// entry state; met again under a state surveyed before, it is skipped, with
// the state it leaves behind set as it would have left it.
SoCallbackAction::Response IvWorldTransform::Plan::enterPart(SoCallbackAction *action, const SoNode *node)
{
  const SoPath *path = action->getCurPath();
  const int length = path->getLength();
  if (path->getTail() != node || !node->getChildren() || node->getChildren()->getLength() == 0)
    return SoCallbackAction::CONTINUE;
  if (!shared.count(node) && !(length >= 2 && repeatsChildren(path->getNode(length - 2))))
    return SoCallbackAction::CONTINUE;

  SoState *state = action->getState();
  const SoCoordinateElement *coords = SoCoordinateElement::getInstance(state);
  const SoNormalElement *normals = SoNormalElement::getInstance(state);
  PartKey key{node,
              coords->is3D() ? static_cast<const void *>(coords->getArrayPtr3())
                             : static_cast<const void *>(coords->getArrayPtr4()),
              normals->getArrayPtr(), false, false};
  for (int i = 1; i < length - 1; ++i) {
    const SoNode *above = path->getNode(i);
    if (above->isOfType(SoFile::getClassTypeId())) key.insideFile = true;
    if (moving.count(above)) key.insideMoving = true;
  }
  PartVisits &known = surveyed[key];
  std::vector<PartVisit> &visits = known.list;
  const SbMatrix &model = action->getModelMatrix();

  const PartVisit *again = nullptr;
  bool sameModel = false;
  const auto found = known.byEntry.find(MatrixBits(model));
  if (found != known.byEntry.end() && visits[found->second].closed) {
    again = &visits[found->second];
    sameModel = true;
  }
  SbMatrix leak = SbMatrix::identity();
  bool leaks = false;
  if (!again && nodesSurveyed > FULL_SURVEY_NODES && !visits.empty() && visits.front().closed) {
    again = &visits.front();
    // Under yet another model matrix, whatever is left behind for the
    // siblings after it is the same movement on top of the new matrix.
    if (!keepsStateInside(node) && !sameBits(again->after, again->entry)) {
      const SbDPMatrix entry(again->entry);
      const double det = entry.det3();
      if (det == 0.0 || !std::isfinite(det)) {
        again = nullptr;
      } else {
        SbDPMatrix movement(again->after);
        movement.multRight(entry.inverse());
        leak = SbMatrix(movement);
        leaks = true;
      }
    }
  }

  if (again) {
    const int part = again->part;
    linkPart(action, part);
    // Drawn under one more model matrix: its lists cannot all be edited.
    if (!(again->entry == model) && parts[part].draws) seed(parts[part].unit);
    if (!keepsStateInside(node)) {
      SoNode *self = const_cast<SoNode *>(node);
      if (sameModel)
        SoModelMatrixElement::set(state, self, again->after);
      else if (leaks)
        SoModelMatrixElement::mult(state, self, leak);
      if (again->afterCoords != key.coords) {
        if (again->afterCoords3D)
          SoCoordinateElement::set3(state, self, again->afterCoordCount,
                                    static_cast<const SbVec3f *>(again->afterCoords));
        else
          SoCoordinateElement::set4(state, self, again->afterCoordCount,
                                    static_cast<const SbVec4f *>(again->afterCoords));
      }
      if (again->afterNormals != key.normals)
        SoNormalElement::set(state, self, again->afterNormalCount, again->afterNormals);
    }
    return SoCallbackAction::PRUNE;
  }

  PartVisit visit;
  visit.entry = model;
  visit.part = static_cast<int>(parts.size());
  visit.coords3D = coords->is3D();
  parts.emplace_back();
  parts.back().unit = newUnit();
  visits.push_back(visit);
  known.byEntry.emplace(MatrixBits(model), visits.size() - 1);
  open.push_back({node, visit.part, &known, visits.size() - 1});
  return SoCallbackAction::CONTINUE;
}

void IvWorldTransform::Plan::leavePart(SoCallbackAction *action, const SoNode *node)
{
  if (open.empty() || open.back().node != node || action->getCurPath()->getTail() != node) return;
  const Open done = open.back();
  open.pop_back();
  PartVisit &visit = done.visits->list[done.visit];
  SoState *state = action->getState();
  const SoCoordinateElement *coords = SoCoordinateElement::getInstance(state);
  const SoNormalElement *normals = SoNormalElement::getInstance(state);
  visit.after = action->getModelMatrix();
  visit.afterCoords3D = coords->is3D();
  visit.afterCoords = coords->is3D() ? static_cast<const void *>(coords->getArrayPtr3())
                                     : static_cast<const void *>(coords->getArrayPtr4());
  visit.afterCoordCount = coords->getNum();
  visit.afterNormals = normals->getArrayPtr();
  visit.afterNormalCount = normals->getNum();
  visit.closed = true;

  const int part = done.part;
  if (!open.empty()) {
    Part &around = parts[open.back().part];
    around.inner.push_back(part);
    around.draws = around.draws || parts[part].draws;
    around.resets = around.resets || parts[part].resets;
  }
  if (parts[part].draws) units.join(parts[part].unit, container(action));
}

// Lists drawn together (coordinates and normals of one shape) move together.
// A group of lists is edited when every shape drawing from it does so under
// one model matrix and none of them needs a correction; otherwise none of its
// lists is edited and every place drawing from it is corrected instead. A
// corrected place corrects everything in it, which can pull more groups over;
// this is repeated until nothing changes.
void IvWorldTransform::Plan::decide()
{
  if (wholeModel) {
    // Nothing is edited and no part corrected: the one movement at the top
    // moves everything, and after every reset it is needed once more.
    for (const Reset &reset : resets)
      if (!reset.parent) exact = false;
    return;
  }

  UnionFind groups(lists.size());
  for (const ShapeUse &use : uses)
    if (use.coords >= 0 && use.normals >= 0) groups.join(use.coords, use.normals);

  const auto groupOf = [&](const ShapeUse &use) {
    return use.coords >= 0 ? groups.find(use.coords) : use.normals >= 0 ? groups.find(use.normals) : -1;
  };

  std::vector<char> drawn(lists.size(), 0);
  std::vector<SbMatrix> model(lists.size());
  for (const ShapeUse &use : uses) {
    const int group = groupOf(use);
    if (group < 0) continue;
    if (!drawn[group]) {
      drawn[group] = 1;
      model[group] = use.model;
    } else if (!(model[group] == use.model)) {
      seed(lists[group].unit);
    }
  }

  // A correction spreads to everything joined with it: a corrected place
  // corrects every list drawn in it, a corrected list every place drawing it.
  std::vector<char> needs(units.size(), 0);
  for (size_t i = 0; i < units.size(); ++i)
    if (seeded[i]) needs[units.find(static_cast<int>(i))] = 1;
  std::vector<char> corrected(lists.size(), 0);
  for (size_t i = 0; i < lists.size(); ++i) corrected[i] = needs[units.find(lists[i].unit)];
  for (Target &target : targets) target.corrected = needs[units.find(target.unit)];

  for (size_t i = 0; i < lists.size(); ++i) {
    const int group = groups.find(static_cast<int>(i));
    if (corrected[group] || lists[i].fixed) continue;
    if (drawn[group]) {
      edits.emplace_back(static_cast<int>(i), model[group]);
    } else {
      // No shape draws it: it moves with the place it stands in.
      const int target = lists[i].firstTarget;
      if (target < 0 || !targets[target].corrected) edits.emplace_back(static_cast<int>(i), lists[i].firstModel);
    }
  }

  // A reset in a corrected part needs the movement after it; one that cannot
  // take it there, or one in a part corrected at one place but edited at
  // another, would leave what follows it unmoved or moved twice.
  for (Reset &reset : resets) {
    int corrected = 0;
    for (const auto &place : reset.places) {
      const auto found = targetAt.find(place);
      if (found != targetAt.end() && targets[found->second].corrected) ++corrected;
    }
    if (corrected == 0) {
      reset.places.clear();
    } else if (!reset.parent || corrected != static_cast<int>(reset.places.size())) {
      exact = false;
    }
  }
}

// After a reset the frame is the world's: the movement is the whole matrix.
bool IvWorldTransform::Plan::moveAfterResets()
{
  if (!isFinite(total)) return false;
  for (Reset &reset : resets) {
    if ((reset.places.empty() && !wholeModel) || !reset.parent) continue;
    if (!reset.movement) {
      const int index = reset.parent->findChild(reset.node);
      if (index < 0) continue;
      reset.movement = new SoMatrixTransform;
      reset.parent->insertChild(reset.movement, index + 1);
    }
    reset.movement->matrix = total;
  }
  return true;
}

// Puts (or updates) the correction node of one place:
//   Separator { MatrixTransform { matrix C } part }
// where C is the whole movement seen from the place's frame. A part that may
// leave state for its siblings (a plain group, a File node) is scoped by a
// TransformSeparator instead, which keeps only the transformation inside, and
// when the part itself adds a transformation for the siblings after it, that
// is handed on after the scope.
bool IvWorldTransform::Plan::correct(Target &target)
{
  const SbMatrix matrix = conjugate(target.outside, total);
  if (!isFinite(matrix)) return false;
  if (target.correction) {
    target.correction->matrix = matrix;
    return true;
  }
  if (matrix == SbMatrix::identity()) return true;

  SoMatrixTransform *correction = new SoMatrixTransform;
  correction->matrix = matrix;
  SoGroup *scope = keepsStateInside(target.node) && !target.leaks ? static_cast<SoGroup *>(new SoSeparator)
                                                                 : new SoTransformSeparator;
  scope->addChild(correction);
  scope->addChild(target.node);
  SoGroup *slot = scope;
  if (target.leaks) {
    SoMatrixTransform *handOn = new SoMatrixTransform;
    handOn->matrix = target.leak;
    slot = new SoGroup;
    slot->addChild(scope);
    slot->addChild(handOn);
  }
  target.parent->replaceChild(target.index, slot);
  target.correction = correction;
  return true;
}

namespace {

// Children of switches and levels of detail that are not shown are surveyed
// too, so that the model stays whole whichever is shown later; each sees the
// state as it is before the group, as it would when shown. The child shown
// now comes last and, as when drawn, leaves its state for what follows.
void surveyEveryChild(SoCallbackAction *action, const SoNode *node)
{
  const SoGroup *group = static_cast<const SoGroup *>(node);
  const int count = group->getNumChildren();
  int shown = -1;
  bool all = false;
  if (node->isOfType(SoSwitch::getClassTypeId())) {
    const int which = static_cast<const SoSwitch *>(node)->whichChild.getValue();
    all = which == SO_SWITCH_ALL;
    if (which >= 0 && which < count) shown = which;
  }
  SoState *state = action->getState();
  const auto survey = [&](int i) {
    const SoAction::PathCode code = action->getCurPathCode();
    action->pushCurPath(i, group->getChild(i));
    action->traverse(group->getChild(i));
    action->popCurPath(code);
  };
  for (int i = 0; i < count; ++i) {
    if (all || i == shown) {
      if (all) survey(i);
      continue;
    }
    state->push();
    survey(i);
    state->pop();
  }
  if (shown >= 0) survey(shown);
}

}  // namespace

struct SurveyCallbacks {
  static SoCallbackAction::Response before(void *data, SoCallbackAction *action, const SoNode *node)
  {
    auto &plan = *static_cast<IvWorldTransform::Plan *>(data);
    ++plan.nodesSurveyed;
    // Inside a node kit the path stays at the kit: only a node that ends the
    // path is entered at that depth.
    if (plan.boundaries.count(node) && action->getCurPath()->getTail() == node) {
      const size_t depth = static_cast<size_t>(action->getCurPath()->getLength() - 1);
      if (plan.entryModel.size() <= depth) plan.entryModel.resize(depth + 1);
      plan.entryModel[depth] = action->getModelMatrix();
    }
    if (plan.enterPart(action, node) == SoCallbackAction::PRUNE) return SoCallbackAction::PRUNE;
    if (showsOneChild(node)) {
      surveyEveryChild(action, node);
      return SoCallbackAction::PRUNE;
    }
    if (node->isOfType(SoShape::getClassTypeId())) plan.recordShape(action, node);
    if (node->isOfType(SoResetTransform::getClassTypeId())) plan.recordReset(action, node);
    return SoCallbackAction::CONTINUE;
  }

  static SoCallbackAction::Response after(void *data, SoCallbackAction *action, const SoNode *node)
  {
    auto &plan = *static_cast<IvWorldTransform::Plan *>(data);
    SoNode *n = const_cast<SoNode *>(node);
    const SbMatrix &model = action->getModelMatrix();
    const auto visit = [&](SoField &field, VertexList::Kind kind) {
      if (plan.listOfField.count(&field)) return;
      bool insideFile = false;
      const int target = plan.targetFor(action, insideFile);
      plan.listFor(field, kind, model, target, insideFile);
    };
    if (n->isOfType(SoCoordinate3::getClassTypeId())) {
      visit(static_cast<SoCoordinate3 *>(n)->point, VertexList::Points3);
    } else if (n->isOfType(SoCoordinate4::getClassTypeId())) {
      visit(static_cast<SoCoordinate4 *>(n)->point, VertexList::Points4);
    } else if (n->isOfType(SoNormal::getClassTypeId())) {
      visit(static_cast<SoNormal *>(n)->vector, VertexList::Normals);
    } else if (n->isOfType(SoVertexProperty::getClassTypeId())) {
      visit(static_cast<SoVertexProperty *>(n)->vertex, VertexList::Points3);
      visit(static_cast<SoVertexProperty *>(n)->normal, VertexList::Normals);
    }
    if (plan.boundaries.count(node) && action->getCurPath()->getTail() == node) plan.recordLeak(action, node);
    plan.leavePart(action, node);
    return SoCallbackAction::CONTINUE;
  }
};

IvWorldTransform::IvWorldTransform(SoCallbackAction &action, SoNode *root) : plan(new Plan)
{
  plan->root = root->isOfType(SoGroup::getClassTypeId()) ? static_cast<SoGroup *>(root) : nullptr;
  plan->findBoundaries(root);
  if (!plan->root) plan->wholeModel = false;
  action.addPreCallback(SoNode::getClassTypeId(), SurveyCallbacks::before, plan.get());
  action.addPostCallback(SoNode::getClassTypeId(), SurveyCallbacks::after, plan.get());
  action.apply(root);
  plan->decide();
}

IvWorldTransform::~IvWorldTransform() = default;

bool IvWorldTransform::apply(const SbMatrix &matrix)
{
  plan->total.multRight(matrix);
  if (plan->wholeModel) {
    if (!isFinite(plan->total)) return false;
    if (!plan->wholeMovement) {
      // After the cameras, which would otherwise move along and keep the
      // model where it was in the picture.
      int index = 0;
      while (index < plan->root->getNumChildren() &&
             plan->root->getChild(index)->isOfType(SoCamera::getClassTypeId()))
        ++index;
      plan->wholeMovement = new SoMatrixTransform;
      plan->root->insertChild(plan->wholeMovement, index);
    }
    plan->wholeMovement->matrix = plan->total;
    return plan->moveAfterResets();
  }
  bool finite = true;
  for (const auto &edit : plan->edits) {
    VertexList &list = plan->lists[edit.first];
    const SbMatrix local = conjugate(edit.second, matrix);
    if (!isFinite(local)) return false;
    switch (list.kind) {
    case VertexList::Points3:
      finite = transformPoints(local, *static_cast<SoMFVec3f *>(list.field)) && finite;
      break;
    case VertexList::Points4:
      finite = transformPoints(local, *static_cast<SoMFVec4f *>(list.field)) && finite;
      break;
    case VertexList::Normals:
      transformNormals(local, *static_cast<SoMFVec3f *>(list.field));
      break;
    }
  }
  for (Target &target : plan->targets)
    if (target.corrected) finite = plan->correct(target) && finite;
  return plan->moveAfterResets() && finite;
}

bool IvWorldTransform::exact() const { return plan->exact; }
