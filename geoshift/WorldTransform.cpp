// SPDX-License-Identifier: BSD-3-Clause
#include "WorldTransform.h"

#include <Inventor/SbDPMatrix.h>
#include <Inventor/SoPath.h>
#include <Inventor/fields/SoField.h>
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/elements/SoCoordinateElement.h>
#include <Inventor/elements/SoNormalElement.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/misc/SoState.h>
#include <Inventor/nodekits/SoBaseKit.h>
#include <Inventor/nodes/SoArray.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCoordinate4.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoIndexedNurbsCurve.h>
#include <Inventor/nodes/SoIndexedNurbsSurface.h>
#include <Inventor/nodes/SoLOD.h>
#include <Inventor/nodes/SoLevelOfDetail.h>
#include <Inventor/nodes/SoMatrixTransform.h>
#include <Inventor/nodes/SoMultipleCopy.h>
#include <Inventor/nodes/SoCamera.h>
#include <Inventor/nodes/SoNormal.h>
#include <Inventor/nodes/SoNurbsCurve.h>
#include <Inventor/nodes/SoNurbsSurface.h>
#include <Inventor/nodes/SoPendulum.h>
#include <Inventor/nodes/SoResetTransform.h>
#include <Inventor/nodes/SoRotor.h>
#include <Inventor/nodes/SoShuttle.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTransformSeparator.h>
#include <Inventor/nodes/SoVertexProperty.h>
#include <Inventor/nodes/SoVertexShape.h>

#include <cmath>
#include <map>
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
  SoMatrixTransform *correction = nullptr;
};

// A ResetTransform inside a part drops whatever stands before the part, its
// correction too: what follows it is drawn in the world frame, at every place
// the part is drawn. Moving it takes M itself, put right after the reset.
struct Reset {
  SoGroup *parent = nullptr;  // null where the part cannot be edited (a File, a kit)
  SoNode *node = nullptr;
  std::vector<std::pair<const SoNode *, int>> places;  // slots of the parts it lies in
  SoMatrixTransform *movement = nullptr;
};

bool drawsVertexLists(const SoNode *node)
{
  return node->isOfType(SoVertexShape::getClassTypeId()) || node->isOfType(SoNurbsCurve::getClassTypeId()) ||
         node->isOfType(SoNurbsSurface::getClassTypeId()) ||
         node->isOfType(SoIndexedNurbsCurve::getClassTypeId()) ||
         node->isOfType(SoIndexedNurbsSurface::getClassTypeId());
}

bool showsOneChild(const SoNode *node)
{
  return node->isOfType(SoSwitch::getClassTypeId()) || node->isOfType(SoLOD::getClassTypeId()) ||
         node->isOfType(SoLevelOfDetail::getClassTypeId());
}

// Parts whose subgraph is drawn once per copy.
bool repeatsChildren(const SoNode *node)
{
  return node->isOfType(SoArray::getClassTypeId()) || node->isOfType(SoMultipleCopy::getClassTypeId());
}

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
  explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int find(int i)
  {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(int a, int b) { parent[find(a)] = find(b); }

private:
  std::vector<int> parent;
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
  if (place >= 0) resets[found->second].places.emplace_back(path->getNode(place - 1), path->getIndex(place));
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

  std::vector<char> drawn(lists.size(), 0), corrected(lists.size(), 0);
  std::vector<SbMatrix> model(lists.size());
  for (const ShapeUse &use : uses) {
    const int group = groupOf(use);
    if (group < 0) continue;
    if (!drawn[group]) {
      drawn[group] = 1;
      model[group] = use.model;
    } else if (!(model[group] == use.model)) {
      corrected[group] = 1;
    }
  }

  bool changed = true;
  while (changed) {
    changed = false;
    for (ShapeUse &use : uses) {
      const int group = groupOf(use);
      bool needsCorrection = use.forced || (group >= 0 && corrected[group]);
      if (!needsCorrection && use.target >= 0 && targets[use.target].corrected) {
        needsCorrection = true;
        use.forced = true;
        changed = true;
      }
      if (!needsCorrection) continue;
      if (group >= 0 && !corrected[group]) {
        corrected[group] = 1;
        changed = true;
      }
      if (use.target >= 0 && !targets[use.target].corrected) {
        targets[use.target].corrected = true;
        changed = true;
      }
    }
  }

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
    // Inside a node kit the path stays at the kit: only a node that ends the
    // path is entered at that depth.
    if (plan.boundaries.count(node) && action->getCurPath()->getTail() == node) {
      const size_t depth = static_cast<size_t>(action->getCurPath()->getLength() - 1);
      if (plan.entryModel.size() <= depth) plan.entryModel.resize(depth + 1);
      plan.entryModel[depth] = action->getModelMatrix();
    }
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
