// SPDX-License-Identifier: BSD-3-Clause
// geoshift's whole-model move under mirroring matrices, in-process: solid
// shapes, vertex shapes and built-in ones, alone, shared or both under one
// hint, moved as the program moves them, and judged as a viewer sees them:
// by the way each triangle winds in world space with the vertex order
// stated for it, and by the normals it is lit with. Before and after, every
// front and every normal must point out of its shape.

#include "FaceWinding.h"
#include "Plan.h"
#include "SceneEdit.h"
#include "Survey.h"
#include "VertexMaths.h"
#include "WorldPrimitives.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

const char *const kCubeCorners = "-1 -1 -1, 1 -1 -1, 1 1 -1, -1 1 -1, -1 -1 1, 1 -1 1, 1 1 1, -1 1 1";
// Each face counterclockwise seen from outside.
const int kCubeFaces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 4, 7, 3}, {1, 2, 6, 5}};

std::string faceSetCube() {
  const float corner[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                              {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  std::string points;
  for (const auto &face : kCubeFaces)
    for (int i : face)
      points +=
          std::to_string(corner[i][0]) + " " + std::to_string(corner[i][1]) + " " + std::to_string(corner[i][2]) + ", ";
  return "Coordinate3 { point [ " + points + "] } FaceSet { numVertices [ 4, 4, 4, 4, 4, 4 ] }";
}

std::string indexedCube() {
  std::string indices;
  for (const auto &face : kCubeFaces)
    for (int i : face) indices += std::to_string(i) + " ";
  std::string faces;
  for (const auto &face : kCubeFaces)
    faces += std::to_string(face[0]) + " " + std::to_string(face[1]) + " " + std::to_string(face[2]) + " " +
             std::to_string(face[3]) + " -1, ";
  return std::string("Coordinate3 { point [ ") + kCubeCorners + " ] } IndexedFaceSet { coordIndex [ " + faces + "] }";
}

// A tube of 16 sides around the Y axis, as one strip and as a mesh of two
// rows: top and bottom going round clockwise seen from above, the first
// again at the end. The normals these shapes make at a vertex are those of
// a face beside it, which point out of a tube of this many sides.
const int kSides = 16;

std::string ringPoint(int i, float y) {
  const double angle = -2.0 * M_PI * (i % kSides) / kSides;
  return std::to_string(std::cos(angle)) + " " + std::to_string(y) + " " + std::to_string(std::sin(angle)) + ", ";
}

std::string band() {
  std::string points;
  for (int i = 0; i <= kSides; ++i) points += ringPoint(i, 1) + ringPoint(i, -1);
  return "Coordinate3 { point [ " + points + "] } TriangleStripSet { numVertices " + std::to_string(2 * (kSides + 1)) +
         " }";
}

std::string mesh() {
  std::string points;
  for (float y : {1.0f, -1.0f})
    for (int i = 0; i <= kSides; ++i) points += ringPoint(i, y);
  return "Coordinate3 { point [ " + points + "] } QuadMesh { verticesPerRow " + std::to_string(kSides + 1) +
         " verticesPerColumn 2 }";
}

struct Shape {
  const char *name;
  std::string nodes;
};

std::vector<Shape> shapes() {
  return {
      {"IndexedFaceSet", indexedCube()},
      {"FaceSet", faceSetCube()},
      {"TriangleStripSet", band()},
      {"QuadMesh", mesh()},
      {"Cube", "Cube { }"},
      {"Sphere", "Sphere { }"},
      {"Cone", "Cone { }"},
      {"Cylinder", "Cylinder { }"},
  };
}

// Where the shapes stand: alone (a vertex shape's list is then edited),
// shared by two places (corrected by a transformation above each), or both
// under one hint.
struct Placement {
  const char *name;
  std::string (*model)(const std::string &hint, const std::string &shape);
};

std::string alone(const std::string &hint, const std::string &shape) {
  return "Separator { " + hint + " Translation { translation 3 1 2 } " + shape + " }";
}

std::string shared(const std::string &hint, const std::string &shape) {
  return "Separator { " + hint + " Separator { Translation { translation 3 1 2 } DEF Part Separator { " + shape +
         " } } Separator { Translation { translation -3 0 1 } Rotation { rotation 0 1 0 0.5 } USE Part } }";
}

std::string both(const std::string &hint, const std::string &shape) {
  return "Separator { " + hint + " Separator { Translation { translation 0 4 0 } " + shape +
         " } Separator { Translation { translation 3 1 2 } DEF Part Separator { " + shape +
         " } } Separator { Translation { translation -3 0 1 } USE Part } }";
}

const Placement kPlacements[] = {{"alone", alone}, {"shared", shared}, {"alone and shared", both}};

struct Mirror {
  const char *name;
  SbVec3f factors;
};

const Mirror kMirrors[] = {
    {"in x", {-1, 1, 1}},
    {"in y", {1, -1, 1}},
    {"in z", {1, 1, -1}},
    {"in x and y", {-1, -1, 1}},
    {"in x, y and z", {-1, -1, -1}},
};

SoSeparator *readText(const std::string &text) {
  SoInput in;
  in.setBuffer(text.data(), text.size());
  SoSeparator *root = SoDB::readAll(&in);
  if (root) root->ref();
  return root;
}

// The program's steps for moving a model by a mirroring scale, kept together
// as long as the edit is used.
struct MirrorMove {
  MirrorMove(SoNode *root, const SbVec3f &factors)
      : matrix(scaling(factors)),
        survey(surveyScene(root)),
        plan(planFor(survey, mirrors(matrix))),
        edit(survey, plan) {}
  static SbMatrix scaling(const SbVec3f &factors) {
    SbMatrix m;
    m.setScale(factors);
    return m;
  }
  SbMatrix matrix;
  Survey survey;
  Plan plan;
  SceneEdit edit;
};

// Every front and every normal of every triangle points out of the shape
// it belongs to (away from the middle of that shape as drawn there). Returns
// how many fronts were judged.
int expectFacingOut(const std::vector<WorldPrimitive> &primitives) {
  std::map<int, SbVec3f> sum;
  std::map<int, int> count;
  for (const WorldPrimitive &p : primitives)
    for (int i = 0; i < p.corners; ++i) {
      // SbVec3f's own constructor leaves it unset.
      sum.emplace(p.shape, SbVec3f(0, 0, 0)).first->second += p.vertex[i].point;
      ++count[p.shape];
    }
  int fronts = 0;
  for (size_t n = 0; n < primitives.size(); ++n) {
    const WorldPrimitive &p = primitives[n];
    if (p.corners != 3) continue;
    const SbVec3f middle = sum[p.shape] / static_cast<float>(count[p.shape]);
    const SbVec3f outward = (p.vertex[0].point + p.vertex[1].point + p.vertex[2].point) / 3.0f - middle;
    const SbVec3f front = frontOf(p);
    if (front.length() > 0.0f) {
      ++fronts;
      EXPECT_GT(front.dot(outward), 0.0f) << "the front of triangle " << n << " of shape " << p.shape << " faces in";
    }
    for (int i = 0; i < 3; ++i) {
      if (p.vertex[i].normal.length() > 0.0f) {
        EXPECT_GT(p.vertex[i].normal.dot(outward), 0.0f)
            << "a normal of triangle " << n << " of shape " << p.shape << " points in";
      }
    }
  }
  return fronts;
}

class GeoshiftMirror : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoInteraction::init();
  }
};

TEST_F(GeoshiftMirror, EveryFaceKeepsItsOutsideOut) {
  const std::string hints[] = {"ShapeHints { vertexOrdering COUNTERCLOCKWISE shapeType SOLID }", ""};
  for (const Shape &shape : shapes())
    for (const std::string &hint : hints)
      for (const Placement &placement : kPlacements)
        for (const Mirror &mirror : kMirrors) {
          SCOPED_TRACE(std::string(shape.name) + (hint.empty() ? ", no order stated, " : ", solid, ") + placement.name +
                       ", mirrored " + mirror.name);
          SoSeparator *root = readText("#Inventor V2.1 ascii\n" + placement.model(hint, shape.nodes));
          ASSERT_NE(root, nullptr);
          const int frontsBefore = [&] {
            SCOPED_TRACE("before");
            return expectFacingOut(collectWorldPrimitives(root));
          }();
          EXPECT_EQ(frontsBefore > 0, !hint.empty());

          MirrorMove move(root, mirror.factors);
          ASSERT_TRUE(move.edit.canMirror());
          ASSERT_TRUE(move.edit.apply(move.matrix));
          const std::vector<WorldPrimitive> after = collectWorldPrimitives(root);
          ASSERT_FALSE(after.empty());
          SCOPED_TRACE("after");
          expectFacingOut(after);
          root->unref();
        }
}

// A cube whose faces wind clockwise seen from outside, as an IndexedFaceSet
// or a FaceSet. Its normals are made from that order, or given pointing out,
// one per face.
std::string clockwiseCube(bool indexed, bool ownNormals) {
  const std::string normals = ownNormals ? "Normal { vector [ 0 0 -1, 0 0 1, 0 -1 0, 0 1 0, -1 0 0, 1 0 0 ] } "
                                           "NormalBinding { value PER_FACE } "
                                         : "";
  std::string faces, points;
  const std::vector<std::string> corners = [] {
    std::vector<std::string> each;
    std::string all = kCubeCorners;
    for (size_t begin = 0, end; begin < all.size(); begin = end + 2) {
      end = std::min(all.find(',', begin), all.size());
      each.push_back(all.substr(begin, end - begin));
    }
    return each;
  }();
  for (const auto &face : kCubeFaces)
    for (int k = 3; k >= 0; --k) {
      faces += std::to_string(face[k]) + (k == 0 ? " -1, " : " ");
      points += corners[face[k]] + ", ";
    }
  if (indexed)
    return normals + "Coordinate3 { point [ " + kCubeCorners + " ] } IndexedFaceSet { coordIndex [ " + faces + "] }";
  return normals + "Coordinate3 { point [ " + points + "] } FaceSet { numVertices [ 4, 4, 4, 4, 4, 4 ] }";
}

const char *const kClockwise = "ShapeHints { vertexOrdering CLOCKWISE shapeType SOLID } ";

// Where the clockwise part stands: its vertex list cannot be edited there.
std::string sharedClockwise(const std::string &part) {
  return std::string("Separator { ") + kClockwise + "Separator { Translation { translation 3 1 2 } DEF Part " +
         "Separator { " + part +
         " } } Separator { Translation { translation -3 0 1 } Rotation { rotation 0 1 0 0.5 } USE Part } }";
}

std::string animatedClockwise(const std::string &part) {
  return std::string("Separator { ") + kClockwise + "Translation { translation 3 1 2 } Separator { " +
         "Rotor { rotation 0 1 0 0.5 speed 0.2 } " + part + " } }";
}

std::string hintsInsideClockwise(const std::string &part) {
  return "Separator { Separator { Translation { translation 3 1 2 } DEF Part Separator { " + std::string(kClockwise) +
         part + " } } Separator { Translation { translation -3 0 1 } Rotation { rotation 0 1 0 0.5 } USE Part } }";
}

TEST_F(GeoshiftMirror, ClockwisePartsKeepTheirOutsideOut) {
  const struct {
    const char *name;
    std::string (*model)(const std::string &part);
  } placements[] = {
      {"shared", sharedClockwise},
      {"under a Rotor", animatedClockwise},
      {"holding its own hints", hintsInsideClockwise},
  };
  for (const auto &placement : placements)
    for (bool indexed : {true, false})
      for (bool ownNormals : {false, true})
        for (const Mirror &mirror : kMirrors) {
          SCOPED_TRACE(std::string("clockwise ") + (indexed ? "IndexedFaceSet " : "FaceSet ") + placement.name +
                       (ownNormals ? ", normals given" : ", normals made") + ", mirrored " + mirror.name);
          SoSeparator *root = readText("#Inventor V2.1 ascii\n" + placement.model(clockwiseCube(indexed, ownNormals)));
          ASSERT_NE(root, nullptr);
          const std::vector<WorldPrimitive> before = collectWorldPrimitives(root);
          {
            SCOPED_TRACE("before");
            EXPECT_GT(expectFacingOut(before), 0);
          }

          MirrorMove move(root, mirror.factors);
          ASSERT_TRUE(move.edit.canMirror());
          ASSERT_TRUE(move.edit.canMirrorClockwise());
          ASSERT_TRUE(move.edit.apply(move.matrix));
          const std::vector<WorldPrimitive> after = collectWorldPrimitives(root);
          ASSERT_EQ(after.size(), before.size());
          {
            SCOPED_TRACE("after");
            expectFacingOut(after);
          }
          // Mirrored back, the faces wind as they were read.
          ASSERT_TRUE(move.edit.apply(move.matrix));
          SCOPED_TRACE("mirrored back");
          expectFacingOut(collectWorldPrimitives(root));
          root->unref();
        }
}

// What turning a clockwise part's faces cannot keep is refused, not drawn
// dark: strips of an even count (read backwards, they wind as before), a
// vertex list another shape draws too, values taken one per vertex in order,
// and a part drawn elsewhere under another order.
TEST_F(GeoshiftMirror, ClockwisePartsWhoseFacesCannotBeTurnedAreRefused) {
  const auto sharedPart = [](const std::string &part, const std::string &other) {
    return std::string("Separator { ") + kClockwise + "Separator { Translation { translation 3 1 2 } DEF Part " +
           "Separator { " + part + " } } Separator { Translation { translation -3 0 1 } " + other + " USE Part } }";
  };
  const std::string square = "Coordinate3 { point [ 0 0 0, 1 0 0, 0 1 0, 1 1 0 ] } ";
  const struct {
    const char *name;
    std::string model;
  } cases[] = {
      {"an indexed strip of an even count",
       sharedPart(square + "IndexedTriangleStripSet { coordIndex [ 0, 1, 2, 3, -1 ] }", "")},
      {"a strip of an even count", sharedPart(square + "TriangleStripSet { numVertices 4 }", "")},
      {"a vertex list drawn by another shape", sharedPart(square + "FaceSet { numVertices 3 } FaceSet { }", "")},
      {"colours per vertex", sharedPart("Material { diffuseColor [ 1 0 0, 0 1 0, 0 0 1, 1 1 1 ] } "
                                        "MaterialBinding { value PER_VERTEX } " +
                                            clockwiseCube(true, false),
                                        "")},
      {"texture coordinates taken in vertex order",
       sharedPart("TextureCoordinate2 { point [ 0 0, 1 0, 1 1, 0 1 ] } " + clockwiseCube(false, false), "")},
      {"a use under the other order",
       sharedPart(clockwiseCube(true, false), "ShapeHints { vertexOrdering COUNTERCLOCKWISE }")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SoSeparator *root = readText("#Inventor V2.1 ascii\n" + c.model);
    ASSERT_NE(root, nullptr);
    MirrorMove move(root, SbVec3f(-1, 1, 1));
    EXPECT_TRUE(move.edit.canMirror());
    EXPECT_FALSE(move.edit.canMirrorClockwise());
    root->unref();
  }
}

}  // namespace
