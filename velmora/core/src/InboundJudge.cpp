// SPDX-License-Identifier: BSD-3-Clause
#include "InboundJudge.h"

#include <algorithm>

namespace velmora {

InboundJudge::InboundJudge(size_t maxSources, size_t runsPerSource)
    : maxSources_(std::max<size_t>(maxSources, 1)), runsPerSource_(std::max<size_t>(runsPerSource, 1)) {}

InboundJudge::Seen *InboundJudge::find(const std::string &host, const std::string &type, const std::string &source,
                                       bool create, bool &created) {
  // The three names, each after its length, so no two triples meet.
  key_.clear();
  for (const std::string *name : {&host, &type, &source}) {
    key_ += std::to_string(name->size());
    key_ += ':';
    key_ += *name;
  }
  created = false;
  auto found = seen_.find(key_);
  if (found != seen_.end()) {
    found->second.age = ++clock_;
    return &found->second;
  }
  if (!create) return nullptr;
  if (seen_.size() >= maxSources_) forgetOldest();
  created = true;
  Seen &seen = seen_[key_];
  seen.host = host;
  seen.type = type;
  seen.age = ++clock_;
  return &seen;
}

InboundJudge::Run *InboundJudge::runOf(Seen &seen, const std::string &token) {
  for (Run &run : seen.runs)
    if (run.token == token) return &run;
  return nullptr;
}

InboundJudge::Run &InboundJudge::startRun(Seen &seen, const std::string &token) {
  seen.runs.push_front({token, 0});
  if (seen.runs.size() > runsPerSource_) seen.runs.pop_back();
  return seen.runs.front();
}

InboundJudge::Verdict InboundJudge::judge(const std::string &originHost, const std::string &eventType,
                                          const EventStamp &stamp) {
  Verdict verdict;
  if (stamp.sequence == 0) return verdict;  // no event is numbered 0
  bool created = false;
  Seen &seen = *find(originHost, eventType, stamp.source, true, created);
  Run *run = runOf(seen, stamp.run);
  if (run == nullptr) {
    verdict.newRun = !created;
    run = &startRun(seen, stamp.run);
    // A source first seen: what came before it was not ours to receive.
    if (created) run->sequence = stamp.sequence - 1;
  }
  if (stamp.sequence <= run->sequence) return verdict;  // duplicate
  const bool latest = run == &seen.runs.front();
  verdict.deliver = true;
  verdict.kind = latest ? Kind::New : Kind::Late;
  if (stamp.sequence > run->sequence + 1) {
    if (latest) verdict.kind = Kind::Lost;
    verdict.firstLost = run->sequence + 1;
    verdict.lastLost = stamp.sequence - 1;
    verdict.lost = verdict.lastLost - verdict.firstLost + 1;
  }
  run->sequence = stamp.sequence;
  return verdict;
}

std::vector<InboundJudge::Loss> InboundJudge::compare(const std::string &originHost, const std::string &eventType,
                                                      const std::string &source, const HighWaterMark &mark) {
  std::vector<Loss> losses;
  bool created = false;
  // A source never heard from: what it posted before its first event here
  // was not ours to receive, and its mark may count events posted before
  // this receiver subscribed, so it says nothing yet.
  Seen *found = find(originHost, eventType, source, false, created);
  if (found == nullptr) return losses;
  Seen &seen = *found;
  auto catchUp = [&](Run &run, uint64_t upTo, bool earlier) {
    if (upTo <= run.sequence) return;
    losses.push_back({run.sequence + 1, upTo, earlier});
    run.sequence = upTo;
  };
  if (!mark.earlierRun.empty())
    if (Run *earlier = runOf(seen, mark.earlierRun)) catchUp(*earlier, mark.earlierSequence, true);
  Run *run = runOf(seen, mark.run);
  if (run == nullptr) {
    // A run never seen was ours to receive only when it came after one
    // that was: then it began and ended while this receiver was away.
    // Otherwise it may be one of another process of the same role, or one
    // that ran before this receiver followed the source.
    if (mark.earlierRun.empty() || runOf(seen, mark.earlierRun) == nullptr) return losses;
    run = &startRun(seen, mark.run);
  }
  catchUp(*run, mark.sequence, false);
  return losses;
}

void InboundJudge::forget(const std::string &originHost, const std::string &eventType) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second.host == originHost && it->second.type == eventType)
      it = seen_.erase(it);
    else
      ++it;
  }
}

void InboundJudge::forgetOldest() {
  auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                 [](const auto &a, const auto &b) { return a.second.age < b.second.age; });
  if (oldest != seen_.end()) seen_.erase(oldest);
}

}  // namespace velmora
