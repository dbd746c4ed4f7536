// SPDX-License-Identifier: BSD-3-Clause
#include "IncludedFiles.h"

#include "SceneWalk.h"

#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoGroup.h>

#include <map>
#include <set>

namespace ivcommon {

namespace {

struct Inlining {
  // A `File` used at several places becomes one group, used at the same places.
  std::map<const SoFile *, SoGroup *> groups;
  std::set<const SoGroup *> visited;
  std::set<const SoNode *> entered;  // nodes with children that are not groups
};

void inlineIn(SoGroup *group, Inlining &inlining, int depth);

// `depth` counts the levels above; reading refuses graphs deeper than
// kMaxSceneDepth, and no level below that is entered here either.
SoGroup *groupFor(SoFile *file, Inlining &inlining, int depth) {
  SoGroup *&group = inlining.groups[file];
  if (group) return group;
  group = new SoGroup;
  group->setName(file->getName());
  const SoChildList *children = file->getChildren();
  for (int i = 0; children && i < children->getLength(); ++i) group->addChild((*children)[i]);
  inlineIn(group, inlining, depth);
  return group;
}

void inlineBelow(SoNode *node, Inlining &inlining, int depth);

void inlineIn(SoGroup *group, Inlining &inlining, int depth) {
  if (depth > kMaxSceneDepth || !inlining.visited.insert(group).second) return;
  for (int i = 0; i < group->getNumChildren(); ++i) {
    SoNode *child = group->getChild(i);
    if (child->isOfType(SoFile::getClassTypeId()))
      group->replaceChild(i, groupFor(static_cast<SoFile *>(child), inlining, depth + 1));
    else if (child->isOfType(SoGroup::getClassTypeId()))
      inlineIn(static_cast<SoGroup *>(child), inlining, depth + 1);
    else
      inlineBelow(child, inlining, depth + 1);
  }
}

// A node kit is no group, but its parts are: a File can sit in one of them.
void inlineBelow(SoNode *node, Inlining &inlining, int depth) {
  const SoChildList *children = node->getChildren();
  if (!children || depth > kMaxSceneDepth || !inlining.entered.insert(node).second) return;
  for (int i = 0; i < children->getLength(); ++i) {
    SoNode *child = (*children)[i];
    if (child->isOfType(SoGroup::getClassTypeId()))
      inlineIn(static_cast<SoGroup *>(child), inlining, depth + 1);
    else
      inlineBelow(child, inlining, depth + 1);
  }
}

}  // namespace

void inlineIncludedFiles(SoNode *root) {
  if (!root || !root->isOfType(SoGroup::getClassTypeId())) return;
  Inlining inlining;
  inlineIn(static_cast<SoGroup *>(root), inlining, 0);
}

}  // namespace ivcommon
