// SPDX-License-Identifier: BSD-3-Clause
#include "Survey.h"

#include "FaceWinding.h"
#include "PartMemo.h"

#include <SceneNodes.h>
#include <SceneWalk.h>

#include <Inventor/SbDPMatrix.h>
#include <Inventor/SoPath.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/elements/SoCoordinateElement.h>
#include <Inventor/elements/SoModelMatrixElement.h>
#include <Inventor/elements/SoNormalElement.h>
#include <Inventor/fields/SoField.h>
#include <Inventor/fields/SoMFVec3f.h>
#include <Inventor/fields/SoMFVec4f.h>
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/misc/SoState.h>
#include <Inventor/nodekits/SoBaseKit.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCoordinate4.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoMaterialBinding.h>
#include <Inventor/nodes/SoNonIndexedShape.h>
#include <Inventor/nodes/SoNormal.h>
#include <Inventor/nodes/SoPendulum.h>
#include <Inventor/nodes/SoQuadMesh.h>
#include <Inventor/nodes/SoResetTransform.h>
#include <Inventor/nodes/SoRotor.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoShapeHints.h>
#include <Inventor/nodes/SoShuttle.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoVertexProperty.h>
#include <Inventor/nodes/SoVertexShape.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

using ivcommon::drawsVertexLists;
using ivcommon::keepsStateInside;
using ivcommon::kMaxSceneDepth;
using ivcommon::repeatsChildren;
using ivcommon::showsOneChild;
using ivcommon::walkScene;

namespace {

// A transformation that changes while the model is shown: the animated ones,
// and any whose values an engine or another field drives. A list under it is
// right after editing at one moment only; a movement put before it, in the
// frame it is placed in, stays right at every moment.
bool changesWhileShown(const SoNode *node) {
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

}  // namespace

struct Surveyor {
  Survey out;
  std::vector<VertexList> &lists = out.lists;
  std::vector<ShapeUse> &uses = out.uses;
  std::vector<Place> &places = out.places;
  std::map<Slot, int> &placeAt = out.placeAt;
  std::vector<Reset> &resets = out.resets;
  UnionFind &units = out.units;
  std::vector<char> &seeded = out.seeded;
  bool &wholeModel = out.wholeModel;
  std::unordered_map<const SoField *, int> listOfField;
  std::unordered_map<const void *, int> listOfData;  // what the state elements point at
  std::map<std::pair<const SoNode *, const SoNode *>, int> resetAt;

  // Nodes that can stand for a whole part needing one correction: reached by
  // more than one path, repeated, or with contents not ours to edit.
  std::unordered_set<const SoNode *> boundaries;
  // Parts holding a changing transformation: moved whole by their correction.
  std::unordered_set<const SoNode *> moving;
  std::vector<SbMatrix> entryModel;  // by path depth, for boundaries entered

  std::vector<Part> parts;
  PartMemo surveyed;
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
  std::set<std::pair<int, Slot>> placed;  // (part, place) handed on
  size_t nodesSurveyed = 0;

  int newUnit() {
    seeded.push_back(0);
    return units.add();
  }
  void seed(int unit) {
    if (unit >= 0) seeded[unit] = 1;
  }
  int container(SoCallbackAction *action);
  SoCallbackAction::Response enterPart(SoCallbackAction *action, const SoNode *node);
  void leavePart(SoCallbackAction *action, const SoNode *node);
  void linkPart(SoCallbackAction *action, int part);
  void addToEnclosing(SoCallbackAction *action, int part);
  void placeResets(int part, const Slot &place);
  bool placeOf(SoCallbackAction *action, Slot &place);

  void findBoundaries(SoNode *root);
  int listFor(SoField &field, VertexList::Kind kind, const SbMatrix &model, int target, bool fixed);
  int placeFor(SoCallbackAction *action, bool &insideFile);
  // Nodes in the contents of a File node. Inside a node kit the path stays
  // at the kit, so a File there is not on the path of what it holds.
  std::unordered_set<const SoNode *> inFile;
  bool withinFile(const SoNode *node, bool onPath) const { return onPath || inFile.count(node) > 0; }
  void recordShape(SoCallbackAction *action, const SoNode *shape);
  void recordLeak(SoCallbackAction *action, const SoNode *node);
  void recordReset(SoCallbackAction *action, const SoNode *node);
};

// Counts the slots every node fills in the graph; a node in more than one
// slot is drawn by more than one path.
void Surveyor::findBoundaries(SoNode *root) {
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
    if (node->isOfType(SoFile::getClassTypeId()) && !inFile.count(node))
      walkScene(node, [&](SoNode *inner) {
        if (inner != node) inFile.insert(inner);
        return true;
      });
    const SoChildList *children = node->getChildren();
    if (!children) continue;
    for (int i = 0; i < children->getLength(); ++i) {
      SoNode *child = (*children)[i];
      if (++slots[child] == 1) {
        pending.push_back(child);
        parentOf[child] = node;
      } else
        boundaries.insert(child);
      if (slots[child] == 2 && child->getChildren() && child->getChildren()->getLength() > 0) shared.insert(child);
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

int Surveyor::listFor(SoField &field, VertexList::Kind kind, const SbMatrix &model, int target, bool fixed) {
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
int Surveyor::placeFor(SoCallbackAction *action, bool &insideFile) {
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
  const auto found = placeAt.find(key);
  if (found != placeAt.end()) return found->second;
  Place target;
  target.parent = static_cast<SoGroup *>(parent);
  target.index = key.second;
  target.node = path->getNode(place);
  const bool entered = boundaries.count(target.node) && static_cast<size_t>(place) < entryModel.size();
  target.outside = entered ? entryModel[place] : action->getModelMatrix();
  target.unit = newUnit();
  const int id = static_cast<int>(places.size());
  places.push_back(target);
  placeAt.emplace(key, id);
  return id;
}

void Surveyor::recordShape(SoCallbackAction *action, const SoNode *shape) {
  ShapeUse use;
  use.model = action->getModelMatrix();
  use.shape = const_cast<SoNode *>(shape);
  use.hints = governingShapeHints(action);
  bool insideFile = false;
  use.place = placeFor(action, insideFile);
  insideFile = withinFile(shape, insideFile);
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
      use.coords = listFor(own->vertex, VertexList::Points3, use.model, use.place, insideFile);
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
      use.normals = listFor(own->normal, VertexList::Normals, use.model, use.place, insideFile);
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
    use.makesNormals = use.normals < 0 && drawsFaces(shape);
    use.normalsFollowOrder = !shape->isOfType(SoQuadMesh::getClassTypeId());
    const bool ownColours = own && own->orderedRGBA.getNum() > 0;
    const int materialBinding = ownColours ? own->materialBinding.getValue() : action->getMaterialBinding();
    use.valuesInVertexOrder = materialBinding == SoMaterialBinding::PER_VERTEX ||
                              action->getTextureCoordinateBinding() == SoTextureCoordinateBinding::PER_VERTEX;
    // Without index lists, colours bound to vertices and any texture
    // coordinates are taken one per vertex, in order.
    if (shape->isOfType(SoNonIndexedShape::getClassTypeId()))
      use.valuesInVertexOrder = use.valuesInVertexOrder || materialBinding == SoMaterialBinding::PER_VERTEX_INDEXED ||
                                (own && own->texCoord.getNum() > 0) || action->getNumTextureCoordinates() > 0;
  }
  const SoPath *path = action->getCurPath();
  if (!insideFile && path->getTail() == shape && path->getLength() >= 2 &&
      path->getNodeFromTail(1)->isOfType(SoGroup::getClassTypeId()))
    use.parent = static_cast<SoGroup *>(path->getNodeFromTail(1));
  // The shape is corrected with the part it is surveyed in, or else with its
  // place; its lists go with it.
  const int coordsUnit = use.coords >= 0 ? lists[use.coords].unit : -1;
  const int normalsUnit = use.normals >= 0 ? lists[use.normals].unit : -1;
  const int around = open.empty() ? (use.place >= 0 ? places[use.place].unit : -1) : parts[open.back().part].unit;
  units.join(coordsUnit, normalsUnit);
  units.join(coordsUnit, around);
  units.join(normalsUnit, around);
  use.unit = around >= 0 ? around : coordsUnit >= 0 ? coordsUnit : normalsUnit;
  if (use.forced) seed(use.unit);
  if (!open.empty()) parts[open.back().part].draws = true;
  uses.push_back(use);
}

// A boundary that is a plain group can leave a transformation behind for its
// later siblings; a correction scoped around it must hand that on.
void Surveyor::recordLeak(SoCallbackAction *action, const SoNode *node) {
  const SoPath *path = action->getCurPath();
  const int depth = path->getLength() - 1;
  if (depth < 1) return;
  const auto found = placeAt.find(std::make_pair(path->getNode(depth - 1), path->getIndex(depth)));
  if (found == placeAt.end()) return;
  Place &target = places[found->second];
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
void Surveyor::recordReset(SoCallbackAction *action, const SoNode *node) {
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
bool Surveyor::placeOf(SoCallbackAction *action, Slot &place) {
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
int Surveyor::container(SoCallbackAction *action) {
  if (!open.empty()) return parts[open.back().part].unit;
  bool insideFile = false;
  const int target = placeFor(action, insideFile);
  return target >= 0 ? places[target].unit : -1;
}

// Resets of a part met again lie in one more place.
void Surveyor::placeResets(int part, const Slot &place) {
  if (!parts[part].resets || !placed.emplace(part, place).second) return;
  for (int reset : parts[part].resetIds) resets[reset].places.insert(place);
  for (int inner : parts[part].inner) placeResets(inner, place);
}

// A part surveyed before is drawn once more, here.
void Surveyor::linkPart(SoCallbackAction *action, int part) {
  addToEnclosing(action, part);
  Slot place;
  if (parts[part].resets && placeOf(action, place)) placeResets(part, place);
}

// A part reached by more than one path, or repeated, is surveyed once per
// entry state; met again under a state surveyed before, it is skipped, with
// the state it leaves behind set as it would have left it.
SoCallbackAction::Response Surveyor::enterPart(SoCallbackAction *action, const SoNode *node) {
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
  PartVisits &known = surveyed.of(key);
  const SbMatrix &model = action->getModelMatrix();

  const PartVisit *again = known.finishedAt(model);
  const bool sameModel = again != nullptr;
  SbMatrix leak = SbMatrix::identity();
  bool leaks = false;
  if (!again && nodesSurveyed > FULL_SURVEY_NODES && known.firstFinished()) {
    again = known.firstFinished();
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
  open.push_back({node, visit.part, &known, known.start(visit)});
  return SoCallbackAction::CONTINUE;
}

void Surveyor::leavePart(SoCallbackAction *action, const SoNode *node) {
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

  addToEnclosing(action, done.part);
}

// The part, whole, is one more thing that the part around it holds.
void Surveyor::addToEnclosing(SoCallbackAction *action, int part) {
  if (!open.empty()) {
    Part &around = parts[open.back().part];
    around.inner.push_back(part);
    around.draws = around.draws || parts[part].draws;
    around.resets = around.resets || parts[part].resets;
  }
  if (parts[part].draws) units.join(parts[part].unit, container(action));
}

namespace {

// Children of switches and levels of detail that are not shown are surveyed
// too, so that the model stays whole whichever is shown later; each sees the
// state as it is before the group, as it would when shown. The child shown
// now comes last and, as when drawn, leaves its state for what follows.
void surveyEveryChild(SoCallbackAction *action, const SoNode *node) {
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
  static SoCallbackAction::Response before(void *data, SoCallbackAction *action, const SoNode *node) {
    auto &surveyor = *static_cast<Surveyor *>(data);
    ++surveyor.nodesSurveyed;
    // Reading refuses graphs deeper than this (and graphs that contain
    // themselves); no survey goes deeper whatever it is given.
    if (action->getCurPath()->getLength() > kMaxSceneDepth) return SoCallbackAction::PRUNE;
    // Inside a node kit the path stays at the kit: only a node that ends the
    // path is entered at that depth.
    if (surveyor.boundaries.count(node) && action->getCurPath()->getTail() == node) {
      const size_t depth = static_cast<size_t>(action->getCurPath()->getLength() - 1);
      if (surveyor.entryModel.size() <= depth) surveyor.entryModel.resize(depth + 1);
      surveyor.entryModel[depth] = action->getModelMatrix();
    }
    if (surveyor.enterPart(action, node) == SoCallbackAction::PRUNE) return SoCallbackAction::PRUNE;
    if (showsOneChild(node)) {
      surveyEveryChild(action, node);
      return SoCallbackAction::PRUNE;
    }
    if (node->isOfType(SoShape::getClassTypeId())) surveyor.recordShape(action, node);
    if (node->isOfType(SoResetTransform::getClassTypeId())) surveyor.recordReset(action, node);
    if (node->isOfType(SoShapeHints::getClassTypeId())) noteShapeHints(action, node);
    return SoCallbackAction::CONTINUE;
  }

  static SoCallbackAction::Response after(void *data, SoCallbackAction *action, const SoNode *node) {
    auto &surveyor = *static_cast<Surveyor *>(data);
    SoNode *n = const_cast<SoNode *>(node);
    const SbMatrix &model = action->getModelMatrix();
    const auto visit = [&](SoField &field, VertexList::Kind kind) {
      if (surveyor.listOfField.count(&field)) return;
      bool insideFile = false;
      const int target = surveyor.placeFor(action, insideFile);
      surveyor.listFor(field, kind, model, target, surveyor.withinFile(node, insideFile));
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
    if (surveyor.boundaries.count(node) && action->getCurPath()->getTail() == node) surveyor.recordLeak(action, node);
    surveyor.leavePart(action, node);
    return SoCallbackAction::CONTINUE;
  }
};

Survey surveyScene(SoNode *root) {
  Surveyor surveyor;
  surveyor.out.top = root->isOfType(SoGroup::getClassTypeId()) ? static_cast<SoGroup *>(root) : nullptr;
  surveyor.findBoundaries(root);
  if (!surveyor.out.top) surveyor.out.wholeModel = false;
  SoCallbackAction action;
  enableShapeHintsTracking(action);
  action.addPreCallback(SoNode::getClassTypeId(), SurveyCallbacks::before, &surveyor);
  action.addPostCallback(SoNode::getClassTypeId(), SurveyCallbacks::after, &surveyor);
  action.apply(root);
  return std::move(surveyor.out);
}
