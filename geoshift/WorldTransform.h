// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Moving a whole model by one matrix in world space.
//
// A model is more than its vertex lists: parts sit under transformations,
// one part can be drawn at several places (DEF/USE, Array, MultipleCopy),
// built-in shapes carry no vertices at all and a File node only names its
// contents. The rule kept here: every primitive of the model ends where the
// matrix puts its world-space position, whatever lies between it and the
// root.
//
// Wherever that can be done exactly by editing numbers, the vertex list is
// edited in place: a list drawn under the model matrix L is moved by
// L * M * L^-1 (points are row vectors), which in world space is M. Where it
// cannot (a built-in shape, a list drawn under different model matrices, a
// shared part, the contents of a File node), the list is left as it is and
// one MatrixTransform holding that place's correction is put right before the
// part, scoped so that it touches nothing else. A model without
// transformations, built-in shapes or shared parts is thus edited exactly as
// by multiplying every list by M, and gains no node.

#include <Inventor/SbLinear.h>

#include <memory>

// Whether every element of the matrix is a finite number.
bool isFinite(const SbMatrix &m);

class SoCallbackAction;
class SoNode;

class IvWorldTransform {
public:
  // Surveys the scene with `action` (one traversal that only looks) and
  // decides, for every vertex list and every part, how it will be moved.
  IvWorldTransform(SoCallbackAction &action, SoNode *root);
  ~IvWorldTransform();
  IvWorldTransform(const IvWorldTransform &) = delete;
  IvWorldTransform &operator=(const IvWorldTransform &) = delete;

  // Moves the model by `matrix` in world space, after whatever earlier calls
  // moved it by. Returns false when a coordinate, normal or correction came
  // out as no finite number (an overflow); the scene must not be written then.
  bool apply(const SbMatrix &matrix);

  // False when some part cannot be moved exactly: a ResetTransform inside
  // the contents of a File node or of a node kit, which no node outside them
  // can reach. Such a model must not be written as if it had been moved.
  bool exact() const;

  struct Plan;  // what the survey found and decided; private to the source

private:
  std::unique_ptr<Plan> plan;
};
