// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora {

// A source's high-water mark: how far one run of it has posted events of
// one type, kept retained on the broker beside its events, so that a
// listener that comes back learns of events it lost even when the source
// posts nothing more. It names the run before too, when that run is not
// this one, so that a run that ended while the listener was away is told
// as well. Payload: "<run> <number>" or "<run> <number> <earlier run>
// <its number>".
struct HighWaterMark {
  std::string run;
  uint64_t sequence = 0;
  std::string earlierRun;  // empty when none is known
  uint64_t earlierSequence = 0;

  std::string payload() const;
  // False for anything payload() cannot have written.
  static bool parse(const std::string &payload, HighWaterMark &mark);
};

// When a poster publishes its marks: at most once per `interval` for each
// type while it posts, again after every connect, and at exit.
class MarkSchedule {
public:
  using Clock = std::chrono::steady_clock;

  MarkSchedule(std::string run, std::chrono::milliseconds interval = std::chrono::seconds(1));

  // Event `sequence` of `eventType` is posted.
  void posted(const std::string &eventType, uint64_t sequence);
  // The mark the broker kept for this source from before (an earlier run):
  // named in this run's marks of the type from now on.
  void kept(const std::string &eventType, const HighWaterMark &mark);

  // Marks that have moved and are due by `now`.
  std::map<std::string, HighWaterMark> due(Clock::time_point now);
  // Every mark of this run (after a connect, and at exit).
  std::map<std::string, HighWaterMark> all(Clock::time_point now);

private:
  struct Type {
    uint64_t posted = 0;
    uint64_t marked = 0;
    Clock::time_point markedAt;
    std::string earlierRun;
    uint64_t earlierSequence = 0;
  };
  HighWaterMark markOf(const Type &type) const;

  std::string run_;
  std::chrono::milliseconds interval_;
  std::map<std::string, Type> types_;
};

}  // namespace velmora
