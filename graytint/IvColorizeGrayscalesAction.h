// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/SbColor.h>

#include <cstddef>
#include <unordered_set>

class SoMFColor;
class SoNode;
class SoPath;
class SoPathList;

// A callback action that turns every grayscale colour of the base-colour and
// material nodes it reaches into a shade or tint of one target hue: gray
// levels below one half darken the full hue towards black, the others lighten
// it towards white. Colours that are not gray keep their value.
//
// The action runs only through applyHSVColor or applyRGBColor; the inherited
// apply overloads are disabled, because applying it without a target would
// recolour towards whatever hue the previous application left behind.
class IvColorizeGrayscalesAction : public SoCallbackAction {
public:
  IvColorizeGrayscalesAction();

  // Recolours the graph under `node` towards hue `h`. A hue of 1 or more
  // loses 1 once; `s` and `v` are kept for derived classes but do not
  // change the result.
  virtual void applyHSVColor(SoNode *node, float h, float s, float v);
  // The same with the target given as red, green and blue.
  virtual void applyRGBColor(SoNode *node, const SbColor &rgbNewColor);

  // How many base-colour and material nodes the last application reached,
  // each counted once however often it is shared; none means the graph
  // came out of it unchanged.
  size_t colourNodesReached() const { return colourNodes; }

protected:
  // Target hue, saturation and value of the running (or last) application.
  float hsvColor[3];

  // Node callbacks; the user data is the action itself.
  static SoCallbackAction::Response changeMaterialFromGrayscaleToColor(void *action, SoCallbackAction *,
                                                                       const SoNode *mat);
  static SoCallbackAction::Response changeBaseFromGrayscaleToColor(void *action, SoCallbackAction *,
                                                                   const SoNode *baseColor);
  // Recolours, in place, every value of the field whose red, green and blue
  // are equal; only the hue of `hsvNewColor` is read.
  static void colorizeSoMFColorField(SoMFColor &mfgrayscale, const float *hsvNewColor);

private:
  void apply(SoNode *root) override;
  void apply(SoPath *path) override;
  void apply(const SoPathList &pathlist, SbBool obeysrules = FALSE) override;

  // Pre-callback for every node: skips a node met before, and walks every
  // child of one which would show only one.
  static SoCallbackAction::Response enterNode(void *action, SoCallbackAction *, const SoNode *node);

  void traverseWithTarget(SoNode *node);
  // A colour node shared by several parts of the graph is reached once per
  // place; recolouring it again would shift colours that the first visit
  // already produced.
  bool firstVisit(const SoNode *node);

  std::unordered_set<const SoNode *> visited;
  size_t colourNodes = 0;
  // Nodes whose subgraph has been walked, so that a shared part is walked
  // once however many paths lead to it.
  std::unordered_set<const SoNode *> entered;
};
