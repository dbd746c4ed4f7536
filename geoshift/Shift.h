// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// geoshift's work once its command line is read, as one step that main and
// the tests both take: read the model, move it by the composed matrix (and
// centre it), write it where the options say.

#include "Options.h"
#include "Outcome.h"

#include <ModelRoundTrip.h>

#include <cstdio>

using Ending = ivcommon::RunEnding<Outcome>;

// Reads `options.input` (under the guard, or in this process: ReadGuard),
// moves and writes the model to `options.output` (standard output as `kept`
// when it names that), and says how that ended.
// The lines of a run ("Reading ...", the matrix, ...) go to `said`; the
// ending is main's to say. A guarded run's scene lives until its process
// ends; a run in this process gives its scene back before returning.
Ending shiftModel(const Options &options, const safefile::KeptStandardOutput &kept, ivcommon::ReadGuard guard, FILE *said);
