// SPDX-License-Identifier: BSD-3-Clause
#pragma once

class SoNode;

namespace ivcommon {

// A `File` node is written back as the reference it was read from, not as
// the nodes it holds, so whatever a program changed in an included model
// would be lost on writing. inlineIncludedFiles puts the nodes of every
// `File` under `root` (nested ones too) in its place, in a plain group, which
// traverses them exactly as the `File` node did. The referenced files are
// never touched; the written model then carries their content itself.
void inlineIncludedFiles(SoNode *root);

}  // namespace ivcommon
