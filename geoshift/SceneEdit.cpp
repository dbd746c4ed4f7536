// SPDX-License-Identifier: BSD-3-Clause
#include "SceneEdit.h"

#include "VertexMaths.h"

#include <SceneNodes.h>

#include <Inventor/fields/SoMFVec3f.h>
#include <Inventor/fields/SoMFVec4f.h>
#include <Inventor/nodes/SoCamera.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoMatrixTransform.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTransformSeparator.h>

using ivcommon::keepsStateInside;

SceneEdit::SceneEdit(const Survey &survey, const Plan &plan)
    : survey(survey),
      plan(plan),
      corrections(survey.places.size(), nullptr),
      movements(survey.resets.size(), nullptr),
      winding(survey, plan) {}

// After a reset the frame is the world's: the movement is the whole matrix.
bool SceneEdit::moveAfterResets() {
  if (!isFinite(total)) return false;
  for (int i : plan.movedResets) {
    const Reset &reset = survey.resets[i];
    if (!movements[i]) {
      const int index = reset.parent->findChild(reset.node);
      if (index < 0) continue;
      movements[i] = new SoMatrixTransform;
      reset.parent->insertChild(movements[i], index + 1);
    }
    movements[i]->matrix = total;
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
bool SceneEdit::correct(int i) {
  const Place &place = survey.places[i];
  const SbMatrix matrix = conjugate(place.outside, total);
  if (!isFinite(matrix)) return false;
  if (corrections[i]) {
    corrections[i]->matrix = matrix;
    return true;
  }
  if (matrix == SbMatrix::identity()) return true;

  SoMatrixTransform *correction = new SoMatrixTransform;
  correction->matrix = matrix;
  SoGroup *scope =
      keepsStateInside(place.node) && !place.leaks ? static_cast<SoGroup *>(new SoSeparator) : new SoTransformSeparator;
  scope->addChild(correction);
  scope->addChild(place.node);
  SoGroup *slot = scope;
  if (place.leaks) {
    SoMatrixTransform *handOn = new SoMatrixTransform;
    handOn->matrix = place.leak;
    slot = new SoGroup;
    slot->addChild(scope);
    slot->addChild(handOn);
  }
  place.parent->replaceChild(place.index, slot);
  corrections[i] = correction;
  return true;
}

bool SceneEdit::apply(const SbMatrix &matrix) {
  total.multRight(matrix);
  const bool finite = move(matrix);
  winding.follow(mirrors(total));
  return finite;
}

bool SceneEdit::move(const SbMatrix &matrix) {
  if (plan.wholeModel) {
    if (!isFinite(total)) return false;
    if (!wholeMovement) {
      // After the cameras, which would otherwise move along and keep the
      // model where it was in the picture.
      SoGroup *top = survey.top;
      int index = 0;
      while (index < top->getNumChildren() && top->getChild(index)->isOfType(SoCamera::getClassTypeId())) ++index;
      wholeMovement = new SoMatrixTransform;
      top->insertChild(wholeMovement, index);
    }
    wholeMovement->matrix = total;
    return moveAfterResets();
  }
  bool finite = true;
  for (const auto &edit : plan.edits) {
    const VertexList &list = survey.lists[edit.first];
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
  for (int place : plan.corrected) finite = correct(place) && finite;
  return moveAfterResets() && finite;
}
