// SPDX-License-Identifier: BSD-3-Clause
#include "WorldPrimitives.h"

#include <Inventor/SoPrimitiveVertex.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/misc/SoState.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoShapeHints.h>

#include <SceneNodes.h>

using ivcommon::showsOneChild;

namespace {

// Normals go by the inverse transpose; a matrix without inverse flattens the
// shape, whose normals are then not compared.
SbVec3f worldNormal(const SbMatrix &model, const SbVec3f &normal) {
  if (model.det3() == 0.0f) return SbVec3f(0, 0, 0);
  SbVec3f world;
  // multDirMatrix leaves the translation out. Under a scale of (2, 1, 1) the normal (1, 1, 0)
  // becomes (0.5, 1, 0), then about (0.447, 0.894, 0) at unit length.
  model.inverse().transpose().multDirMatrix(normal, world);
  if (world.length() > 0.0f) world.normalize();
  return world;
}

// What one traversal gathers, handed to each collecting callback as its data pointer.
struct Collected {
  std::vector<WorldPrimitive> primitives;
  int shapes = 0;
};

// Runs before a shape generates its primitives, so the count already includes that shape when they
// arrive. CONTINUE lets the shape go on to generate them.
SoCallbackAction::Response countShape(void *data, SoCallbackAction *, const SoNode *) {
  ++static_cast<Collected *>(data)->shapes;
  return SoCallbackAction::CONTINUE;
}

void add(void *data, SoCallbackAction *action, int corners, const SoPrimitiveVertex *const *vertices) {
  Collected &collected = *static_cast<Collected *>(data);
  WorldPrimitive primitive;
  primitive.corners = corners;
  // The first shape has raised the count to 1, so its primitives get index 0.
  primitive.shape = collected.shapes - 1;
  primitive.orderStated = action->getVertexOrdering() != SoShapeHints::UNKNOWN_ORDERING;
  primitive.clockwise = action->getVertexOrdering() == SoShapeHints::CLOCKWISE;
  const SbMatrix &model = action->getModelMatrix();
  // Only the first `corners` vertices are filled; the rest of the array holds nothing to read.
  for (int i = 0; i < corners; ++i) {
    model.multVecMatrix(vertices[i]->getPoint(), primitive.vertex[i].point);
    primitive.vertex[i].normal = worldNormal(model, vertices[i]->getNormal());
  }
  collected.primitives.push_back(primitive);
}

void triangle(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a, const SoPrimitiveVertex *b,
              const SoPrimitiveVertex *c) {
  const SoPrimitiveVertex *v[] = {a, b, c};
  add(data, action, 3, v);
}

void segment(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a, const SoPrimitiveVertex *b) {
  const SoPrimitiveVertex *v[] = {a, b};
  add(data, action, 2, v);
}

void point(void *data, SoCallbackAction *action, const SoPrimitiveVertex *a) {
  const SoPrimitiveVertex *v[] = {a};
  add(data, action, 1, v);
}

// Walks the children itself, then answers PRUNE so that the group does not also traverse the child
// it would choose, which would collect that child twice.
SoCallbackAction::Response everyChild(void *, SoCallbackAction *action, const SoNode *node) {
  const SoGroup *group = static_cast<const SoGroup *>(node);
  for (int i = 0; i < group->getNumChildren(); ++i) {
    // Each child gets a state of its own, so a transform or shape hint in one does not reach the
    // next.
    action->getState()->push();
    // Kept because pushCurPath changes the path code, and popCurPath needs the old one to put it
    // back.
    const SoAction::PathCode code = action->getCurPathCode();
    action->pushCurPath(i, group->getChild(i));
    action->traverse(group->getChild(i));
    action->popCurPath(code);
    action->getState()->pop();
  }
  return SoCallbackAction::PRUNE;
}

// Groups that show all their children go on with their usual traversal, where state set by one
// child does reach the next.
SoCallbackAction::Response everyChildOfOneShown(void *data, SoCallbackAction *action, const SoNode *node) {
  return showsOneChild(node) ? everyChild(data, action, node) : SoCallbackAction::CONTINUE;
}

}  // namespace

std::vector<WorldPrimitive> collectWorldPrimitives(SoNode *root) {
  Collected collected;
  SoCallbackAction action;
  // Callbacks set for a base class also serve the classes derived from it, so this one sees
  // switches and levels of detail, and those below see every kind of shape.
  action.addPreCallback(SoGroup::getClassTypeId(), everyChildOfOneShown, nullptr);
  action.addPreCallback(SoShape::getClassTypeId(), countShape, &collected);
  action.addTriangleCallback(SoShape::getClassTypeId(), triangle, &collected);
  action.addLineSegmentCallback(SoShape::getClassTypeId(), segment, &collected);
  action.addPointCallback(SoShape::getClassTypeId(), point, &collected);
  action.apply(root);
  return collected.primitives;
}

SbVec3f frontOf(const WorldPrimitive &triangle) {
  if (triangle.corners != 3 || !triangle.orderStated) return SbVec3f(0, 0, 0);
  const SbVec3f &a = triangle.vertex[0].point, &b = triangle.vertex[1].point, &c = triangle.vertex[2].point;
  // For (0,0,0), (1,0,0), (0,1,0) this is (0,0,1), the front of a counterclockwise triangle;
  // stated clockwise, it is (0,0,-1). The length is twice the area, not 1.
  const SbVec3f winding = (b - a).cross(c - a);
  return triangle.clockwise ? -winding : winding;
}

std::vector<WorldPrimitive> movedBy(const std::vector<WorldPrimitive> &primitives, const SbMatrix &matrix) {
  std::vector<WorldPrimitive> moved = primitives;
  for (WorldPrimitive &primitive : moved)
    for (int i = 0; i < primitive.corners; ++i) {
      WorldVertex &v = primitive.vertex[i];
      SbVec3f point;
      matrix.multVecMatrix(v.point, point);
      v.point = point;
      // A zero normal means there is none to compare, so it stays zero.
      if (v.normal.length() > 0.0f) v.normal = worldNormal(matrix, v.normal);
    }
  return moved;
}
