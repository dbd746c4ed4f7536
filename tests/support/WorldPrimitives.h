// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Every primitive of a scene as it is seen: the triangles, line segments and
// points the shapes generate, each vertex multiplied by the model matrix it
// is drawn under. Comparing two models this way judges what a viewer shows,
// whatever nodes carry it.

#include <Inventor/SbLinear.h>

#include <vector>

class SoNode;

struct WorldVertex {
  SbVec3f point;
  SbVec3f normal;  // unit length in world space; zero when the shape gives none
};

struct WorldPrimitive {
  int corners;  // 1 point, 2 line segment, 3 triangle
  WorldVertex vertex[3];
  int shape = 0;  // which shape drawn, counted from 0 in the order they are drawn
  // The vertex ordering stated for it (ShapeHints): which way a triangle
  // winds seen from its front; with none stated, a viewer has no front and
  // back to tell apart.
  bool orderStated = false;
  bool clockwise = false;
};

// The front of a triangle in world space, from the way it winds and the
// order stated for it; a zero vector when no order is stated.
SbVec3f frontOf(const WorldPrimitive &triangle);

// Children of switches and levels of detail are all collected, each under the
// state before the group, as it would be drawn when shown.
std::vector<WorldPrimitive> collectWorldPrimitives(SoNode *root);

// The same primitives moved by `matrix` in world space.
std::vector<WorldPrimitive> movedBy(const std::vector<WorldPrimitive> &primitives, const SbMatrix &matrix);
