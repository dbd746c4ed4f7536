// SPDX-License-Identifier: BSD-3-Clause
#include "EventSequence.h"

#include <algorithm>

namespace velmora {

EventSequence::EventSequence(size_t maxSources) : maxSources_(std::max<size_t>(maxSources, 1)) {}

EventSequence::Verdict EventSequence::check(const std::string &originHost, const std::string &eventType,
                                            const EventStamp &stamp) {
  Verdict verdict;
  if (stamp.sequence == 0) return verdict;  // no event is numbered 0
  // The three names, each after its length, so no two triples meet.
  key_.clear();
  for (const std::string *name : {&originHost, &eventType, &stamp.source}) {
    key_ += std::to_string(name->size());
    key_ += ':';
    key_ += *name;
  }
  auto found = seen_.find(key_);
  if (found == seen_.end()) {
    if (seen_.size() >= maxSources_) forgetOldest();
    seen_[key_] = {stamp.run, stamp.sequence, ++clock_};
    verdict.deliver = true;
    return verdict;
  }
  Seen &seen = found->second;
  uint64_t expected = seen.sequence + 1;
  if (stamp.run != seen.run) {
    // An event of an earlier run, after the later one began, is late: the
    // later run's events have been delivered already.
    if (stamp.run < seen.run) return verdict;
    verdict.newRun = true;
    expected = 1;
  } else if (stamp.sequence < expected) {
    return verdict;
  }
  if (stamp.sequence > expected) {
    verdict.lost = stamp.sequence - expected;
    verdict.firstLost = expected;
    verdict.lastLost = stamp.sequence - 1;
  }
  seen = {stamp.run, stamp.sequence, ++clock_};
  verdict.deliver = true;
  return verdict;
}

void EventSequence::forgetOldest() {
  auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                 [](const auto &a, const auto &b) { return a.second.age < b.second.age; });
  if (oldest != seen_.end()) seen_.erase(oldest);
}

}  // namespace velmora
