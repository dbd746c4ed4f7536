// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace velmora {

// Every remote event carries three numbers of its source, beside the origin
// host in its topic: which process posted it (a name stable for that
// process, the same again after a restart), which run of that process
// (larger for a later run), and its place among that run's events of that
// type (1, 2, 3, ... without holes).
//
// A receiver checks each event against what it has seen of that source:
// what it has seen already (a resend after an outage) is dropped, and a
// jump in the numbers is a loss that must be told, with its count and the
// numbers missing. Events are delivered in the order posted: one that comes
// after a later one of the same source is dropped as well, so that a loss
// once told stays true.
struct EventStamp {
  std::string source;     // the posting process, stable across its restarts
  uint64_t run = 0;       // which run of it; a later run has a larger number
  uint64_t sequence = 0;  // 1 for the run's first event of a type
};

class EventSequence {
public:
  struct Verdict {
    bool deliver = false;
    uint64_t lost = 0;       // events missing just before this one
    uint64_t firstLost = 0;  // their numbers, when lost > 0
    uint64_t lastLost = 0;
    bool newRun = false;  // the source started again since its last event
  };

  // Sources followed at once before the oldest is forgotten (then its next
  // event starts afresh, as a source first seen does).
  explicit EventSequence(size_t maxSources = 65536);

  // First event of a source: delivered, nothing lost, whatever its number
  // (what it posted before we followed it was never ours to receive). After
  // that: see above. A later run starts at 1; a first event with a larger
  // number means the ones before it were lost.
  Verdict check(const std::string &originHost, const std::string &eventType, const EventStamp &stamp);

  size_t sources() const { return seen_.size(); }

private:
  struct Seen {
    uint64_t run = 0;
    uint64_t sequence = 0;
    uint64_t age = 0;
  };
  void forgetOldest();

  size_t maxSources_;
  uint64_t clock_ = 0;
  std::string key_;  // kept, so that a lookup allocates nothing once warm
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace velmora
