// SPDX-License-Identifier: BSD-3-Clause
// In-process tests of the grayscale recolouring action.

#include "IvColorizeGrayscalesAction.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoPath.h>
#include <Inventor/lists/SoPathList.h>
#include <Inventor/nodes/SoBaseColor.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/sensors/SoFieldSensor.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Hue is a fraction of a full turn. Halfway between red at 0 and yellow at 1/6, it gives (1, 0.5,
// 0) at full saturation and value, the orange that most expected colours below are worked out
// from.
const float kOrangeHue = 1.0f / 12.0f;  // 30 degrees

class GraytintAction : public ::testing::Test {
protected:
  // Inventor's types must be registered before the first node is created, so this runs once ahead
  // of the whole suite and not in each test.
  static void SetUpTestSuite() { SoDB::init(); }
};

// Exposes the stored target, which derived classes may read.
class TargetProbe : public IvColorizeGrayscalesAction {
public:
  float hue() const { return hsvColor[0]; }
};

// Reads an Inventor text; the caller owns one reference to the root.
SoSeparator *readScene(const std::string &text) {
  // The input reads straight from the string's memory, so `text` has to stay alive until readAll
  // returns.
  SoInput in;
  in.setBuffer(text.data(), text.size());
  // A lone top-level separator comes back as the root itself, while any other top-level node is
  // wrapped in a new separator. Unreadable text gives null, which callers must check before using
  // the result.
  SoSeparator *root = SoDB::readAll(&in);
  if (root) root->ref();
  return root;
}

// The node comes back with no reference held. Callers ref it before applying an action, because an
// action refs and unrefs what it traverses and would otherwise delete the node on the way out.
SoBaseColor *baseColorWith(const std::vector<SbColor> &values) {
  auto *node = new SoBaseColor;
  node->rgb.setValues(0, int(values.size()), values.data());
  return node;
}

// A failed count check returns from this helper only, which keeps the loop from indexing past the
// shorter list; the calling test carries on.
void expectColors(const SoMFColor &field, const std::vector<SbColor> &expected) {
  ASSERT_EQ(field.getNum(), int(expected.size()));
  for (int i = 0; i < field.getNum(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(field[i][c], expected[i][c], 1e-5) << "value " << i << ", component " << c;
}

TEST_F(GraytintAction, GrayLevelsBecomeShadesAndTintsOfTheHue) {
  // Below one half a gray darkens the full hue, from one half up it whitens it.
  SoBaseColor *base = baseColorWith(
      {{0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f}, {0, 0, 0}, {1, 1, 1}, {0.75f, 0.75f, 0.75f}, {0.2f, 0.2f, 0.2f}});
  base->ref();
  IvColorizeGrayscalesAction action;
  action.applyHSVColor(base, kOrangeHue, 1, 1);
  // Below one half the value is twice the gray: 0.25 gives value 0.5, hence (0.5, 0.25, 0). From
  // one half up the saturation is twice the distance to white: 0.75 gives saturation 0.5, hence
  // (1, 0.75, 0.5). At 0.5 both rules meet in the full hue.
  expectColors(base->rgb, {{1, 0.5f, 0}, {0.5f, 0.25f, 0}, {0, 0, 0}, {1, 1, 1}, {1, 0.75f, 0.5f}, {0.4f, 0.2f, 0}});
  base->unref();
}

TEST_F(GraytintAction, EachValueIsJudgedOnItsOwn) {
  struct Case {
    const char *name;
    std::vector<SbColor> input;
    std::vector<SbColor> expected;
  };
  // The nearly gray row holds a blue component only a few float steps above 0.25. It must stay as
  // it is, so components are compared without a tolerance of that size; treated as gray it would
  // turn into (0.5, 0.25, 0).
  const std::vector<Case> cases = {
      {"gray before a colour", {{0.5f, 0.5f, 0.5f}, {1, 0, 0}}, {{1, 0.5f, 0}, {1, 0, 0}}},
      {"colour before a gray", {{1, 0, 0}, {0.5f, 0.5f, 0.5f}}, {{1, 0, 0}, {1, 0.5f, 0}}},
      {"nearly gray",
       {{0.25f, 0.25f, 0.2500001f}, {0.25f, 0.25f, 0.25f}},
       {{0.25f, 0.25f, 0.2500001f}, {0.5f, 0.25f, 0}}},
      {"no gray at all", {{0, 0, 1}, {0.2f, 0.4f, 0.6f}}, {{0, 0, 1}, {0.2f, 0.4f, 0.6f}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SoBaseColor *base = baseColorWith(c.input);
    base->ref();
    IvColorizeGrayscalesAction action;
    action.applyHSVColor(base, kOrangeHue, 1, 1);
    expectColors(base->rgb, c.expected);
    base->unref();
  }
}

TEST_F(GraytintAction, EveryMaterialFieldIsProcessedAndMarkedEdited) {
  // A fresh material holds defaults only: gray ambient and diffuse, black
  // specular and emissive. Diffuse is made a colour that still counts as a
  // default, so that marking it edited is not a side effect of the change.
  auto *material = new SoMaterial;
  material->ref();
  material->diffuseColor.setValue(1, 0, 0);
  // Setting a value clears the default flag, so the flag has to be restored after the colour is
  // set, not before.
  material->diffuseColor.setDefault(TRUE);
  IvColorizeGrayscalesAction action;
  action.applyHSVColor(material, kOrangeHue, 1, 1);

  expectColors(material->ambientColor, {{0.4f, 0.2f, 0}});
  expectColors(material->diffuseColor, {{1, 0, 0}});
  expectColors(material->specularColor, {{0, 0, 0}});
  expectColors(material->emissiveColor, {{0, 0, 0}});
  // A field still flagged as default is left out when a scene is written, so the flag matters even
  // where the colour did not change, as with diffuse, specular and emissive here.
  for (const SoMFColor *field :
       {&material->ambientColor, &material->diffuseColor, &material->specularColor, &material->emissiveColor})
    EXPECT_FALSE(field->isDefault());
  EXPECT_FLOAT_EQ(material->shininess[0], 0.2f);
  EXPECT_FLOAT_EQ(material->transparency[0], 0.0f);
  material->unref();
}

TEST_F(GraytintAction, HueIsWrappedOnceFromOneUpward) {
  // The stored hue and what a 0.5 gray becomes. The library's conversion
  // leaves a colour as it is when the hue lies outside 0..1, so a gray kept
  // gray shows that 2.5 was not wrapped twice (to cyan) and -0.1 not at all
  // (to a purple red).
  struct Case {
    float h;
    float storedHue;
    SbColor halfGrayBecomes;
  };
  // Taking one off 1.25 leaves 0.25, midway between yellow and green, so the half gray becomes
  // (0.5, 1, 0). Exactly 1.0 wraps to 0, which is red.
  const std::vector<Case> cases = {
      {1.0f, 0.0f, {1, 0, 0}},
      {1.25f, 0.25f, {0.5f, 1, 0}},
      {2.5f, 1.5f, {0.5f, 0.5f, 0.5f}},
      {-0.1f, -0.1f, {0.5f, 0.5f, 0.5f}},
      {kOrangeHue, kOrangeHue, {1, 0.5f, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.h);
    SoBaseColor *base = baseColorWith({{0.5f, 0.5f, 0.5f}});
    base->ref();
    TargetProbe action;
    action.applyHSVColor(base, c.h, 1, 1);
    EXPECT_FLOAT_EQ(action.hue(), c.storedHue);
    expectColors(base->rgb, {c.halfGrayBecomes});
    base->unref();
  }
}

TEST_F(GraytintAction, RgbTargetUsesItsHue) {
  SoBaseColor *base = baseColorWith({{0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f}, {0.75f, 0.75f, 0.75f}});
  base->ref();
  IvColorizeGrayscalesAction action;
  action.applyRGBColor(base, SbColor(1, 0, 0));
  // Red has hue 0 with full saturation and value, so the grays follow the same rule as for orange:
  // 0.25 halves the brightness and 0.75 halves the saturation.
  expectColors(base->rgb, {{1, 0, 0}, {0.5f, 0, 0}, {1, 0.5f, 0.5f}});
  base->unref();
}

SoCallbackAction::Response countVisit(void *counter, SoCallbackAction *, const SoNode *) {
  ++*static_cast<int *>(counter);
  return SoCallbackAction::CONTINUE;
}

// Set only while the outer action below runs, since it points to a local of the test.
IvColorizeGrayscalesAction *actionAppliedFromInside = nullptr;

SoCallbackAction::Response applyOursFromInside(void *, SoCallbackAction *running, const SoNode *) {
  // The cast selects the base class overload that takes a running action instead of a node or
  // path.
  static_cast<SoAction &>(*actionAppliedFromInside).apply(running);
  return SoCallbackAction::CONTINUE;
}

TEST_F(GraytintAction, InheritedApplyDoesNothing) {
  SoSeparator *root = readScene(
      "#Inventor V2.1 ascii\n"
      "Separator { BaseColor { rgb 0.5 0.5 0.5 } }");
  ASSERT_NE(root, nullptr);
  auto *base = static_cast<SoBaseColor *>(root->getChild(0));
  auto *path = new SoPath(root);
  path->ref();
  // Extends the path from the root to its first child, so that it ends at the base colour.
  path->append(0);
  SoPathList paths;
  paths.append(path);

  IvColorizeGrayscalesAction action;
  int visits = 0;
  // Registering for the base node type makes the callback fire for every kind of node, so any
  // traversal at all would raise the count.
  action.addPreCallback(SoNode::getClassTypeId(), countVisit, &visits);
  // The base class references reach the inherited overloads the way a caller knowing only those
  // types would.
  SoAction &asAction = action;
  SoCallbackAction &asCallbackAction = action;
  asAction.apply(root);
  asAction.apply(path);
  asAction.apply(paths);
  asCallbackAction.apply(root);
  asCallbackAction.apply(path);
  asCallbackAction.apply(paths, TRUE);

  // Applied on the back of another action that is traversing the scene.
  actionAppliedFromInside = &action;
  SoCallbackAction other;
  other.addPreCallback(SoSeparator::getClassTypeId(), applyOursFromInside, nullptr);
  other.apply(root);
  actionAppliedFromInside = nullptr;

  EXPECT_EQ(visits, 0);
  expectColors(base->rgb, {{0.5f, 0.5f, 0.5f}});

  // This also proves the counter was live: the same action now counts two visits, so the zero
  // above does not come from a callback that never fires.
  action.applyHSVColor(root, kOrangeHue, 1, 1);
  EXPECT_EQ(visits, 2);  // the separator and the base colour
  expectColors(base->rgb, {{1, 0.5f, 0}});
  path->unref();
  root->unref();
}

void countEdit(void *counter, SoSensor *) { ++*static_cast<int *>(counter); }

TEST_F(GraytintAction, SharedColourNodeIsRecolouredOncePerApplication) {
  SoSeparator *root = readScene(
      "#Inventor V2.1 ascii\n"
      "Separator {\n"
      "  DEF Shared BaseColor { rgb [ 0.25 0.25 0.25, 1 1 1 ] }\n"
      "  Separator { USE Shared }\n"
      "  Separator { USE Shared }\n"
      "}");
  ASSERT_NE(root, nullptr);
  auto *shared = static_cast<SoBaseColor *>(root->getChild(0));
  int edits = 0;
  SoFieldSensor sensor(countEdit, &edits);
  sensor.setPriority(0);  // fires at once on every edit, not batched
  sensor.attach(&shared->rgb);

  IvColorizeGrayscalesAction action;
  action.applyHSVColor(root, kOrangeHue, 1, 1);
  // The node is met in three places and holds two values, yet one notification is expected: the
  // values of a field are written back in a single edit.
  EXPECT_EQ(edits, 1);
  expectColors(shared->rgb, {{0.5f, 0.25f, 0}, {1, 1, 1}});

  // A second application is a new pass of its own.
  action.applyHSVColor(root, kOrangeHue, 1, 1);
  // No value changes this time, as the orange shade is no longer gray and white stays white, but
  // the field is still written and so notifies again.
  EXPECT_EQ(edits, 2);
  // The sensor lets go of the field before the node that owns it is released.
  sensor.detach();
  root->unref();
}

TEST_F(GraytintAction, HiddenChildrenAreRecolouredToo) {
  struct Case {
    const char *name;
    const char *scene;
  };
  const std::vector<Case> cases = {
      {"switch showing nothing", "Switch { whichChild -1 DEF Gray BaseColor { rgb 0.5 0.5 0.5 } }"},
      {"switch showing another child", "Switch { whichChild 0 Group {} DEF Gray BaseColor { rgb 0.5 0.5 0.5 } }"},
      {"far level of detail", "LOD { range [ 10 ] Group {} DEF Gray BaseColor { rgb 0.5 0.5 0.5 } }"},
      {"small-screen level of detail",
       "LevelOfDetail { screenArea [ 10 ] Group {} DEF Gray BaseColor { rgb 0.5 0.5 0.5 } }"},
      {"VRML switch showing nothing",
       "VRMLSwitch { whichChoice -1 choice [ DEF Gray BaseColor { rgb 0.5 0.5 0.5 } ] }"},
      {"VRML far level of detail",
       "VRMLLOD { range [ 10 ] level [ Group {} DEF Gray BaseColor { rgb 0.5 0.5 0.5 } ] }"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SoSeparator *root = readScene(std::string("#Inventor V2.1 ascii\n") + c.scene);
    ASSERT_NE(root, nullptr);
    // The lookup by name finds the node at whatever depth the case puts it. Every case reuses the
    // name, so each root is released at the end of its round.
    auto *gray = static_cast<SoBaseColor *>(SoNode::getByName("Gray"));
    ASSERT_NE(gray, nullptr);
    IvColorizeGrayscalesAction action;
    action.applyHSVColor(root, kOrangeHue, 1, 1);
    expectColors(gray->rgb, {{1, 0.5f, 0}});
    root->unref();
  }
}

TEST_F(GraytintAction, EmptyFieldIsLeftUntouched) {
  auto *base = new SoBaseColor;
  base->ref();
  base->rgb.setNum(0);
  // Changing the count clears the default flag, so it is set again here. Unlike a field with
  // values, which loses the flag even when no colour changes, an empty one must keep it.
  base->rgb.setDefault(TRUE);
  IvColorizeGrayscalesAction action;
  action.applyHSVColor(base, kOrangeHue, 1, 1);
  EXPECT_EQ(base->rgb.getNum(), 0);
  EXPECT_TRUE(base->rgb.isDefault());
  base->unref();
}

}  // namespace
