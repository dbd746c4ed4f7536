// SPDX-License-Identifier: BSD-3-Clause
#include "Options.h"

#include "VertexMaths.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace {

// The three values of an option and how each can be wrong.
struct ValueOption {
  Outcome missing;
  Outcome invalid;
};

const ValueOption kRotation = {Outcome::RotationValuesMissing, Outcome::InvalidRotation};
const ValueOption kScaling = {Outcome::ScalingValuesMissing, Outcome::InvalidScaling};
const ValueOption kTranslation = {Outcome::TranslationValuesMissing, Outcome::InvalidTranslation};

// Reads the three arguments after argv[at] as numbers; an option with values
// needs three more arguments, whatever they look like. A value that converts
// nothing, or that is no finite single-precision number, is rejected: it
// would turn the whole matrix, and with it the model, into NaNs.
std::optional<Outcome> readValues(int argc, char **argv, int at, const ValueOption &option, SbVec3f &values) {
  if (at + 3 >= argc) return option.missing;
  for (int i = 0; i < 3; ++i) {
    const char *text = argv[at + 1 + i];
    char *lastdigit = nullptr;
    const float value = static_cast<float>(strtod(text, &lastdigit));
    if (value == 0.0f && lastdigit == text) return option.invalid;
    if (!std::isfinite(value)) return option.invalid;
    values[i] = value;
  }
  return std::nullopt;
}

// Degrees to radians with 2*pi as a float, the product and quotient taken in
// extended precision and rounded once.
float degreesToRadians(float degrees) {
  return static_cast<float>(static_cast<long double>(degrees) * static_cast<long double>(6.2831855f) / 360.0L);
}

// Adds the turn about one axis; a zero angle adds nothing.
void addRotation(SbMatrix &result, const SbVec3f &axis, float degrees) {
  if (degrees == 0.0f) return;
  SbRotation rotation;
  rotation.setValue(axis, degreesToRadians(degrees));
  SbMatrix m;
  m.setRotate(rotation);
  result.multLeft(m);
}

}  // namespace

bool looksLikeOption(const char *name) {
  return name[0] == '-' && (name[1] == '-' || std::isalpha(static_cast<unsigned char>(name[1])));
}

ParsedOptions parseOptions(int argc, char **argv) {
  ParsedOptions parsed;
  Options &options = parsed.options;
  for (int currparam = 1; currparam < argc; ++currparam) {
    const char *arg = argv[currparam];
    const ValueOption *valued = nullptr;
    if (strcasecmp(arg, "--help") == 0 || strcasecmp(arg, "-h") == 0) {
      parsed.refused = Outcome::Help;
      return parsed;
    } else if (strcasecmp(arg, "-b") == 0) {
      options.binary = TRUE;
    } else if (strcasecmp(arg, "-m") == 0) {
      options.printMatrix = true;
    } else if (strcasecmp(arg, "-r") == 0) {
      valued = &kRotation;
    } else if (strcasecmp(arg, "-s") == 0) {
      valued = &kScaling;
    } else if (strcasecmp(arg, "-t") == 0) {
      valued = &kTranslation;
    } else if (strcasecmp(arg, "-c") == 0) {
      options.centre = true;
    } else if (strcasecmp(arg, "-o") == 0) {
      // As the last argument this takes the null that ends argv: no name.
      ++currparam;
      options.output = argv[currparam];
    } else {
      options.input = arg;
      options.inputNames.push_back(arg);
    }
    if (!valued) continue;

    SbVec3f values;
    if (const std::optional<Outcome> wrong = readValues(argc, argv, currparam, *valued, values)) {
      parsed.refused = wrong;
      return parsed;
    }
    currparam += 3;
    SbMatrix &result = options.matrix;
    if (valued == &kRotation) {
      addRotation(result, SbVec3f(1, 0, 0), values[0]);
      addRotation(result, SbVec3f(0, 1, 0), values[1]);
      addRotation(result, SbVec3f(0, 0, 1), values[2]);
    } else {
      SbMatrix m;
      if (valued == &kScaling)
        m.setScale(values);
      else
        m.setTranslate(values);
      result.multLeft(m);
    }
    // Finite values can still compose a matrix that is not (-s 1e30 1 1
    // twice); its model would be written full of inf and nan and could not
    // be read back.
    if (!isFinite(result)) {
      parsed.refused = valued->invalid;
      return parsed;
    }
  }

  if (!options.input)
    parsed.refused = Outcome::InputNameMissing;
  else if (!options.output)
    parsed.refused = Outcome::OutputNameMissing;
  return parsed;
}
