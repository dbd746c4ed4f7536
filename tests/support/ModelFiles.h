// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

class SoSeparator;

// Reads a model file with the library alone, as any reader of the output
// would (the library and its interaction nodes set up first if need be).
// The caller owns one reference to the root; null when the file does not read.
SoSeparator *readModelFile(const std::string &path);
