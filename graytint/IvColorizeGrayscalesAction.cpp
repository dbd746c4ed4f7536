// SPDX-License-Identifier: BSD-3-Clause
#include "IvColorizeGrayscalesAction.h"

#include <Inventor/fields/SoMFColor.h>
#include <Inventor/VRMLnodes/SoVRMLLOD.h>
#include <Inventor/VRMLnodes/SoVRMLSwitch.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoBaseColor.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSwitch.h>

#include <SceneNodes.h>
#include <SceneWalk.h>

using ivcommon::kMaxSceneDepth;
using ivcommon::showsOneChild;

IvColorizeGrayscalesAction::IvColorizeGrayscalesAction() {
  addPostCallback(SoBaseColor::getClassTypeId(), changeBaseFromGrayscaleToColor, this);
  addPostCallback(SoMaterial::getClassTypeId(), changeMaterialFromGrayscaleToColor, this);
  // Colours under the hidden children of switches and levels of detail are
  // recoloured as well, so the model looks the same whichever child shows.
  setCallbackAll(TRUE);
  // The library's levels of detail, and its VRML switch, pick one child even
  // then, so they are walked here child by child instead.
  // One callback for every node, so that the decision to skip a node comes
  // before the decision to walk all its children.
  addPreCallback(SoNode::getClassTypeId(), enterNode, this);
}

void IvColorizeGrayscalesAction::applyHSVColor(SoNode *node, float h, float s, float v) {
  hsvColor[0] = h;
  if (hsvColor[0] >= 1.0f) hsvColor[0] -= 1.0f;
  hsvColor[1] = s;
  hsvColor[2] = v;
  traverseWithTarget(node);
}

void IvColorizeGrayscalesAction::applyRGBColor(SoNode *node, const SbColor &rgbNewColor) {
  rgbNewColor.getHSVValue(hsvColor);
  if (hsvColor[0] >= 1.0f) hsvColor[0] -= 1.0f;
  traverseWithTarget(node);
}

void IvColorizeGrayscalesAction::traverseWithTarget(SoNode *node) {
  visited.clear();
  entered.clear();
  // Qualified, so the traversal bypasses this class's disabled overrides.
  SoAction::apply(node);
  colourNodes = visited.size();
  visited.clear();
  entered.clear();
}

bool IvColorizeGrayscalesAction::firstVisit(const SoNode *node) { return visited.insert(node).second; }

SoCallbackAction::Response IvColorizeGrayscalesAction::enterNode(void *action, SoCallbackAction *walk,
                                                                 const SoNode *node) {
  auto *self = static_cast<IvColorizeGrayscalesAction *>(action);
  // Reading refuses graphs deeper than this (and graphs that contain
  // themselves); the walk goes no deeper whatever it is given.
  if (walk->getCurPath()->getLength() > kMaxSceneDepth) return SoCallbackAction::PRUNE;
  // Everything under a node met before has been recoloured already; only the
  // path differs, and colours do not depend on it.
  if (!self->entered.insert(node).second) return SoCallbackAction::PRUNE;
  // With every child called back, a Switch walks them all by itself; the
  // levels of detail and the VRML switch pick one even then.
  const bool picksOne = (showsOneChild(node) && !node->isOfType(SoSwitch::getClassTypeId())) ||
                        node->isOfType(SoVRMLLOD::getClassTypeId()) || node->isOfType(SoVRMLSwitch::getClassTypeId());
  if (!picksOne) return SoCallbackAction::CONTINUE;
  if (SoChildList *children = node->getChildren()) children->traverse(self);
  // The node's own traversal would visit one of its children a second time.
  return SoCallbackAction::PRUNE;
}

void IvColorizeGrayscalesAction::apply(SoNode *) {}
void IvColorizeGrayscalesAction::apply(SoPath *) {}
void IvColorizeGrayscalesAction::apply(const SoPathList &, SbBool) {}

SoCallbackAction::Response IvColorizeGrayscalesAction::changeMaterialFromGrayscaleToColor(void *action,
                                                                                          SoCallbackAction *,
                                                                                          const SoNode *mat) {
  auto *self = static_cast<IvColorizeGrayscalesAction *>(action);
  if (!self->firstVisit(mat)) return SoCallbackAction::CONTINUE;
  // The traversal hands nodes out read-only, but editing the colours in
  // place is the whole purpose of this action.
  auto *material = const_cast<SoMaterial *>(static_cast<const SoMaterial *>(mat));
  colorizeSoMFColorField(material->ambientColor, self->hsvColor);
  colorizeSoMFColorField(material->diffuseColor, self->hsvColor);
  colorizeSoMFColorField(material->specularColor, self->hsvColor);
  colorizeSoMFColorField(material->emissiveColor, self->hsvColor);
  return SoCallbackAction::CONTINUE;
}

SoCallbackAction::Response IvColorizeGrayscalesAction::changeBaseFromGrayscaleToColor(void *action, SoCallbackAction *,
                                                                                      const SoNode *baseColor) {
  auto *self = static_cast<IvColorizeGrayscalesAction *>(action);
  if (!self->firstVisit(baseColor)) return SoCallbackAction::CONTINUE;
  auto *base = const_cast<SoBaseColor *>(static_cast<const SoBaseColor *>(baseColor));
  colorizeSoMFColorField(base->rgb, self->hsvColor);
  return SoCallbackAction::CONTINUE;
}

void IvColorizeGrayscalesAction::colorizeSoMFColorField(SoMFColor &mfgrayscale, const float *hsvNewColor) {
  const int count = mfgrayscale.getNum();
  // An empty field has nothing to recolour; leaving it unopened keeps it
  // from being marked as edited.
  if (count <= 0) return;

  const float hue = hsvNewColor[0];
  SbColor *colors = mfgrayscale.startEditing();
  for (int i = 0; i < count; ++i) {
    SbColor &color = colors[i];
    const float red = color[0];
    // Exact equality, no tolerance: a nearly gray colour is a colour the
    // model's author chose, and it keeps it.
    if (red != color[1] || color[1] != color[2]) continue;
    const float twice = red + red;
    // Below one half the gray darkens the full hue (a shade); from one half
    // up it washes the full hue out towards white (a tint).
    if (red < 0.5f)
      color.setHSVValue(hue, 1.0f, twice);
    else
      color.setHSVValue(hue, 2.0f - twice, 1.0f);
  }
  mfgrayscale.finishEditing();
}
