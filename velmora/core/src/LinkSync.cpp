// SPDX-License-Identifier: BSD-3-Clause
#include "LinkSync.h"

#include <algorithm>
#include <iterator>

namespace velmora {

LinkSync::LinkSync(std::chrono::milliseconds retry) : retry_(retry) {}

// Each sync has its own number as marker. If round 1 is overdue and begin() starts round 2, a late
// "1" no longer matches in marker() and cannot complete the new gathering early.
std::string LinkSync::begin(Clock::time_point now) {
  syncing_ = true;
  started_ = now;
  gathered_.clear();
  return std::to_string(++round_);
}

bool LinkSync::overdue(Clock::time_point now) const { return syncing_ && now - started_ > retry_; }

bool LinkSync::link(const Link &link, bool linked) {
  std::set<Link> &target = syncing_ ? gathered_ : links_;
  const bool changed = linked ? target.insert(link).second : target.erase(link) != 0;
  return changed && !syncing_;
}

LinkSync::Outcome LinkSync::marker(const std::string &payload) {
  if (!syncing_ || payload != std::to_string(round_)) return {};
  return complete(std::move(gathered_));
}

LinkSync::Outcome LinkSync::adopt(std::set<Link> links) {
  // A separate read counts only before any sync has completed; after that it could put older links
  // back.
  if (known_) return {};
  return complete(std::move(links));
}

LinkSync::Outcome LinkSync::complete(std::set<Link> links) {
  Outcome outcome;
  outcome.completed = true;
  outcome.first = !known_;
  // Must come before links_ is replaced: {A, B} in force and {B, C} learnt give {A} as removed.
  std::set_difference(links_.begin(), links_.end(), links.begin(), links.end(),
                      std::inserter(outcome.removed, outcome.removed.end()));
  links_ = std::move(links);
  gathered_.clear();
  syncing_ = false;
  known_ = true;
  return outcome;
}

}  // namespace velmora
