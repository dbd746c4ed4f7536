// SPDX-License-Identifier: BSD-3-Clause
#include "SceneWalk.h"

#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/fields/SoMFNode.h>
#include <Inventor/fields/SoSFNode.h>
#include <Inventor/lists/SoFieldList.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoNode.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ivcommon {

namespace {

// Iterative, so that a deep scene (a damaged file nests as deep as it likes)
// cannot exhaust the stack.
struct Step {
  SoNode *node;
  bool leaving;
  int depth;
};

// The nodes right below `node`, in their order: its children, then the
// nodes of its node fields.
std::vector<SoNode *> nodesBelow(SoNode *node) {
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
  below.erase(std::remove(below.begin(), below.end(), nullptr), below.end());
  return below;
}

void pushBelow(SoNode *node, int depth, std::vector<Step> &todo) {
  if (depth >= kMaxSceneDepth) return;
  const std::vector<SoNode *> below = nodesBelow(node);
  // Reversed onto the stack, so that nodes are visited in their order.
  for (auto it = below.rbegin(); it != below.rend(); ++it) todo.push_back({*it, false, depth + 1});
}

}  // namespace

bool holdsAnotherFile(const SoNode *node) {
  return node->isOfType(SoFile::getClassTypeId()) || node->isOfType(SoVRMLInline::getClassTypeId());
}

void walkScene(SoNode *root, const std::function<bool(SoNode *)> &enter, const std::function<void(SoNode *)> &leave) {
  if (!root) return;
  std::unordered_set<SoNode *> seen;
  std::vector<Step> todo = {{root, false, 0}};
  while (!todo.empty()) {
    const Step step = todo.back();
    todo.pop_back();
    if (step.leaving) {
      if (leave) leave(step.node);
      continue;
    }
    if (!seen.insert(step.node).second) continue;
    const bool below = enter(step.node);
    todo.push_back({step.node, true, step.depth});
    if (below) pushBelow(step.node, step.depth, todo);
  }
}

std::string describeNode(const SoNode *node) {
  const std::string type = node->getTypeId().getName().getString();
  const std::string name = node->getName().getString();
  if (name.empty()) return std::string(std::string("AEIOU").find(type[0]) == std::string::npos ? "a " : "an ") + type;
  return "'" + name + "' (" + type + ")";
}

std::string graphProblem(SoNode *root) {
  if (!root) return {};
  // A depth-first walk that keeps the path it is on: a node met again while
  // it is on the path contains itself. Below a node finished before lie at
  // most `height` levels, so a node met again is not walked again, and the
  // deepest level is known without walking every path.
  struct Open {
    SoNode *node;
    std::vector<SoNode *> below;
    size_t next;
    int height;  // the deepest level below it found so far
  };
  std::unordered_map<const SoNode *, int> height;  // of the nodes finished
  std::unordered_set<const SoNode *> onPath;
  std::vector<Open> path;
  const auto enter = [&](SoNode *node) {
    onPath.insert(node);
    path.push_back({node, nodesBelow(node), 0, 0});
  };
  enter(root);
  while (!path.empty()) {
    Open &top = path.back();
    if (top.next < top.below.size()) {
      SoNode *next = top.below[top.next++];
      if (onPath.count(next)) return "the node " + describeNode(next) + " contains itself";
      const auto done = height.find(next);
      const int depth = static_cast<int>(path.size());  // of `next` below the root
      if (done != height.end()) {
        top.height = std::max(top.height, done->second + 1);
        if (depth + done->second > kMaxSceneDepth)
          return "nodes nest more than " + std::to_string(kMaxSceneDepth) + " levels deep (below " +
                 describeNode(next) + ")";
        continue;
      }
      if (depth > kMaxSceneDepth)
        return "nodes nest more than " + std::to_string(kMaxSceneDepth) + " levels deep (at " + describeNode(next) +
               ")";
      enter(next);
      continue;
    }
    const Open finished = std::move(path.back());
    path.pop_back();
    onPath.erase(finished.node);
    height[finished.node] = finished.height;
    if (!path.empty()) path.back().height = std::max(path.back().height, finished.height + 1);
  }
  return {};
}

}  // namespace ivcommon
