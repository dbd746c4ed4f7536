// SPDX-License-Identifier: BSD-3-Clause
#pragma once

class SoNode;

namespace ivcommon {

// Kinds of nodes that the tools, and the tests' own reading of models, need
// to tell apart. A walk that meets every node of a graph once is in
// SceneWalk.h.
//
// A graph that shares parts (DEF/USE) can be reached by far more paths than
// it has nodes: forty levels of a part used twice is 2^40 paths over forty
// nodes. Whatever does not depend on the path a node is reached by is worked
// out per node.

// Shapes drawn from coordinate (and normal) lists: vertex shapes and NURBS.
bool drawsVertexLists(const SoNode *node);

// NURBS curves and surfaces: cut into primitives only with a drawing
// context, so they count by the box of their control points.
bool isNurbsShape(const SoNode *node);

// Groups that draw one of their children (Switch, LOD, LevelOfDetail).
bool showsOneChild(const SoNode *node);

// Groups that draw their children once per copy (Array, MultipleCopy).
bool repeatsChildren(const SoNode *node);

// Nodes that leave nothing of the state behind them (separators, shapes,
// node kits, repeating groups): a separator around them changes nothing else.
bool keepsStateInside(const SoNode *node);

}  // namespace ivcommon
