// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The box a model fills as it is seen, for centring it.
//
// A box taken in a part's own frame and carried to the world by a turn grows
// by its corners: a part under a rotation would be centred by a box larger
// than the part, off to one side. Shapes drawn in the world frame itself
// give their own boxes, exactly as the bounding box action takes them; every
// other shape gives the box of what it draws, each point carried to the world
// by its model matrix: a vertex shape the points of its lists it names (from
// its first index to the end of the list when it has no indices), a built-in
// shape the corners of the triangles, lines and points it is cut into.

//
// Every drawn copy of a shape counts, but a separator met again under the
// same model matrix and the same coordinates adds nothing new and is not
// surveyed again. A model that still draws more than WORLD_BOX_LIMIT parts
// (separators) and shapes at distinct places (a part used twice at each of 20
// levels of nesting, under a different transformation each time) is not
// measured.

#include <Inventor/SbBox3f.h>

class SoNode;

constexpr unsigned long WORLD_BOX_LIMIT = 1ul << 20;

// The box of `root` as seen; false, and no box, when the model draws more
// than `limit` parts and shapes that cannot be taken together.
bool worldBoxOf(SoNode *root, SbBox3f &box, unsigned long limit = WORLD_BOX_LIMIT);
