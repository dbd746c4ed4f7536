// SPDX-License-Identifier: BSD-3-Clause
#include "IncludedFiles.h"

#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoGroup.h>

#include <map>
#include <set>

namespace {

struct Inlining {
  // A `File` used at several places becomes one group, used at the same places.
  std::map<const SoFile *, SoGroup *> groups;
  std::set<const SoGroup *> visited;
  std::set<const SoNode *> entered;  // nodes with children that are not groups
};

void inlineIn(SoGroup *group, Inlining &inlining);

SoGroup *groupFor(SoFile *file, Inlining &inlining) {
  SoGroup *&group = inlining.groups[file];
  if (group) return group;
  group = new SoGroup;
  group->setName(file->getName());
  const SoChildList *children = file->getChildren();
  for (int i = 0; children && i < children->getLength(); ++i) group->addChild((*children)[i]);
  inlineIn(group, inlining);
  return group;
}

void inlineBelow(SoNode *node, Inlining &inlining);

void inlineIn(SoGroup *group, Inlining &inlining) {
  if (!inlining.visited.insert(group).second) return;
  for (int i = 0; i < group->getNumChildren(); ++i) {
    SoNode *child = group->getChild(i);
    if (child->isOfType(SoFile::getClassTypeId()))
      group->replaceChild(i, groupFor(static_cast<SoFile *>(child), inlining));
    else if (child->isOfType(SoGroup::getClassTypeId()))
      inlineIn(static_cast<SoGroup *>(child), inlining);
    else
      inlineBelow(child, inlining);
  }
}

// A node kit is no group, but its parts are: a File can sit in one of them.
void inlineBelow(SoNode *node, Inlining &inlining) {
  const SoChildList *children = node->getChildren();
  if (!children || !inlining.entered.insert(node).second) return;
  for (int i = 0; i < children->getLength(); ++i) {
    SoNode *child = (*children)[i];
    if (child->isOfType(SoGroup::getClassTypeId()))
      inlineIn(static_cast<SoGroup *>(child), inlining);
    else
      inlineBelow(child, inlining);
  }
}

}  // namespace

void inlineIncludedFiles(SoNode *root) {
  if (!root || !root->isOfType(SoGroup::getClassTypeId())) return;
  Inlining inlining;
  inlineIn(static_cast<SoGroup *>(root), inlining);
}
