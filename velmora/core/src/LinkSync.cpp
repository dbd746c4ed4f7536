// SPDX-License-Identifier: BSD-3-Clause
#include "LinkSync.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmora {

LinkSync::LinkSync(std::chrono::milliseconds retry, size_t linksPerWriter)
    : retry_(retry), linksPerWriter_(linksPerWriter) {}

std::string LinkSync::begin(Clock::time_point now) {
  syncing_ = true;
  started_ = now;
  gathered_.clear();
  gatheredCounts_.clear();
  return std::to_string(++round_);
}

bool LinkSync::overdue(Clock::time_point now) const { return syncing_ && now - started_ > retry_; }

bool LinkSync::link(const Link &link, bool linked) {
  std::set<Link> &target = syncing_ ? gathered_ : links_;
  Counts &counts = syncing_ ? gatheredCounts_ : linkCounts_;
  if (!linked) {
    if (target.erase(link) == 0) return false;
    if (--counts[link.second] == 0) counts.erase(link.second);
    return !syncing_;
  }
  if (target.count(link) != 0) return false;
  if (counts[link.second] >= linksPerWriter_) {
    refuse(link.second);
    return false;
  }
  target.insert(link);
  ++counts[link.second];
  return !syncing_;
}

void LinkSync::refuse(const std::string &writer) { ++refused_[writer]; }

std::map<std::string, size_t> LinkSync::takeRefused() { return std::exchange(refused_, {}); }

LinkSync::Outcome LinkSync::marker(const std::string &payload) {
  if (!syncing_ || payload != std::to_string(round_)) return {};
  return complete(std::move(gathered_));
}

LinkSync::Outcome LinkSync::adopt(std::set<Link> links) {
  if (known_) return {};
  return complete(std::move(links));
}

LinkSync::Outcome LinkSync::complete(std::set<Link> links) {
  // Links gathered, or learnt another way, are held to the same shares.
  Counts counts;
  for (auto it = links.begin(); it != links.end();) {
    if (counts[it->second] >= linksPerWriter_) {
      refuse(it->second);
      it = links.erase(it);
    } else {
      ++counts[it->second];
      ++it;
    }
  }
  Outcome outcome;
  outcome.completed = true;
  outcome.first = !known_;
  std::set_difference(links_.begin(), links_.end(), links.begin(), links.end(),
                      std::inserter(outcome.removed, outcome.removed.end()));
  links_ = std::move(links);
  linkCounts_ = std::move(counts);
  gathered_.clear();
  gatheredCounts_.clear();
  syncing_ = false;
  known_ = true;
  return outcome;
}

}  // namespace velmora
