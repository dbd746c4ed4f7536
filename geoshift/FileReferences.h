// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A File node is written back as the name of the file it reads, not as its
// contents. A relative name is looked up from the directory of the model that
// holds it, so a model written to another directory must name the file anew.

class SoNode;

// Renames every File node of the scene that was read through a relative name
// so that the name leads to the same file from the directory of
// `outputPath`. A file named by an absolute name, or one that was not found
// when the model was read, keeps its name. The referenced files themselves
// are never touched.
void rebaseFileReferences(SoNode *root, const char *outputPath);
