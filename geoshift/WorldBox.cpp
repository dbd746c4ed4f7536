#include "WorldBox.h"

#include <Inventor/SoPrimitiveVertex.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/nodes/SoShape.h>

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

SoCallbackAction::Response beforeShape(void *data, SoCallbackAction *action, const SoNode *node)
{
  auto &survey = *static_cast<BoxSurvey *>(data);
  survey.collecting = !(action->getModelMatrix() == SbMatrix::identity());
  survey.drew = false;
  if (!survey.collecting) addOwnBox(survey, action, node);
  return SoCallbackAction::CONTINUE;
}

// A shape that draws nothing here (a NURBS shape needs a drawing context to
// be cut into triangles) still counts by its own box.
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
  action.addTriangleCallback(SoShape::getClassTypeId(), triangle, &survey);
  action.addLineSegmentCallback(SoShape::getClassTypeId(), segment, &survey);
  action.addPointCallback(SoShape::getClassTypeId(), point, &survey);
  action.apply(root);
  return survey.box;
}
