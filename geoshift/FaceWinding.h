// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Moving a whole model by one matrix in world space, the outside of its
// faces. A mirroring matrix (one whose determinant is negative) turns every
// face over. A viewer takes the order in which a face's vertices wind, as
// ShapeHints state it (counterclockwise, clockwise, or unknown), for the
// front of the face: it culls the back of a solid, lights two-sided faces
// from their front, and makes the normals a shape does not give from that
// order. Kept as stated, a mirrored solid would show its inside. What keeps
// the outside out depends on how a shape was moved:
//
// - An edited vertex list winds the other way within its own frame, and so
//   do the normals made from it: the stated order is turned over
//   (counterclockwise and clockwise swap; a shape with no order stated is
//   given clockwise, the turn of what viewers assume then).
// - A shape under a correction keeps its vertices; only the MatrixTransform
//   above it mirrors. Its faces wind the other way on the screen, but the
//   normals made from its vertices come out of the mirroring matrix pointing
//   out as before, which no stated order can make agree (a mirroring matrix
//   always carries such a normal to the opposite side of the face it winds).
//   Such a shape is drawn with no order stated (and so as no known solid):
//   nothing is culled, and each face is lit by its normal. With no order
//   stated, normals are made as if the faces wound counterclockwise: a
//   shape whose faces wind clockwise (as its ShapeHints said) would have
//   them pointing in, so its faces are turned while mirrored, each face's
//   vertices listed backwards in its index lists (or, for a shape without
//   such lists, in the vertex list it alone draws), and its normals are
//   made pointing out again. A shape that gives its own normals (built-in
//   shapes, shapes with a Normal list) is right with the order turned over
//   as well, which keeps a solid culled.
//
// A ShapeHints node serving shapes of both kinds keeps the turned order, and
// each corrected shape that makes its normals is given a Separator of its
// own holding a ShapeHints that states no order (a shape kit's shape, that
// ShapeHints as the kit's shapeHints part). Apart from such turned faces,
// the vertex order and every normal stay as they are. Since the whole model moves by one matrix, every
// part is mirrored together.

#include "Plan.h"
#include "Survey.h"

#include <map>
#include <set>
#include <vector>

class SoCallbackAction;
class SoNode;
class SoShapeHints;

// Shapes whose faces have a front and a back: not points, lines or
// screen-aligned text.
bool drawsFaces(const SoNode *shape);

// During a traversal that `enable` has prepared, the ShapeHints node whose
// vertex ordering governs what is drawn now (null: none, the default).
void enableShapeHintsTracking(SoCallbackAction &action);
void noteShapeHints(SoCallbackAction *action, const SoNode *hints);
const SoNode *governingShapeHints(SoCallbackAction *action);

class FaceWinding {
public:
  // Works out what each ShapeHints node (and the default) must state while
  // mirrored, from the shapes it governs and how each is moved.
  FaceWinding(const Survey &survey, const Plan &plan);

  // False when a mirroring movement cannot keep every outside out: a stated
  // order inside the contents of a File node (written back as its name
  // only), or a corrected shape needing an order of its own where none can
  // be put (inside such contents, or in a node kit that is no shape kit
  // with a free shapeHints part).
  bool canTurn() const { return turnable; }
  // False when a mirroring movement cannot keep the outside out of a
  // corrected shape that makes its normals from clockwise faces: its faces
  // cannot be turned (strips of an even count, a vertex list another shape
  // draws too, values taken in vertex order, or a use that needs them as
  // they are).
  bool canTurnClockwise() const { return clockwiseTurnable; }

  // States the winding as the faces need it, mirrored or not.
  void follow(bool mirrored);

private:
  struct Turn {
    SoShapeHints *hints;
    int own, ownShape;        // its own ordering and shape type
    int turned, turnedShape;  // while mirrored
  };
  struct Wrap {
    SoGroup *parent;  // null: the shape is `kit`'s, given its shapeHints part
    SoNode *shape;
    SoNode *kit = nullptr;
    SoGroup *holder = nullptr;  // the group the wrapper was put in
    SoGroup *wrapper = nullptr;
  };
  void wrap(Wrap &wrap, bool mirrored);
  void findReversals(const Survey &survey, const std::set<int> &edited,
                     const std::map<const SoNode *, SoNode *> &kitOf);
  SoGroup *top;
  std::vector<Turn> turns;
  std::vector<Wrap> wraps;
  // A shape whose faces are turned while mirrored: in its index lists, or
  // without such lists, in its vertex list.
  struct Reversal {
    SoNode *shape;
    const VertexList *coords;
  };
  std::vector<Reversal> reversals;
  bool turnDefault = false;
  SoShapeHints *added = nullptr;
  bool turnable = true;
  bool clockwiseTurnable = true;
  bool turned = false;
};
