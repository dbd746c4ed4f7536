// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Every way a run of geoshift can end. main says each in its words, with its
// status, from one table.
enum class Outcome {
  Done,
  Help,
  RotationValuesMissing,
  ScalingValuesMissing,
  TranslationValuesMissing,
  InvalidRotation,
  InvalidScaling,
  InvalidTranslation,
  InputNameMissing,
  OutputNameMissing,
  InputUnopenable,
  ModelUnreadable,
  ReadStalled,
  ReferenceUnreadable,  // a file the model names failed the read
  GraphRefused,         // the graph contains itself or nests too deep
  ResetInsidePart,      // a part that resets the transformation cannot be moved exactly
  MirrorInsidePart,     // a part that cannot be mirrored with its faces kept facing out
  MirrorClockwisePart,  // a clockwise part making its normals whose faces cannot be turned
  TooManyToCentre,
  OutputUnopenable,
  OutputUnwritable,
  OutputReadByModel,
  Stopped,             // by a signal from outside, by which the run then ends
  GuardedChildExited,  // the guarded part of the run has ended and said how
};
