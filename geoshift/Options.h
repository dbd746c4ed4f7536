// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "Outcome.h"

#include <Inventor/SbLinear.h>

#include <optional>

// What the command line asks for.
struct Options {
  Options() { matrix.makeIdentity(); }

  SbMatrix matrix;  // the rotations, scalings and translations, composed in the order given
  bool centre = false;
  bool printMatrix = false;
  SbBool binary = FALSE;
  const char *input = nullptr;  // the last argument that is no option
  const char *output = nullptr;
};

struct ParsedOptions {
  Options options;
  // Set when the run ends with the command line: help asked for, or a value
  // or name missing or invalid. The first such argument decides.
  std::optional<Outcome> refused;
};

// Reads argv[1] to argv[argc - 1] (argv[argc] is the null that ends argv).
// Options are known in any case. A value that converts nothing, or that is no
// finite single-precision number (nan, inf, 1e40), is invalid, and so is one
// that, though finite, makes the composed matrix overflow.
ParsedOptions parseOptions(int argc, char **argv);
