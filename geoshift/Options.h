// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "Outcome.h"

#include <Inventor/SbLinear.h>

#include <optional>
#include <vector>

// What the command line asks for.
struct Options {
  Options() { matrix.makeIdentity(); }

  SbMatrix matrix;  // the rotations, scalings and translations, composed in the order given
  bool centre = false;
  bool printMatrix = false;
  SbBool binary = FALSE;
  const char *input = nullptr;  // the last argument that is no option
  const char *output = nullptr;
  // Every argument taken as the input name, in order: only the last one is
  // read, so more than one means the others were dropped.
  std::vector<const char *> inputNames;
};

struct ParsedOptions {
  Options options;
  // Set when the run ends with the command line: help asked for, or a value
  // or name missing or invalid. The first such argument decides.
  std::optional<Outcome> refused;
};

// Whether an argument taken as the input name looks like an option instead
// (--rotate, -x, -r5): a dash and then a letter or a second dash. A lone
// dash or a negative number looks like none.
bool looksLikeOption(const char *name);

// Reads argv[1] to argv[argc - 1] (argv[argc] is the null that ends argv).
// Options are known in any case. A value that converts nothing, or that is no
// finite single-precision number (nan, inf, 1e40), is invalid, and so is one
// that, though finite, makes the composed matrix overflow.
ParsedOptions parseOptions(int argc, char **argv);
