// SPDX-License-Identifier: BSD-3-Clause
#include "ModelMove.h"

#include "VertexMaths.h"

#include <Inventor/SbBox.h>

namespace {

// A value the matrix carries past the largest float (huge coordinates times a
// large factor) is blamed on what can enlarge: a factor that stretches some
// axis, else the translation, else the rotation (which can still lift one
// component of a long vector past the limit).
Outcome overflowOutcome(const SbMatrix &matrix) {
  for (int r = 0; r < 3; ++r) {
    const SbVec3f axis(matrix[r][0], matrix[r][1], matrix[r][2]);
    if (axis.length() > 1.0f + 1e-6f) return Outcome::InvalidScaling;
  }
  if (SbVec3f(matrix[3][0], matrix[3][1], matrix[3][2]) != SbVec3f(0, 0, 0)) return Outcome::InvalidTranslation;
  return Outcome::InvalidRotation;
}

// The translation that moves the centre of the box to the origin, each
// component formed in extended precision and rounded once.
SbVec3f centringOffset(const SbBox3f &bbox) {
  const SbVec3f &min = bbox.getMin();
  const SbVec3f &max = bbox.getMax();
  SbVec3f c;
  for (int i = 0; i < 3; ++i) c[i] = static_cast<float>(-(static_cast<long double>(min[i]) + max[i]) / 2.0L);
  return c;
}

}  // namespace

ModelMove::ModelMove(SoNode *root, const SbMatrix &matrix)
    : root(root), matrix(matrix), survey(surveyScene(root)), plan(planFor(survey, mirrors(matrix))) {}

Outcome ModelMove::apply() {
  if (!plan.exact) return Outcome::ResetInsidePart;
  edit.emplace(survey, plan);
  if (mirrors(matrix) && !edit->canMirror()) return Outcome::MirrorInsidePart;
  if (mirrors(matrix) && !edit->canMirrorClockwise()) return Outcome::MirrorClockwisePart;
  if (!edit->apply(matrix)) return overflowOutcome(matrix);
  return Outcome::Done;
}

Outcome ModelMove::centre(unsigned long limit) {
  SbBox3f bbox;
  if (!worldBoxOf(root, bbox, limit)) return Outcome::TooManyToCentre;
  // The composed matrix has done its work; the second pass only moves.
  SbMatrix offset;
  offset.setTranslate(centringOffset(bbox));
  if (!edit->apply(offset)) return overflowOutcome(offset);
  return Outcome::Done;
}
