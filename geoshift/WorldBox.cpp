// SPDX-License-Identifier: BSD-3-Clause
#include "WorldBox.h"

#include <Inventor/SoPrimitiveVertex.h>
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

namespace {

struct BoxSurvey {
  SbBox3f box;
  bool collecting = false;  // the current shape gives its drawn primitives
  bool drew = false;        // and it has given at least one
};

void addCorner(BoxSurvey &survey, SoCallbackAction *action, const SoPrimitiveVertex *v)
{
  SbVec3f world;
  action->getModelMatrix().multVecMatrix(v->getPoint(), world);
  survey.box.extendBy(world);
  survey.drew = true;
}

void triangle(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a, const SoPrimitiveVertex *b,
              const SoPrimitiveVertex *c)
{
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (!survey.collecting) return;
  addCorner(survey, action, a);
  addCorner(survey, action, b);
  addCorner(survey, action, c);
}

void segment(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a, const SoPrimitiveVertex *b)
{
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (!survey.collecting) return;
  addCorner(survey, action, a);
  addCorner(survey, action, b);
}

void point(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a)
{
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (survey.collecting) addCorner(survey, action, a);
}

// The shape's own box in its frame, carried to the world.
void addOwnBox(BoxSurvey &survey, SoCallbackAction *action, const SoNode *node)
{
  SbBox3f own;
  SbVec3f centre;
  const_cast<SoShape *>(static_cast<const SoShape *>(node))->computeBBox(action, own, centre);
  if (own.isEmpty()) return;
  own.transform(action->getModelMatrix());
  survey.box.extendBy(own);
}

// A NURBS shape needs a drawing context to be cut into triangles: it counts
// by its own box, carried out of its frame.
bool cutOnlyWhenDrawn(const SoNode *node)
{
  return node->isOfType(SoNurbsCurve::getClassTypeId()) || node->isOfType(SoNurbsSurface::getClassTypeId()) ||
         node->isOfType(SoIndexedNurbsCurve::getClassTypeId()) ||
         node->isOfType(SoIndexedNurbsSurface::getClassTypeId());
}

// The points a vertex shape draws, each carried to the world. They are taken
// from its lists by its indices rather than from the primitives it would
// generate: a damaged model's index past the end of a list must not be
// followed.
void addDrawnPoints(BoxSurvey &survey, SoCallbackAction *action, const SoVertexShape *shape)
{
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
SoCallbackAction::Response beforeShape(void *data, SoCallbackAction *action, const SoNode *node)
{
  auto &survey = *static_cast<BoxSurvey *>(data);
  survey.collecting = !(action->getModelMatrix() == SbMatrix::identity()) && !cutOnlyWhenDrawn(node);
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
SoCallbackAction::Response everyLevel(void *, SoCallbackAction *action, const SoNode *node)
{
  const SoGroup *group = static_cast<const SoGroup *>(node);
  for (int i = 0; i < group->getNumChildren(); ++i) {
    const SoAction::PathCode code = action->getCurPathCode();
    action->pushCurPath(i, group->getChild(i));
    action->traverse(group->getChild(i));
    action->popCurPath(code);
  }
  return SoCallbackAction::PRUNE;
}

SoCallbackAction::Response resetBox(void *data, SoCallbackAction *, const SoNode *node)
{
  if (static_cast<const SoResetTransform *>(node)->whatToReset.getValue() & SoResetTransform::BBOX)
    static_cast<BoxSurvey *>(data)->box.makeEmpty();
  return SoCallbackAction::CONTINUE;
}

// A shape that draws nothing here still counts by its own box.
SoCallbackAction::Response afterShape(void *data, SoCallbackAction *action, const SoNode *node)
{
  auto &survey = *static_cast<BoxSurvey *>(data);
  if (survey.collecting && !survey.drew) addOwnBox(survey, action, node);
  survey.collecting = false;
  return SoCallbackAction::CONTINUE;
}

}  // namespace

SbBox3f worldBoxOf(SoNode *root)
{
  BoxSurvey survey;
  SoCallbackAction action;
  action.addPreCallback(SoShape::getClassTypeId(), beforeShape, &survey);
  action.addPostCallback(SoShape::getClassTypeId(), afterShape, &survey);
  action.addPreCallback(SoLOD::getClassTypeId(), everyLevel, nullptr);
  action.addPreCallback(SoLevelOfDetail::getClassTypeId(), everyLevel, nullptr);
  action.addPreCallback(SoResetTransform::getClassTypeId(), resetBox, &survey);
  action.addTriangleCallback(SoShape::getClassTypeId(), triangle, &survey);
  action.addLineSegmentCallback(SoShape::getClassTypeId(), segment, &survey);
  action.addPointCallback(SoShape::getClassTypeId(), point, &survey);
  action.apply(root);
  return survey.box;
}
