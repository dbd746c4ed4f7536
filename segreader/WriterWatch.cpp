// SPDX-License-Identifier: BSD-3-Clause
#include "WriterWatch.h"

#include <cerrno>
#include <csignal>

// Turns successive looks at the record into single Gone and Back reports, gone_ holding which was
// told last.
constexpr std::chrono::milliseconds WriterWatch::defaultQuietBound;

WriterWatch::WriterWatch(std::chrono::milliseconds quietBound, Clock::time_point start)
    : quietBound_(quietBound), lastChange_(start) {}

WriterWatch::Change WriterWatch::look(int process, bool processExists, bool recordChanged, Clock::time_point now) {
  // While process is 0, only the quiet bound can make the writer gone.
  const bool ended = process > 0 && !processExists;
  if (recordChanged) lastChange_ = now;
  if (gone_) {
    // A change left by a process that has since ended does not bring the writer back.
    if (!recordChanged || ended) return Change::None;
    gone_ = false;
    reason_.clear();
    return Change::Back;
  }
  if (ended) {
    reason_ = "process " + std::to_string(process) + " has ended";
  } else if (now - lastChange_ >= quietBound_) {
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(quietBound_).count();
    reason_ = "nothing written for " + std::to_string(quiet) + " ms";
  } else {
    return Change::None;
  }
  gone_ = true;
  return Change::Gone;
}

bool processExists(int process) {
  // kill() takes 0 and negative numbers as process groups.
  if (process <= 0) return false;
  // Signal 0 checks without delivering anything.
  return kill(process, 0) == 0 || errno == EPERM;
}
