// SPDX-License-Identifier: BSD-3-Clause
#include "ModelFiles.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>

SoSeparator *readModelFile(const std::string &path) {
  SoDB::init();
  SoInteraction::init();
  SoInput in;
  if (!in.openFile(path.c_str())) return nullptr;
  SoSeparator *root = SoDB::readAll(&in);
  if (root) root->ref();
  return root;
}
