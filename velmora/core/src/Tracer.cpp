// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/Tracer.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {

int currentLevel = Tracer::Warnings;
bool levelSetExplicitly = false;

void emit(int level, const char *tag, const char *format, va_list args) {
  if (level > currentLevel) return;
  // One buffered line per message, so that messages of several processes
  // sharing a terminal do not interleave mid-line.
  char line[2048];
  int used = std::snprintf(line, sizeof line, "[velmora] %s: ", tag);
  if (used < 0) return;
  // The message gets what the tag left of the buffer, so an overlong one is cut short. The newline
  // is added only when printing and survives the cut.
  std::vsnprintf(line + used, sizeof line - used, format, args);
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

}  // namespace

void Tracer::init() {
  // A level given to setLevel wins over the environment, whichever call comes first.
  if (levelSetExplicitly) return;
  if (const char *env = std::getenv("VELMORA_TRACE")) {
    char *end = nullptr;
    long value = std::strtol(env, &end, 10);
    // Only a whole number in range counts: "" and "2x" leave the level as it was. The range is
    // checked before the cast narrows the value.
    if (end != env && *end == '\0' && value >= Errors && value <= Debug) currentLevel = static_cast<int>(value);
  }
}

void Tracer::setLevel(int level) {
  currentLevel = level < Errors ? Errors : (level > Debug ? Debug : level);
  levelSetExplicitly = true;
}

int Tracer::level() { return currentLevel; }

// A macro, because va_start must run in the variadic function itself and name its last fixed
// parameter, `format`.
#define VELMORA_TRACE_BODY(LEVEL, TAG) \
  va_list args;                        \
  va_start(args, format);              \
  emit(LEVEL, TAG, format, args);      \
  va_end(args)

void Tracer::error(const char *format, ...) { VELMORA_TRACE_BODY(Errors, "error"); }
void Tracer::warning(const char *format, ...) { VELMORA_TRACE_BODY(Warnings, "warning"); }
void Tracer::info(const char *format, ...) { VELMORA_TRACE_BODY(Info, "info"); }
void Tracer::debug(const char *format, ...) { VELMORA_TRACE_BODY(Debug, "debug"); }

}  // namespace velmora
