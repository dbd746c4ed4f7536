// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Moving a whole model by one matrix in world space, first step: the survey.
//
// A model is more than its vertex lists: parts sit under transformations,
// one part can be drawn at several places (DEF/USE, Array, MultipleCopy),
// built-in shapes carry no vertices at all and a File node only names its
// contents. The rule kept: every primitive of the model ends where the matrix
// puts its world-space position, whatever lies between it and the root.
//
// The survey reads the scene once and returns what the decision needs as a
// plain value: the vertex lists, the shapes drawing them with the model
// matrix they are drawn under, the places where a correction node can go,
// the resets inside parts, and which of all these must be corrected together
// (Plan.h decides, SceneEdit.h edits). A part reached by many paths is
// surveyed once per state it is entered with, so the survey is linear in the
// size of the graph, not in the number of paths through it.

#include "UnionFind.h"

#include <Inventor/SbLinear.h>

#include <map>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

class SoField;
class SoGroup;
class SoNode;

struct VertexList {
  SoField *field;
  enum Kind { Points3, Points4, Normals } kind;
  SbMatrix firstModel;  // model matrix at its first visit, for a list no shape draws
  int firstPlace;       // the place it lies in, for the same purpose
  bool fixed;           // in the contents of a File node, or driven: never edited
  int unit = -1;        // its set of things corrected together
};

// One shape as drawn at one place of the model (a shape drawn again under
// the same state is not recorded again).
struct ShapeUse {
  int coords = -1;      // the vertex list it draws, when known
  int normals = -1;     // its normal list, when it has one
  SbMatrix model;       // its model matrix there
  int place = -1;       // where a correction for it would go
  bool forced = false;  // editing can never be exact for it
  // What keeping its outside out under a mirror needs (FaceWinding.h).
  SoNode *shape = nullptr;
  const SoNode *hints = nullptr;     // the ShapeHints stating its vertex ordering; null: none
  SoGroup *parent = nullptr;         // the group holding it here, unless in a File's contents or a kit
  bool makesNormals = false;         // has faces, and normals made from their vertex order
  bool normalsFollowOrder = true;    // those normals turn with the stated order (a QuadMesh's do not)
  bool valuesInVertexOrder = false;  // colours or texture coordinates taken one per vertex, in order
  int unit = -1;                     // what is corrected with it
};

// A slot where a correction node can go: a child slot of a group that is
// reached by exactly one path from the root, holding a part whose contents
// are either not ours to edit or reached more than once.
struct Place {
  SoGroup *parent;
  int index;
  SoNode *node;
  SbMatrix outside;  // model matrix before the part
  SbMatrix leak;     // what the part itself adds for the siblings after it
  bool leaks = false;
  bool leakKnown = false;
  int unit = -1;  // its set of things corrected together
};

using Slot = std::pair<const SoNode *, int>;  // a group and a child index

// A ResetTransform inside a part drops whatever stands before the part, its
// correction too: what follows it is drawn in the world frame, at every place
// the part is drawn. Moving it takes M itself, put right after the reset.
struct Reset {
  SoGroup *parent = nullptr;  // null where the part cannot be edited (a File, a kit)
  SoNode *node = nullptr;
  std::set<Slot> places;  // slots of the parts it lies in
};

struct Survey {
  std::vector<VertexList> lists;
  std::vector<ShapeUse> uses;
  std::vector<Place> places;
  std::map<Slot, int> placeAt;
  std::vector<Reset> resets;
  // Lists, places and surveyed parts joined when corrected together, and the
  // units known to need a correction whatever else is decided.
  UnionFind units;
  std::vector<char> seeded;
  // A changing transformation with no part around it but the model itself:
  // the whole model is moved by one node at its top group.
  bool wholeModel = false;
  SoGroup *top = nullptr;
};

Survey surveyScene(SoNode *root);
