// SPDX-License-Identifier: BSD-3-Clause
#include "VertexMaths.h"

#include <Inventor/SbDPMatrix.h>
#include <Inventor/fields/SoMFVec3f.h>
#include <Inventor/fields/SoMFVec4f.h>

#include <cmath>
#include <type_traits>

namespace {

// Normals are directions: they follow the inverse transpose of the 3x3 part,
// never the translation. The cofactor matrix is that inverse transpose times
// the determinant; it still exists when a scale factor is 0 (a flattened model
// keeps the normals across the flat direction). Its sign is corrected for
// mirroring matrices so that outward normals stay outward. Kept in double so
// that large factors do not overflow before renormalising.
struct NormalMatrix {
  double c[3][3];
};

NormalMatrix normalMatrixOf(const SbMatrix &matrix) {
  double a[3][3];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) a[r][k] = matrix[r][k];

  NormalMatrix n;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      const int r1 = (r + 1) % 3, r2 = (r + 2) % 3;
      const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
      // Cyclic indices give the signed minor directly.
      n.c[r][k] = a[r1][k1] * a[r2][k2] - a[r1][k2] * a[r2][k1];
    }
  }
  const double det = a[0][0] * n.c[0][0] + a[0][1] * n.c[0][1] + a[0][2] * n.c[0][2];
  if (det < 0.0)
    for (auto &row : n.c)
      for (double &v : row) v = -v;
  return n;
}

bool isFinite(const SbVec3f &v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
bool isFinite(const SbVec4f &v) { return isFinite(SbVec3f(v[0], v[1], v[2])) && std::isfinite(v[3]); }

// Points go through the whole matrix: coordinates as (x, y, z, 1) rows,
// homogeneous coordinates as the 4-vectors they are. The list is edited
// where it lies, with one notification. False when a point overflowed.
template <class MultiVecField>
bool transformEveryPoint(const SbMatrix &matrix, MultiVecField &field) {
  // An empty list stays untouched: edited, it would count as set and be
  // written out empty.
  if (field.getNum() == 0) return true;
  auto *points = field.startEditing();
  const int numpts = field.getNum();
  bool finite = true;
  for (int i = 0; i < numpts; ++i) {
    std::remove_reference_t<decltype(points[i])> dest;
    matrix.multVecMatrix(points[i], dest);
    points[i] = dest;
    finite = finite && isFinite(dest);
  }
  field.finishEditing();
  return finite;
}

}  // namespace

bool transformPoints(const SbMatrix &matrix, SoMFVec3f &field) { return transformEveryPoint(matrix, field); }
bool transformPoints(const SbMatrix &matrix, SoMFVec4f &field) { return transformEveryPoint(matrix, field); }

void transformNormals(const SbMatrix &matrix, SoMFVec3f &field) {
  if (field.getNum() == 0) return;
  const NormalMatrix n = normalMatrixOf(matrix);
  SbVec3f *normals = field.startEditing();
  const int numnormals = field.getNum();
  for (int i = 0; i < numnormals; ++i) {
    const double x = normals[i][0], y = normals[i][1], z = normals[i][2];
    const double nx = x * n.c[0][0] + y * n.c[1][0] + z * n.c[2][0];
    const double ny = x * n.c[0][1] + y * n.c[1][1] + z * n.c[2][1];
    const double nz = x * n.c[0][2] + y * n.c[1][2] + z * n.c[2][2];
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    // A zero normal (or one the matrix flattens) has no direction to keep.
    if (length > 0.0 && std::isfinite(length))
      normals[i].setValue(static_cast<float>(nx / length), static_cast<float>(ny / length),
                          static_cast<float>(nz / length));
    else
      normals[i].setValue(0.0f, 0.0f, 0.0f);
  }
  field.finishEditing();
}

// M seen from inside a frame whose model matrix is L: L * M * L^-1, formed in
// double. Under the identity it is M itself, bit for bit, and a movement
// without turn or scale (a translation, the centring offset, no movement at
// all) stays one exactly, with no rounding noise in its 3x3 part. A frame that
// flattens (a zero scale) has no inverse; what is drawn there is flat anyway,
// and M itself is the best that can be done.
SbMatrix conjugate(const SbMatrix &model, const SbMatrix &matrix) {
  if (model == SbMatrix::identity()) return matrix;
  const SbDPMatrix l(model);
  const double det = l.det3();
  if (det == 0.0 || !std::isfinite(det)) return matrix;
  const SbDPMatrix inverse = l.inverse();

  bool turnsOrScales = false;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      if (matrix[r][k] != (r == k ? 1.0f : 0.0f)) turnsOrScales = true;
  if (!turnsOrScales && matrix[0][3] == 0.0f && matrix[1][3] == 0.0f && matrix[2][3] == 0.0f && matrix[3][3] == 1.0f) {
    // A point moved by s in the world moves by s * L^-1 in the frame.
    SbMatrix c = SbMatrix::identity();
    for (int k = 0; k < 3; ++k) {
      double v = 0.0;
      for (int r = 0; r < 3; ++r) v += matrix[3][r] * inverse[r][k];
      c[3][k] = static_cast<float>(v);
    }
    return c;
  }
  SbDPMatrix c = l;
  c.multRight(SbDPMatrix(matrix));
  c.multRight(inverse);
  return SbMatrix(c);
}

bool mirrors(const SbMatrix &m) { return SbDPMatrix(m).det3() < 0.0; }

bool isFinite(const SbMatrix &m) {
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k)
      if (!std::isfinite(m[r][k])) return false;
  return true;
}
