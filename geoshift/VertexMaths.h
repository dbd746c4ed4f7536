// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The arithmetic of moving vertex lists by a matrix. Points are row vectors:
// a point p is drawn at p * L under the model matrix L.

#include <Inventor/SbLinear.h>

class SoMFVec3f;
class SoMFVec4f;

// Whether every element of the matrix is a finite number.
bool isFinite(const SbMatrix &m);

// Whether the matrix mirrors: its 3x3 part, taken in double, has a negative
// determinant, so that it turns every face over.
bool mirrors(const SbMatrix &m);

// Moves every point of the list by `matrix`, in place, with one
// notification. False when a point overflowed.
bool transformPoints(const SbMatrix &matrix, SoMFVec3f &field);
bool transformPoints(const SbMatrix &matrix, SoMFVec4f &field);

// Turns every normal of the list as the surfaces they belong to turn under
// `matrix`, and makes it unit length again.
void transformNormals(const SbMatrix &matrix, SoMFVec3f &field);

// The movement `matrix` (in world space) seen from inside a frame whose
// model matrix is `model`.
SbMatrix conjugate(const SbMatrix &model, const SbMatrix &matrix);
