// SPDX-License-Identifier: BSD-3-Clause
#include "WorldBox.h"

#include <Inventor/SoPrimitiveVertex.h>
#include <SceneNodes.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/elements/SoCoordinateElement.h>
#include <Inventor/nodes/SoIndexedNurbsCurve.h>
#include <Inventor/nodes/SoIndexedNurbsSurface.h>
#include <Inventor/nodes/SoIndexedShape.h>
#include <Inventor/nodes/SoLOD.h>
#include <Inventor/nodes/SoLevelOfDetail.h>
#include <Inventor/nodes/SoNonIndexedShape.h>
#include <Inventor/nodes/SoNurbsCurve.h>
#include <Inventor/nodes/SoNurbsSurface.h>
#include <Inventor/nodes/SoResetTransform.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoVertexProperty.h>
#include <Inventor/nodes/SoVertexShape.h>
#include <Inventor/nodes/SoCamera.h>
#include <Inventor/nodes/SoComplexity.h>
#include <Inventor/nodes/SoCone.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoCylinder.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/nodes/SoSwitch.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

using ivcommon::drawsVertexLists;
using ivcommon::isNurbsShape;

namespace {

// A separator entered under one state adds the same points to the box
// whenever it is entered under that state again: it is surveyed once per
// state, not once per path. The state that matters is the model matrix and
// what its shapes could draw from outside it (coordinates, complexity).
struct SeparatorKey {
  const SoNode *node;
  float model[16];
  const void *coords;
  int coordCount;
  float complexity;
  int complexityType;
  // Numbers by their bits: a model matrix equal by value but not by bits
  // leads to other points.
  bool operator==(const SeparatorKey &o) const {
    return node == o.node && std::memcmp(model, o.model, sizeof model) == 0 && coords == o.coords &&
           coordCount == o.coordCount && std::memcmp(&complexity, &o.complexity, sizeof complexity) == 0 &&
           complexityType == o.complexityType;
  }
};

struct SeparatorKeyHash {
  size_t operator()(const SeparatorKey &k) const {
    const size_t model =
        std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(k.model), sizeof k.model));
    return model ^ (std::hash<const void *>()(k.node) * 31 + std::hash<const void *>()(k.coords)) * 1000003u ^
           static_cast<size_t>(k.coordCount);
  }
};

struct BoxSurvey {
  explicit BoxSurvey(unsigned long limit) : limit(limit) {}
  const unsigned long limit;  // of `drawn`
  SbBox3f box;
  bool collecting = false;  // the current shape gives its drawn primitives
  bool drew = false;        // and it has given at least one
  size_t drawn = 0;         // separators and shapes entered, every copy counted
  bool tooMany = false;
  std::unordered_set<SeparatorKey, SeparatorKeyHash> done;
  // Separators being surveyed, innermost last; a separator whose box could
  // depend on more than its key (a reset of the box, a camera, shapes this
  // survey does not know) is never skipped.
  struct Open {
    const SoNode *node;
    SeparatorKey key;
    bool plain;
  };
  std::vector<Open> open;
  void notPlain() {
    if (!open.empty()) open.back().plain = false;
  }
};

constexpr size_t KEPT_SEPARATOR_STATES = 1u << 18;

SeparatorKey keyOf(SoCallbackAction *action, const SoNode *node) {
  SeparatorKey key;
  key.node = node;
  std::memcpy(key.model, action->getModelMatrix()[0], sizeof key.model);
  const SoCoordinateElement *coords = SoCoordinateElement::getInstance(action->getState());
  key.coords = coords->is3D() ? static_cast<const void *>(coords->getArrayPtr3())
                              : static_cast<const void *>(coords->getArrayPtr4());
  key.coordCount = coords->getNum();
  key.complexity = action->getComplexity();
  key.complexityType = static_cast<int>(action->getComplexityType());
  return key;
}

SoCallbackAction::Response enterSeparator(void *data, SoCallbackAction *action, const SoNode *node) {
  auto &survey = *static_cast<BoxSurvey *>(data);
  const SeparatorKey key = keyOf(action, node);
  if (survey.done.count(key)) return SoCallbackAction::PRUNE;
  if (++survey.drawn > survey.limit) {
    survey.tooMany = true;
    return SoCallbackAction::ABORT;
  }
  survey.open.push_back({node, key, true});
  return SoCallbackAction::CONTINUE;
}

SoCallbackAction::Response leaveSeparator(void *data, SoCallbackAction *, const SoNode *node) {
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (survey.open.empty() || survey.open.back().node != node) return SoCallbackAction::CONTINUE;
  const BoxSurvey::Open done = survey.open.back();
  survey.open.pop_back();
  // Kept up to a bound: a model with more states than that repeats nothing
  // often enough to be worth the memory.
  if (done.plain && survey.done.size() < KEPT_SEPARATOR_STATES)
    survey.done.insert(done.key);
  else
    survey.notPlain();
  return SoCallbackAction::CONTINUE;
}

// Shapes whose box depends on their fields and the state in the key only.
bool plainShape(SoCallbackAction *action, const SoNode *node) {
  if (action->getComplexityType() == SoComplexity::SCREEN_SPACE) return false;
  return drawsVertexLists(node) || node->isOfType(SoCube::getClassTypeId()) ||
         node->isOfType(SoSphere::getClassTypeId()) || node->isOfType(SoCone::getClassTypeId()) ||
         node->isOfType(SoCylinder::getClassTypeId());
}

SoCallbackAction::Response notPlain(void *data, SoCallbackAction *, const SoNode *) {
  static_cast<BoxSurvey *>(data)->notPlain();
  return SoCallbackAction::CONTINUE;
}

// A switch that shows the child an outer switch chose depends on more than
// the key.
SoCallbackAction::Response inheritsChoice(void *data, SoCallbackAction *, const SoNode *node) {
  if (static_cast<const SoSwitch *>(node)->whichChild.getValue() == SO_SWITCH_INHERIT)
    static_cast<BoxSurvey *>(data)->notPlain();
  return SoCallbackAction::CONTINUE;
}

void addCorner(BoxSurvey &survey, SoCallbackAction *action, const SoPrimitiveVertex *v) {
  SbVec3f world;
  action->getModelMatrix().multVecMatrix(v->getPoint(), world);
  survey.box.extendBy(world);
  survey.drew = true;
}

void triangle(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a, const SoPrimitiveVertex *b,
              const SoPrimitiveVertex *c) {
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (!survey.collecting) return;
  addCorner(survey, action, a);
  addCorner(survey, action, b);
  addCorner(survey, action, c);
}

void segment(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a, const SoPrimitiveVertex *b) {
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (!survey.collecting) return;
  addCorner(survey, action, a);
  addCorner(survey, action, b);
}

void point(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a) {
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (survey.collecting) addCorner(survey, action, a);
}

// The shape's own box in its frame, carried to the world.
void addOwnBox(BoxSurvey &survey, SoCallbackAction *action, const SoNode *node) {
  SbBox3f own;
  SbVec3f centre;
  const_cast<SoShape *>(static_cast<const SoShape *>(node))->computeBBox(action, own, centre);
  if (own.isEmpty()) return;
  own.transform(action->getModelMatrix());
  survey.box.extendBy(own);
}

// The points a vertex shape draws, each carried to the world. They are taken
// from its lists by its indices rather than from the primitives it would
// generate: a damaged model's index past the end of a list must not be
// followed.
void addDrawnPoints(BoxSurvey &survey, SoCallbackAction *action, const SoVertexShape *shape) {
  const SbVec3f *own = nullptr;
  int count = 0;
  const SoNode *property = shape->vertexProperty.getValue();
  if (property && property->isOfType(SoVertexProperty::getClassTypeId())) {
    const SoMFVec3f &vertex = static_cast<const SoVertexProperty *>(property)->vertex;
    own = vertex.getValues(0);
    count = vertex.getNum();
  }
  const SoCoordinateElement *coords = SoCoordinateElement::getInstance(action->getState());
  if (count == 0) count = coords->getNum();
  const SbMatrix &model = action->getModelMatrix();
  const auto add = [&](int index) {
    if (index < 0 || index >= count) return;
    SbVec3f world;
    model.multVecMatrix(own ? own[index] : coords->get3(index), world);
    survey.box.extendBy(world);
  };
  if (shape->isOfType(SoIndexedShape::getClassTypeId())) {
    const SoMFInt32 &indices = static_cast<const SoIndexedShape *>(shape)->coordIndex;
    const int32_t *index = indices.getValues(0);
    for (int i = 0; i < indices.getNum(); ++i) add(index[i]);
  } else {
    int first = 0;
    if (shape->isOfType(SoNonIndexedShape::getClassTypeId()))
      first = static_cast<const SoNonIndexedShape *>(shape)->startIndex.getValue();
    for (int i = first < 0 ? 0 : first; i < count; ++i) add(i);
  }
}

// A shape that gives its own box is not cut into primitives at all.
SoCallbackAction::Response beforeShape(void *data, SoCallbackAction *action, const SoNode *node) {
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (++survey.drawn > survey.limit) {
    survey.tooMany = true;
    return SoCallbackAction::ABORT;
  }
  if (!plainShape(action, node)) survey.notPlain();
  survey.collecting = !(action->getModelMatrix() == SbMatrix::identity()) && !isNurbsShape(node);
  survey.drew = false;
  if (!survey.collecting) {
    addOwnBox(survey, action, node);
    return SoCallbackAction::PRUNE;
  }
  if (node->isOfType(SoVertexShape::getClassTypeId())) {
    addDrawnPoints(survey, action, static_cast<const SoVertexShape *>(node));
    survey.collecting = false;
    return SoCallbackAction::PRUNE;
  }
  return SoCallbackAction::CONTINUE;
}

// Taken as the bounding box action takes them, so that a model drawn in the
// world frame is centred exactly as by that action: every child of a level
// of detail counts, one after the other, and a reset of the box forgets what
// came before.
SoCallbackAction::Response everyLevel(void *, SoCallbackAction *action, const SoNode *node) {
  const SoGroup *group = static_cast<const SoGroup *>(node);
  for (int i = 0; i < group->getNumChildren(); ++i) {
    const SoAction::PathCode code = action->getCurPathCode();
    action->pushCurPath(i, group->getChild(i));
    action->traverse(group->getChild(i));
    action->popCurPath(code);
  }
  return SoCallbackAction::PRUNE;
}

SoCallbackAction::Response resetBox(void *data, SoCallbackAction *, const SoNode *node) {
  if (static_cast<const SoResetTransform *>(node)->whatToReset.getValue() & SoResetTransform::BBOX) {
    static_cast<BoxSurvey *>(data)->box.makeEmpty();
    static_cast<BoxSurvey *>(data)->notPlain();
  }
  return SoCallbackAction::CONTINUE;
}

// A shape that draws nothing here still counts by its own box.
SoCallbackAction::Response afterShape(void *data, SoCallbackAction *action, const SoNode *node) {
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (survey.collecting && !survey.drew) addOwnBox(survey, action, node);
  survey.collecting = false;
  return SoCallbackAction::CONTINUE;
}

}  // namespace

bool worldBoxOf(SoNode *root, SbBox3f &box, unsigned long limit) {
  BoxSurvey survey(limit);
  SoCallbackAction action;
  action.addPreCallback(SoSeparator::getClassTypeId(), enterSeparator, &survey);
  action.addPostCallback(SoSeparator::getClassTypeId(), leaveSeparator, &survey);
  action.addPreCallback(SoCamera::getClassTypeId(), notPlain, &survey);
  action.addPreCallback(SoSwitch::getClassTypeId(), inheritsChoice, &survey);
  action.addPreCallback(SoShape::getClassTypeId(), beforeShape, &survey);
  action.addPostCallback(SoShape::getClassTypeId(), afterShape, &survey);
  action.addPreCallback(SoLOD::getClassTypeId(), everyLevel, nullptr);
  action.addPreCallback(SoLevelOfDetail::getClassTypeId(), everyLevel, nullptr);
  action.addPreCallback(SoResetTransform::getClassTypeId(), resetBox, &survey);
  action.addTriangleCallback(SoShape::getClassTypeId(), triangle, &survey);
  action.addLineSegmentCallback(SoShape::getClassTypeId(), segment, &survey);
  action.addPointCallback(SoShape::getClassTypeId(), point, &survey);
  action.apply(root);
  box = survey.box;
  return !survey.tooMany;
}
