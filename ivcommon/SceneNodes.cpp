// SPDX-License-Identifier: BSD-3-Clause
#include "SceneNodes.h"

#include <Inventor/nodekits/SoBaseKit.h>
#include <Inventor/nodes/SoArray.h>
#include <Inventor/nodes/SoIndexedNurbsCurve.h>
#include <Inventor/nodes/SoIndexedNurbsSurface.h>
#include <Inventor/nodes/SoLOD.h>
#include <Inventor/nodes/SoLevelOfDetail.h>
#include <Inventor/nodes/SoMultipleCopy.h>
#include <Inventor/nodes/SoNurbsCurve.h>
#include <Inventor/nodes/SoNurbsSurface.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoVertexShape.h>

namespace ivcommon {

// Answers by a node's run-time type alone, derived types included, so neither its fields nor its
// place in the graph matter. Two tests build on others here, so a type added to the NURBS or the
// repeating test widens the outer one too. The node is dereferenced unchecked and must not be
// null.
bool isNurbsShape(const SoNode *node) {
  return node->isOfType(SoNurbsCurve::getClassTypeId()) || node->isOfType(SoNurbsSurface::getClassTypeId()) ||
         node->isOfType(SoIndexedNurbsCurve::getClassTypeId()) ||
         node->isOfType(SoIndexedNurbsSurface::getClassTypeId());
}

bool drawsVertexLists(const SoNode *node) {
  // NURBS classes derive from SoShape, not SoVertexShape, so the first test alone would miss them.
  return node->isOfType(SoVertexShape::getClassTypeId()) || isNurbsShape(node);
}

// True even for a Switch whose whichChild selects none or all of its children.
bool showsOneChild(const SoNode *node) {
  return node->isOfType(SoSwitch::getClassTypeId()) || node->isOfType(SoLOD::getClassTypeId()) ||
         node->isOfType(SoLevelOfDetail::getClassTypeId());
}

bool repeatsChildren(const SoNode *node) {
  return node->isOfType(SoArray::getClassTypeId()) || node->isOfType(SoMultipleCopy::getClassTypeId());
}

bool keepsStateInside(const SoNode *node) {
  // Array and MultipleCopy derive from SoGroup, not SoSeparator, hence their own test.
  return node->isOfType(SoSeparator::getClassTypeId()) || node->isOfType(SoShape::getClassTypeId()) ||
         node->isOfType(SoBaseKit::getClassTypeId()) || repeatsChildren(node);
}

}  // namespace ivcommon
