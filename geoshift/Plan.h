// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Moving a whole model by one matrix in world space, second step: the plan,
// a function of the survey alone.
//
// Wherever it can be done exactly by editing numbers, a vertex list is
// edited in place: a list drawn under the model matrix L is moved by
// L * M * L^-1 (points are row vectors), which in world space is M. Where it
// cannot (a built-in shape, a list drawn under different model matrices, a
// shared part, the contents of a File node), the list is left as it is and
// one MatrixTransform holding that place's correction is put right before the
// part, scoped so that it touches nothing else. A model without
// transformations, built-in shapes or shared parts is thus edited exactly as
// by multiplying every list by M, and gains no node.

#include "Survey.h"

#include <Inventor/SbLinear.h>

#include <utility>
#include <vector>

struct Plan {
  // Lists moved by editing, each with the model matrix it is drawn under.
  std::vector<std::pair<int, SbMatrix>> edits;
  // Places whose part is moved by a correction put before it.
  std::vector<int> corrected;
  // Resets after which the whole movement is put.
  std::vector<int> movedResets;
  // The whole model is moved by one node at its top.
  bool wholeModel = false;
  // False when some part cannot be moved exactly: a ResetTransform inside the
  // contents of a File node or of a node kit, which no node outside them can
  // reach. Such a model must not be written as if it had been moved.
  bool exact = true;
};

// `mirrors`: the movement mirrors. A shape making normals that do not turn
// with the stated vertex order (a QuadMesh's) cannot be edited then without
// its normals pointing in; it is corrected instead (FaceWinding.h).
Plan planFor(const Survey &survey, bool mirrors = false);
