// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Moving a whole model by one matrix in world space, last step: the plan
// applied to the scene, as often as the model is moved.

#include "FaceWinding.h"
#include "Plan.h"
#include "Survey.h"

#include <Inventor/SbLinear.h>

#include <vector>

class SoMatrixTransform;

class SceneEdit {
public:
  // Both must outlive the edit.
  SceneEdit(const Survey &survey, const Plan &plan);

  // Moves the model by `matrix` in world space, after whatever earlier calls
  // moved it by. Returns false when a coordinate, normal or correction came
  // out as no finite number (an overflow); the scene must not be written then.
  // While the movement so far mirrors, the winding the model states is
  // turned over (FaceWinding.h), so that every face keeps its outside out.
  bool apply(const SbMatrix &matrix);

  // False when a mirroring movement could not keep every outside out: the
  // scene must not be written mirrored then.
  bool canMirror() const { return winding.canTurn(); }
  bool canMirrorClockwise() const { return winding.canTurnClockwise(); }

private:
  bool move(const SbMatrix &matrix);
  bool correct(int place);
  bool moveAfterResets();

  const Survey &survey;
  const Plan &plan;
  SbMatrix total = SbMatrix::identity();
  std::vector<SoMatrixTransform *> corrections;  // by place, once put
  std::vector<SoMatrixTransform *> movements;    // by reset, once put
  SoMatrixTransform *wholeMovement = nullptr;
  FaceWinding winding;
};
