// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>

class SoNode;

// Visits every node of a scene once: the children of groups, the parts of
// node kits (which a search action does not enter) and the nodes held in
// fields (a VRML shape's appearance and geometry, a texture of an
// appearance). `enter` is called on the way down and says whether to go
// below the node; `leave` is called on the way up from every node entered.
// The contents of `File` and `Inline` nodes come from other files: whoever
// walks decides whether to enter them.
void walkScene(SoNode *root, const std::function<bool(SoNode *)> &enter,
               const std::function<void(SoNode *)> &leave = {});

// True for the nodes whose children were read from another file: `File`
// and VRML `Inline`.
bool holdsAnotherFile(const SoNode *node);
