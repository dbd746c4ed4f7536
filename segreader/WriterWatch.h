// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <string>

// Whether the segment segreader reads still has a writer, told from what
// each read sees: the process the segment names as its writer, and whether
// the record changed since the read before. A writer is gone once its
// process no longer exists, or once the record has not changed for the
// quiet bound (a writer stopped, or hung, or one that never came); it is
// back as soon as the record changes again. Each change is told once.
class WriterWatch {
public:
  using Clock = std::chrono::steady_clock;
  enum class Change { None, Gone, Back };

  static constexpr std::chrono::milliseconds defaultQuietBound{2000};

  WriterWatch(std::chrono::milliseconds quietBound, Clock::time_point start);

  // One read's look. `process` is the writer's process id as the segment
  // names it (0: none has said), `processExists` whether it still runs.
  Change look(int process, bool processExists, bool recordChanged, Clock::time_point now);

  // Why the writer counts as gone, for the report: "process N has ended"
  // or "nothing written for N ms".
  const std::string &reason() const { return reason_; }

private:
  std::chrono::milliseconds quietBound_;
  Clock::time_point lastChange_;
  bool gone_ = false;
  std::string reason_;
};

// Whether the process `process` still exists (a process of another user
// does too).
bool processExists(int process);
