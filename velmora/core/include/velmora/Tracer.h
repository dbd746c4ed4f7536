// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace velmora {

// The framework's diagnostics channel. Everything goes to standard error with
// a prefix that names the framework and the severity, so that a program's own
// standard output stays clean.
class Tracer {
public:
  enum Level { Errors = 0, Warnings = 1, Info = 2, Debug = 3 };

  // Reads the level from the environment variable VELMORA_TRACE (a number
  // from 0 to 3) unless a level was set explicitly. Safe to call again.
  static void init();

  static void setLevel(int level);
  static int level();

  static void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
  static void warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
  static void info(const char *format, ...) __attribute__((format(printf, 1, 2)));
  static void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace velmora
