// SPDX-License-Identifier: BSD-3-Clause
#include "SceneWalk.h"

#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/fields/SoMFNode.h>
#include <Inventor/fields/SoSFNode.h>
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoNode.h>

#include <unordered_set>
#include <vector>

namespace {

// Iterative, so that a deep scene (a damaged file nests as deep as it likes)
// cannot exhaust the stack.
struct Step {
  SoNode *node;
  bool leaving;
};

void pushBelow(SoNode *node, std::vector<Step> &todo) {
  std::vector<SoNode *> below;
  if (const SoChildList *children = node->getChildren())
    for (int i = 0; i < children->getLength(); ++i) below.push_back((*children)[i]);
  SoFieldList fields;
  node->getFields(fields);
  for (int i = 0; i < fields.getLength(); ++i) {
    SoField *field = fields[i];
    if (field->isOfType(SoSFNode::getClassTypeId())) {
      below.push_back(static_cast<SoSFNode *>(field)->getValue());
    } else if (field->isOfType(SoMFNode::getClassTypeId())) {
      const SoMFNode *nodes = static_cast<SoMFNode *>(field);
      for (int k = 0; k < nodes->getNum(); ++k) below.push_back((*nodes)[k]);
    }
  }
  // Reversed onto the stack, so that nodes are visited in their order.
  for (auto it = below.rbegin(); it != below.rend(); ++it)
    if (*it) todo.push_back({*it, false});
}

}  // namespace

bool holdsAnotherFile(const SoNode *node) {
  return node->isOfType(SoFile::getClassTypeId()) || node->isOfType(SoVRMLInline::getClassTypeId());
}

void walkScene(SoNode *root, const std::function<bool(SoNode *)> &enter,
               const std::function<void(SoNode *)> &leave) {
  if (!root) return;
  std::unordered_set<SoNode *> seen;
  std::vector<Step> todo = {{root, false}};
  while (!todo.empty()) {
    const Step step = todo.back();
    todo.pop_back();
    if (step.leaving) {
      if (leave) leave(step.node);
      continue;
    }
    if (!seen.insert(step.node).second) continue;
    const bool below = enter(step.node);
    todo.push_back({step.node, true});
    if (below) pushBelow(step.node, todo);
  }
}
