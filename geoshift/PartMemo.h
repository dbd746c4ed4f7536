// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What the survey (Survey.h) remembers of the parts it has surveyed in full.
// A part reached by many paths is surveyed once per state it is entered
// with; met again, the memo hands back that survey and the state it left
// behind, so that the part is skipped rather than walked once per path.

#include <Inventor/SbLinear.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

class SoNode;

// The state a part is entered with, apart from its model matrix: what its
// shapes could draw from outside it, and what of its path forces correction.
struct PartKey {
  const SoNode *node;
  const void *coords;
  const void *normals;
  bool insideFile;
  bool insideMoving;
  bool operator==(const PartKey &o) const {
    return node == o.node && coords == o.coords && normals == o.normals && insideFile == o.insideFile &&
           insideMoving == o.insideMoving;
  }
};

struct PartKeyHash {
  size_t operator()(const PartKey &k) const {
    size_t h = std::hash<const void *>()(k.node);
    h = h * 31 + std::hash<const void *>()(k.coords);
    h = h * 31 + std::hash<const void *>()(k.normals);
    return h * 4 + (k.insideFile ? 2 : 0) + (k.insideMoving ? 1 : 0);
  }
};

// A model matrix by its bits, for looking a survey up.
struct MatrixBits {
  float m[16];
  explicit MatrixBits(const SbMatrix &matrix) { std::memcpy(m, matrix[0], sizeof m); }
  bool operator==(const MatrixBits &o) const { return std::memcmp(m, o.m, sizeof m) == 0; }
};

struct MatrixBitsHash {
  size_t operator()(const MatrixBits &k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(k.m), sizeof k.m));
  }
};

// One full survey of a part, with the state it left behind.
struct PartVisit {
  SbMatrix entry;
  int part;
  SbMatrix after;
  bool coords3D = true, afterCoords3D = true;
  const void *afterCoords = nullptr;
  int afterCoordCount = 0;
  const SbVec3f *afterNormals = nullptr;
  int afterNormalCount = 0;
  bool closed = false;
};

// Every full survey of a part under one entry state, by model matrix. A
// survey is known by its index, which stays valid as more are added.
struct PartVisits {
  std::vector<PartVisit> list;
  std::unordered_map<MatrixBits, size_t, MatrixBitsHash> byEntry;

  // The finished survey under exactly this model matrix, or null.
  const PartVisit *finishedAt(const SbMatrix &model) const;
  // The first survey, once it is finished, or null.
  const PartVisit *firstFinished() const;
  // Records a survey being started and returns its index; of two under the
  // same model matrix, finishedAt finds the first.
  size_t start(const PartVisit &visit);
};

// The surveys of every part, by entry state. The surveys of one state stay
// at their address however many states are added, so that a part still
// being surveyed can hold on to them until it is left.
class PartMemo {
public:
  PartVisits &of(const PartKey &key) { return surveyed_[key]; }

private:
  std::unordered_map<PartKey, PartVisits, PartKeyHash> surveyed_;
};
