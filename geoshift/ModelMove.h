// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Moving a whole model by one matrix in world space, the steps in their
// order: survey, plan, edit; then, for centring, a second movement by a pure
// translation that puts the centre of the box the model fills, as seen after
// the first, on the origin. Each step says whether the model may be written.

#include "Outcome.h"
#include "Plan.h"
#include "SceneEdit.h"
#include "Survey.h"
#include "WorldBox.h"

#include <Inventor/SbLinear.h>

#include <optional>

class SoNode;

class ModelMove {
public:
  // The model is surveyed and planned here, before anything is edited; `root`
  // must outlive the move.
  ModelMove(SoNode *root, const SbMatrix &matrix);
  ModelMove(const ModelMove &) = delete;
  ModelMove &operator=(const ModelMove &) = delete;

  // Moves the model by the matrix: Done, or why it must not be written.
  Outcome apply();
  // After apply, centres the model on the origin; a model that draws more
  // than `limit` parts and shapes at different places is not measured.
  Outcome centre(unsigned long limit = WORLD_BOX_LIMIT);

private:
  SoNode *root;
  SbMatrix matrix;
  Survey survey;
  Plan plan;
  std::optional<SceneEdit> edit;  // once the plan is known to be exact
};
