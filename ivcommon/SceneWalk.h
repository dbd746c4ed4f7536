// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>
#include <string>

class SoNode;

namespace ivcommon {

// How deep a scene may nest: the library's own walks (its actions, its
// writer) recurse once or more per level, and a graph much deeper than this
// would exhaust the stack. Reading refuses deeper graphs (ModelInput.h), and
// no walk of the tools goes deeper.
constexpr int kMaxSceneDepth = 1000;

// Visits every node of a scene once: the children of groups, the parts of
// node kits (which a search action does not enter) and the nodes held in
// fields (a VRML shape's appearance and geometry, a texture of an
// appearance). `enter` is called on the way down and says whether to go
// below the node; `leave` is called on the way up from every node entered.
// The contents of `File` and `Inline` nodes come from other files: whoever
// walks decides whether to enter them. Nothing deeper than kMaxSceneDepth
// below `root` is visited.
void walkScene(SoNode *root, const std::function<bool(SoNode *)> &enter,
               const std::function<void(SoNode *)> &leave = {});

// True for the nodes whose children were read from another file: `File`
// and VRML `Inline`.
bool holdsAnotherFile(const SoNode *node);

// What no walk can take in a graph, as a message naming the node: a node
// that contains itself (directly or through others, by its children or its
// node fields), or nodes nested deeper than kMaxSceneDepth. Empty when the
// graph is sound. Iterative: the check itself needs no stack however deep
// the graph.
std::string graphProblem(SoNode *root);

// "'S' (Separator)" for a node named S, "a Separator" for one without a name.
std::string describeNode(const SoNode *node);

}  // namespace ivcommon
