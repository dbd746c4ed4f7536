// SPDX-License-Identifier: BSD-3-Clause
// The plan of geoshift's whole-model move, in-process: small graphs read from
// text, surveyed and planned, against the lists expected to be edited (with
// the model matrix each is drawn under) and the places expected to be
// corrected. What the moved model looks like is judged in geoshift_test.

#include "Plan.h"
#include "TestFiles.h"
#include "Survey.h"
#include "WorldBox.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/fields/SoField.h>
#include <Inventor/fields/SoFieldContainer.h>
#include <Inventor/nodes/SoNode.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Edit {
  std::string list;  // "NAME.field" of the node holding the list
  SbVec3f at;        // the translation it is drawn under, its whole model matrix
  bool operator==(const Edit &o) const { return list == o.list && at == o.at; }
};

std::ostream &operator<<(std::ostream &out, const Edit &e) {
  return out << e.list << " at (" << e.at[0] << ", " << e.at[1] << ", " << e.at[2] << ")";
}

struct Outcome {
  std::vector<Edit> edits;
  std::vector<std::string> corrected;  // names of the parts at corrected places, sorted
  size_t movedResets = 0;
  bool wholeModel = false;
  bool exact = true;
};

std::string listName(const VertexList &list) {
  SoFieldContainer *container = list.field->getContainer();
  SbName field;
  container->getFieldName(list.field, field);
  return std::string(container->getName().getString()) + "." + field.getString();
}

// A model matrix that is a translation, as the translation; anything else
// is reported as NaN so that it matches no expectation.
SbVec3f translationOf(const SbMatrix &m) {
  SbMatrix rest = m;
  rest[3][0] = rest[3][1] = rest[3][2] = 0;
  if (!(rest == SbMatrix::identity())) return SbVec3f(NAN, NAN, NAN);
  return SbVec3f(m[3][0], m[3][1], m[3][2]);
}

Outcome planOf(const Survey &survey) {
  const Plan plan = planFor(survey);
  Outcome outcome;
  for (const auto &edit : plan.edits)
    outcome.edits.push_back({listName(survey.lists[edit.first]), translationOf(edit.second)});
  std::sort(outcome.edits.begin(), outcome.edits.end(), [](const Edit &a, const Edit &b) { return a.list < b.list; });
  for (int place : plan.corrected) outcome.corrected.push_back(survey.places[place].node->getName().getString());
  std::sort(outcome.corrected.begin(), outcome.corrected.end());
  outcome.movedResets = plan.movedResets.size();
  outcome.wholeModel = plan.wholeModel;
  outcome.exact = plan.exact;
  return outcome;
}

class GeoshiftPlan : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoInteraction::init();
  }

  // Reads `model` (the children of one top separator) from a directory that
  // also holds `part.iv`; the caller unrefs the root.
  SoSeparator *read(const std::string &model, const std::string &part = "") {
    writeFile(dir.file("part.iv"), "#Inventor V2.1 ascii\n" + part + "\n");
    writeFile(dir.file("in.iv"), "#Inventor V2.1 ascii\nSeparator { " + model + " }\n");
    SoInput in;
    if (!in.openFile(dir.file("in.iv").c_str())) return nullptr;
    SoSeparator *root = SoDB::readAll(&in);
    if (root) root->ref();
    return root;
  }

  TempDir dir;
};

const char *POINT = "Coordinate3 { point 0 0 0 }";

TEST_F(GeoshiftPlan, SmallGraphsArePlannedAsExpected) {
  struct Row {
    const char *name;
    std::string model;
    std::string part;  // the contents of part.iv
    Outcome expected;
  };
  const std::string P = std::string("DEF P ") + POINT;
  const std::vector<Row> rows = {
      {"flat", P + " PointSet { }", "", {{{"P.point", {0, 0, 0}}}, {}}},
      {"nested frames",
       "Translation { translation 1 0 0 } Separator { Translation { translation 0 2 0 } " + P + " PointSet { } }",
       "",
       {{{"P.point", {1, 2, 0}}}, {}}},
      {"a list no shape draws moves with its frame",
       "Translation { translation 0 0 3 } " + P,
       "",
       {{{"P.point", {0, 0, 3}}}, {}}},
      {"coordinates and normals drawn together",
       P + " DEF N Normal { vector 0 0 1 } PointSet { } Translation { translation 1 0 0 } DEF C Cube { }",
       "",
       {{{"N.vector", {0, 0, 0}}, {"P.point", {0, 0, 0}}}, {"C"}}},
      {"an instanced part at two places",
       "DEF A Separator { " + P + " PointSet { } } Translation { translation 1 0 0 } USE A",
       "",
       {{}, {"A", "A"}}},
      {"an instanced part twice at one place",
       "DEF A Separator { " + P + " PointSet { } } USE A",
       "",
       {{{"P.point", {0, 0, 0}}}, {}}},
      {"a list shared across frames",
       P + " DEF S1 PointSet { } Translation { translation 1 0 0 } DEF S2 PointSet { }",
       "",
       {{}, {"S1", "S2"}}},
      {"a built-in shape corrects its place only",
       P + " PointSet { } Translation { translation 1 0 0 } DEF C Sphere { }",
       "",
       {{{"P.point", {0, 0, 0}}}, {"C"}}},
      {"a repeated part", "DEF R Array { numElements1 2 " + P + " PointSet { } }", "", {{}, {"R"}}},
      {"a reset in a shared part drawn in the world frame",
       "DEF A Separator { ResetTransform { } " + P + " PointSet { } } Translation { translation 1 0 0 } USE A",
       "",
       {{{"P.point", {0, 0, 0}}}, {}}},
      {"a reset in a corrected part takes the movement after it",
       "DEF A Separator { Cube { } ResetTransform { } " + P + " PointSet { } } Translation { translation 1 0 0 } USE A",
       "",
       {{}, {"A", "A"}, 1}},
      {"the contents of a File are corrected, never edited",
       "Translation { translation 1 0 0 } DEF F File { name \"part.iv\" }",
       std::string(POINT) + " PointSet { }",
       {{}, {"F"}}},
      {"a reset inside a File cannot be reached",
       "Translation { translation 1 0 0 } DEF F File { name \"part.iv\" }",
       "Separator { Cube { } ResetTransform { } Cube { } }",
       {{}, {"F"}, 0, false, false}},
      // Within the kit the File is not on the path of what it holds.
      {"a File inside a node kit is corrected outside the kit",
       "Translation { translation 1 0 0 } DEF K WrapperKit { contents Separator { File { name \"part.iv\" } } }",
       std::string(POINT) + " PointSet { }",
       {{}, {"K"}}},
      {"a node kit's list drawn once is edited",
       "Translation { translation 1 0 0 } DEF K ShapeKit { coordinate3 " + P + " shape PointSet { } }",
       "",
       {{{"P.point", {1, 0, 0}}}, {}}},
      {"a node kit drawing a built-in shape is corrected", "DEF K ShapeKit { shape Cube { } }", "", {{}, {"K"}}},
      {"a part under a changing transformation moves whole",
       "DEF A Separator { Rotor { rotation 0 0 1 1 } " + P + " PointSet { } }",
       "",
       {{}, {"A"}}},
      {"a changing transformation at the top moves the whole model",
       "Rotor { rotation 0 0 1 1 } " + P + " PointSet { }",
       "",
       {{}, {}, 0, true}},
      // The top part is drawn once: its two halves are the places.
      {"a graph shared at three levels",
       "DEF L3 Separator { DEF L2 Separator { DEF L1 Separator { DEF L0 Separator { " + P +
           " PointSet { } } Translation { translation 1 0 0 } USE L0 } USE L1 } Translation { translation 0 1 0 } "
           "USE L2 }",
       "",
       {{}, {"L2", "L2"}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SoSeparator *root = read(row.model, row.part);
    ASSERT_NE(root, nullptr);
    const Outcome actual = planOf(surveyScene(root));
    EXPECT_EQ(actual.edits, row.expected.edits);
    EXPECT_EQ(actual.corrected, row.expected.corrected);
    EXPECT_EQ(actual.movedResets, row.expected.movedResets);
    EXPECT_EQ(actual.wholeModel, row.expected.wholeModel);
    EXPECT_EQ(actual.exact, row.expected.exact);
    root->unref();
  }
}

// Thirty levels of a part used twice draw 2^30 copies; stacked at one place,
// the shape is surveyed once, and its list edited. Spread over 2^30 places,
// everything is corrected at the two places the top part draws its halves.
TEST_F(GeoshiftPlan, DeeplySharedPartIsSurveyedOnce) {
  for (const bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "spread" : "stacked");
    std::string part = std::string("DEF L0 Separator { DEF P ") + POINT + " PointSet { } }";
    for (int i = 1; i <= 30; ++i) {
      const std::string name = "L" + std::to_string(i), below = "USE L" + std::to_string(i - 1);
      part = "DEF " + name + " Separator { " + part + (spread ? " Translation { translation 1 0 0 } " : " ") + below +
             " }";
    }
    SoSeparator *root = read(part);
    ASSERT_NE(root, nullptr);
    const Survey survey = surveyScene(root);
    const Outcome actual = planOf(survey);
    if (spread) {
      EXPECT_EQ(actual.edits, std::vector<Edit>{});
      EXPECT_EQ(actual.corrected, (std::vector<std::string>{"L29", "L29"}));
    } else {
      EXPECT_EQ(survey.uses.size(), 1u);
      EXPECT_EQ(actual.edits, (std::vector<Edit>{{"P.point", {0, 0, 0}}}));
      EXPECT_EQ(actual.corrected, std::vector<std::string>{});
    }
    root->unref();
  }
}

// Centring measures every part as it is drawn, but gives up on a model that
// draws more parts and shapes at distinct places than its limit; a part met
// again under the same matrix is not counted again. The limit is small here
// so that a model of a few nodes reaches it; geoshift_test runs the program
// into its own limit.
TEST_F(GeoshiftPlan, CentringMeasuresPartsDrawnApartUpToItsLimit) {
  const std::string cube = "DEF C Separator { Cube { } }";
  // Three parts, each a cube of side 2, drawn at (0,0,0), (10,0,0) and
  // (10,10,0): the top separator, three part separators and three cubes.
  const std::string apart = cube + " Translation { translation 10 0 0 } USE C Translation { translation 0 10 0 } USE C";
  const std::string together = cube + " USE C USE C";  // drawn three times at one place
  const SbBox3f apartBox(-1, -1, -1, 11, 11, 1), togetherBox(-1, -1, -1, 1, 1, 1);
  struct Row {
    const char *name;
    std::string model;
    unsigned long limit;
    bool measured;
    SbBox3f box;
  };
  const Row rows[] = {
      {"apart, at the limit", apart, 7, true, apartBox},
      {"apart, one over the limit", apart, 6, false, {}},
      {"together, counted once", together, 3, true, togetherBox},
      {"together, one over the limit", together, 2, false, {}},
      {"apart, the programs' limit", apart, WORLD_BOX_LIMIT, true, apartBox},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SoSeparator *root = read(row.model);
    ASSERT_NE(root, nullptr);
    SbBox3f box;
    EXPECT_EQ(worldBoxOf(root, box, row.limit), row.measured);
    if (row.measured) {
      EXPECT_EQ(box.getMin(), row.box.getMin());
      EXPECT_EQ(box.getMax(), row.box.getMax());
    }
    root->unref();
  }
}

}  // namespace
