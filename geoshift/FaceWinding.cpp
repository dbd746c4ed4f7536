// SPDX-License-Identifier: BSD-3-Clause
#include "FaceWinding.h"

#include <SceneWalk.h>

#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/elements/SoSubElement.h>
#include <Inventor/fields/SoMFVec3f.h>
#include <Inventor/fields/SoMFVec4f.h>
#include <Inventor/misc/SoState.h>
#include <Inventor/nodekits/SoShapeKit.h>
#include <Inventor/nodes/SoCamera.h>
#include <Inventor/nodes/SoFaceSet.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoIndexedFaceSet.h>
#include <Inventor/nodes/SoIndexedLineSet.h>
#include <Inventor/nodes/SoIndexedTriangleStripSet.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoPointSet.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShapeHints.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTriangleStripSet.h>

#include <algorithm>
#include <map>
#include <set>

using ivcommon::holdsAnotherFile;
using ivcommon::walkScene;

namespace {

// The ShapeHints node that last stated a vertex ordering, kept by the state
// as the ordering itself is: a Separator ends what a hint inside it says.
class GoverningHintsElement : public SoElement {
  SO_ELEMENT_HEADER(GoverningHintsElement);

public:
  static void initClass() { SO_ELEMENT_INIT_CLASS(GoverningHintsElement, SoElement); }
  void init(SoState *) override { hints = nullptr; }
  void push(SoState *) override { hints = static_cast<const GoverningHintsElement *>(getNextInStack())->hints; }
  SbBool matches(const SoElement *element) const override {
    return static_cast<const GoverningHintsElement *>(element)->hints == hints;
  }
  SoElement *copyMatchInfo() const override {
    GoverningHintsElement *copy = static_cast<GoverningHintsElement *>(getTypeId().createInstance());
    copy->hints = hints;
    return copy;
  }

  static void set(SoState *state, const SoNode *node) {
    static_cast<GoverningHintsElement *>(state->getElement(classStackIndex))->hints = node;
  }
  static const SoNode *get(SoState *state) {
    return static_cast<const GoverningHintsElement *>(state->getConstElement(classStackIndex))->hints;
  }

protected:
  ~GoverningHintsElement() override = default;

private:
  const SoNode *hints = nullptr;
};

SO_ELEMENT_SOURCE(GoverningHintsElement);

int turnedOver(int ordering) {
  // With no order stated, viewers make normals as if faces wound
  // counterclockwise.
  return ordering == SoShapeHints::CLOCKWISE ? SoShapeHints::COUNTERCLOCKWISE : SoShapeHints::CLOCKWISE;
}

bool statesOrdering(const SoShapeHints *hints) {
  return !hints->vertexOrdering.isIgnored() && hints->vertexOrdering.getValue() != SoShapeHints::UNKNOWN_ORDERING;
}

// What the shapes a ShapeHints node (or the default) governs need of it.
struct Needs {
  bool editedMakingNormals = false;
  bool correctedMakingNormals = false;
  std::vector<const ShapeUse *> toWrap;
};

// The group holding `shape` now: `parent`, or the scope of the correction
// put around it there (or the group around that scope).
SoGroup *holderOf(SoGroup *parent, SoNode *shape, int depth = 0) {
  if (parent->findChild(shape) >= 0) return parent;
  if (depth == 2) return nullptr;
  for (int i = 0; i < parent->getNumChildren(); ++i) {
    SoNode *child = parent->getChild(i);
    if (!child->isOfType(SoGroup::getClassTypeId())) continue;
    if (SoGroup *holder = holderOf(static_cast<SoGroup *>(child), shape, depth + 1)) return holder;
  }
  return nullptr;
}

// Reverses the vertices of each face (the runs between -1s) of an index
// list, and of the lists that index the same vertices in step with it.
void reverseRuns(SoMFInt32 &list) {
  int32_t *values = list.startEditing();
  const int num = list.getNum();
  for (int begin = 0; begin < num;) {
    int end = begin;
    while (end < num && values[end] >= 0) ++end;
    std::reverse(values + begin, values + end);
    begin = end + 1;
  }
  list.finishEditing();
}

bool inStep(const SoMFInt32 &list, const SoMFInt32 &coordIndex) {
  if (list.getNum() != coordIndex.getNum()) return false;
  for (int i = 0; i < list.getNum(); ++i)
    if ((list[i] < 0) != (coordIndex[i] < 0)) return false;
  return true;
}

// A strip winds each of its triangles the other way when read backwards
// only if it has an odd number of vertices.
bool stripsTurnReversed(const SoMFInt32 &coordIndex) {
  int run = 0;
  for (int i = 0; i <= coordIndex.getNum(); ++i) {
    if (i < coordIndex.getNum() && coordIndex[i] >= 0) {
      ++run;
      continue;
    }
    if (run % 2 == 0 && run > 0) return false;
    run = 0;
  }
  return true;
}

// Whether the faces of `shape` can be turned by reversing its index lists.
bool reversible(const SoNode *shape) {
  if (shape->isOfType(SoIndexedFaceSet::getClassTypeId())) return true;
  if (shape->isOfType(SoIndexedTriangleStripSet::getClassTypeId()))
    return stripsTurnReversed(static_cast<const SoIndexedShape *>(shape)->coordIndex);
  return false;
}

// The runs of vertices a face set or a triangle strip set draws, one per face
// or strip, from a list of `num` vertices; none when it draws past the list's
// end, or when a strip has an even number of vertices.
std::vector<std::pair<int, int>> vertexRuns(const SoNode *shape, int num) {
  const SoMFInt32 *counts = nullptr;
  const bool strips = shape->isOfType(SoTriangleStripSet::getClassTypeId());
  if (strips)
    counts = &static_cast<const SoTriangleStripSet *>(shape)->numVertices;
  else if (shape->isOfType(SoFaceSet::getClassTypeId()))
    counts = &static_cast<const SoFaceSet *>(shape)->numVertices;
  else
    return {};
  std::vector<std::pair<int, int>> runs;
  long long begin = static_cast<const SoNonIndexedShape *>(shape)->startIndex.getValue();
  for (int i = 0; i < counts->getNum(); ++i) {
    // A negative count takes the rest of the list.
    const long long count = (*counts)[i] < 0 ? num - begin : (*counts)[i];
    if (begin < 0 || count < 0 || begin + count > num || (strips && count % 2 == 0 && count > 0)) return {};
    runs.emplace_back(static_cast<int>(begin), static_cast<int>(begin + count));
    begin += count;
  }
  return runs;
}

template <class MultiVecField>
void reverseRunsOf(MultiVecField &field, const std::vector<std::pair<int, int>> &runs) {
  auto *values = field.startEditing();
  for (const auto &run : runs) std::reverse(values + run.first, values + run.second);
  field.finishEditing();
}

void reverseFaces(SoNode *node) {
  SoIndexedShape *shape = static_cast<SoIndexedShape *>(node);
  // Compared with the vertex list before it is turned.
  std::vector<SoMFInt32 *> lists;
  for (SoMFInt32 *list : {&shape->materialIndex, &shape->normalIndex, &shape->textureCoordIndex})
    if (inStep(*list, shape->coordIndex)) lists.push_back(list);
  reverseRuns(shape->coordIndex);
  for (SoMFInt32 *list : lists) reverseRuns(*list);
}

}  // namespace

bool drawsFaces(const SoNode *shape) {
  return !shape->isOfType(SoPointSet::getClassTypeId()) && !shape->isOfType(SoLineSet::getClassTypeId()) &&
         !shape->isOfType(SoIndexedLineSet::getClassTypeId()) && !shape->isOfType(SoText2::getClassTypeId());
}

void enableShapeHintsTracking(SoCallbackAction &) {
  static const bool ready = [] {
    GoverningHintsElement::initClass();
    SO_ENABLE(SoCallbackAction, GoverningHintsElement);
    return true;
  }();
  (void)ready;
}

void noteShapeHints(SoCallbackAction *action, const SoNode *hints) {
  if (!static_cast<const SoShapeHints *>(hints)->vertexOrdering.isIgnored())
    GoverningHintsElement::set(action->getState(), hints);
}

const SoNode *governingShapeHints(SoCallbackAction *action) { return GoverningHintsElement::get(action->getState()); }

FaceWinding::FaceWinding(const Survey &survey, const Plan &plan) : top(survey.top) {
  // A stated order in another file's contents cannot be turned.
  int inFile = 0;
  walkScene(
      top,
      [&](SoNode *node) {
        if (inFile > 0 && node->isOfType(SoShapeHints::getClassTypeId()) &&
            statesOrdering(static_cast<SoShapeHints *>(node)))
          turnable = false;
        if (holdsAnotherFile(node)) ++inFile;
        return true;
      },
      [&](SoNode *node) {
        if (holdsAnotherFile(node)) --inFile;
      });

  // The shape kit each kit shape is the shape of.
  std::map<const SoNode *, SoNode *> kitOf;
  walkScene(top, [&](SoNode *node) {
    if (node->isOfType(SoShapeKit::getClassTypeId()))
      if (SoNode *shape = static_cast<SoShapeKit *>(node)->getPart("shape", FALSE)) kitOf.emplace(shape, node);
    return !holdsAnotherFile(node);
  });

  std::set<int> edited;
  for (const auto &edit : plan.edits) edited.insert(edit.first);
  findReversals(survey, edited, kitOf);
  std::map<const SoNode *, Needs> needs;  // by ShapeHints node; null is the default
  for (const ShapeUse &use : survey.uses) {
    Needs &of = needs[use.hints];
    if (!use.makesNormals) continue;
    if (use.coords >= 0 && edited.count(use.coords)) {
      of.editedMakingNormals = true;
    } else {
      of.correctedMakingNormals = true;
      of.toWrap.push_back(&use);
    }
  }
  for (const auto &entry : needs) {
    const Needs &of = entry.second;
    SoShapeHints *hints = const_cast<SoShapeHints *>(static_cast<const SoShapeHints *>(entry.first));
    const int ordering = hints ? hints->vertexOrdering.getValue() : SoShapeHints::UNKNOWN_ORDERING;
    const int shapeType = hints ? hints->shapeType.getValue() : SoShapeHints::UNKNOWN_SHAPE_TYPE;
    if (of.editedMakingNormals) {
      // Edited shapes make their normals from the turned order; corrected
      // ones among them are given an order of their own.
      if (hints)
        turns.push_back({hints, ordering, shapeType, turnedOver(ordering), shapeType});
      else
        turnDefault = true;
      for (const ShapeUse *use : of.toWrap) {
        SoNode *kit = nullptr;
        if (!use->parent) {
          const auto found = kitOf.find(use->shape);
          if (found == kitOf.end() || static_cast<SoShapeKit *>(found->second)->getPart("shapeHints", FALSE)) {
            turnable = false;
            continue;
          }
          kit = found->second;
        }
        bool known = false;
        for (const Wrap &wrap : wraps) known = known || (wrap.parent == use->parent && wrap.shape == use->shape);
        if (!known) wraps.push_back({use->parent, use->shape, kit});
      }
    } else if (hints && statesOrdering(hints)) {
      // No order stated is no known solid either; some viewers would still
      // cull it as one.
      if (of.correctedMakingNormals)
        turns.push_back({hints, ordering, shapeType, SoShapeHints::UNKNOWN_ORDERING, SoShapeHints::UNKNOWN_SHAPE_TYPE});
      else
        turns.push_back({hints, ordering, shapeType, turnedOver(ordering), shapeType});
    }
  }
}

// A corrected shape that makes its normals from clockwise faces is drawn
// with no order stated, which makes them as if its faces wound
// counterclockwise: pointing in. Its faces are turned to wind that way
// instead, in every use: each must be such a use.
void FaceWinding::findReversals(const Survey &survey, const std::set<int> &edited,
                                const std::map<const SoNode *, SoNode *> &kitOf) {
  struct Uses {
    bool some = false, all = true;
    bool keepable = true;
    std::set<int> coords;  // the vertex lists it draws
  };
  std::map<SoNode *, Uses> byShape;
  std::map<int, std::set<const SoNode *>> drawnBy;  // by vertex list
  for (const ShapeUse &use : survey.uses) {
    drawnBy[use.coords].insert(use.shape);
    byShape[use.shape].coords.insert(use.coords);
    const SoShapeHints *hints = static_cast<const SoShapeHints *>(use.hints);
    const bool clockwise =
        hints && statesOrdering(hints) && hints->vertexOrdering.getValue() == SoShapeHints::CLOCKWISE;
    const bool corrected = use.coords < 0 || !edited.count(use.coords);
    const bool needs = use.makesNormals && use.normalsFollowOrder && clockwise && corrected;
    Uses &of = byShape[use.shape];
    of.some = of.some || needs;
    of.all = of.all && needs;
    // Not written back (a File's contents are written as its name only), or
    // drawn with values taken in vertex order that would then meet other
    // vertices.
    const bool written = use.parent || kitOf.count(use.shape);
    of.keepable = of.keepable && written && !use.valuesInVertexOrder;
  }
  for (const auto &entry : byShape) {
    const Uses &of = entry.second;
    if (!of.some) continue;
    // A use drawn edited, or under another order, needs the faces as they are.
    if (!of.all || !of.keepable) {
      clockwiseTurnable = false;
    } else if (reversible(entry.first)) {
      reversals.push_back({entry.first, nullptr});
    } else {
      // Without index lists the faces are turned in the vertex list itself,
      // which must be this shape's alone, and ours to write.
      const int coords = of.coords.size() == 1 ? *of.coords.begin() : -1;
      const VertexList *list = coords >= 0 ? &survey.lists[coords] : nullptr;
      const bool own = list && !list->fixed && list->kind != VertexList::Normals && drawnBy[coords].size() == 1;
      const int num = own ? static_cast<const SoMField *>(list->field)->getNum() : 0;
      const std::vector<std::pair<int, int>> runs =
          own ? vertexRuns(entry.first, num) : std::vector<std::pair<int, int>>();
      if (runs.empty())
        clockwiseTurnable = false;
      else
        reversals.push_back({entry.first, list});
    }
  }
}

// Gives a corrected shape that makes its normals an order of its own: none.
void FaceWinding::wrap(Wrap &wrap, bool mirrored) {
  SoShapeKit *kit = static_cast<SoShapeKit *>(wrap.kit);
  if (!mirrored) {
    if (kit) kit->setPart("shapeHints", nullptr);
    const int index = wrap.wrapper ? wrap.holder->findChild(wrap.wrapper) : -1;
    if (index >= 0) wrap.holder->replaceChild(index, wrap.shape);
    wrap.wrapper = nullptr;
    return;
  }
  // States no order (and so no known solid), and nothing else: the face
  // type and crease angle stay those around it.
  SoShapeHints *none = new SoShapeHints;
  none->vertexOrdering = SoShapeHints::UNKNOWN_ORDERING;
  none->shapeType = SoShapeHints::UNKNOWN_SHAPE_TYPE;
  none->faceType.setIgnored(TRUE);
  none->creaseAngle.setIgnored(TRUE);
  if (kit) {
    kit->setPart("shapeHints", none);
    return;
  }
  // The shape may stand in a correction's scope by now.
  wrap.holder = holderOf(wrap.parent, wrap.shape);
  if (!wrap.holder) {
    none->ref();
    none->unref();
    return;
  }
  wrap.wrapper = new SoSeparator;
  wrap.wrapper->addChild(none);
  wrap.wrapper->addChild(wrap.shape);
  wrap.holder->replaceChild(wrap.holder->findChild(wrap.shape), wrap.wrapper);
}

void FaceWinding::follow(bool mirrored) {
  if (mirrored == turned) return;
  turned = mirrored;
  for (const Turn &turn : turns) {
    turn.hints->vertexOrdering = mirrored ? turn.turned : turn.own;
    if (turn.turnedShape != turn.ownShape) turn.hints->shapeType = mirrored ? turn.turnedShape : turn.ownShape;
  }
  for (Wrap &each : wraps) wrap(each, mirrored);
  for (const Reversal &reversal : reversals) {
    if (!reversal.coords) {
      reverseFaces(reversal.shape);
      continue;
    }
    SoField *field = reversal.coords->field;
    const auto runs = vertexRuns(reversal.shape, static_cast<SoMField *>(field)->getNum());
    if (reversal.coords->kind == VertexList::Points4)
      reverseRunsOf(*static_cast<SoMFVec4f *>(field), runs);
    else
      reverseRunsOf(*static_cast<SoMFVec3f *>(field), runs);
  }
  if (!turnDefault || !top) return;
  if (!added) {
    // After the leading cameras, as the whole model's movement is: nothing
    // before it draws.
    added = new SoShapeHints;
    int index = 0;
    while (index < top->getNumChildren() && top->getChild(index)->isOfType(SoCamera::getClassTypeId())) ++index;
    top->insertChild(added, index);
  }
  added->vertexOrdering = mirrored ? turnedOver(SoShapeHints::UNKNOWN_ORDERING) : SoShapeHints::UNKNOWN_ORDERING;
}
