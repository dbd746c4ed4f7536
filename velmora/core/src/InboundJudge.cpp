// SPDX-License-Identifier: BSD-3-Clause
#include "InboundJudge.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace velmora {

namespace {

// How many sources pushed out of a share are remembered, per source kept.
constexpr size_t goneKeptPerSource = 4;

}  // namespace

InboundJudge::InboundJudge(size_t sourcesPerOrigin, size_t runsPerSource, uint64_t maxJump)
    : sourcesPerOrigin_(std::max<size_t>(sourcesPerOrigin, 1)),
      runsPerSource_(std::max<size_t>(runsPerSource, 1)),
      maxJump_(std::max<uint64_t>(maxJump, 1)) {}

bool InboundJudge::outOfLine(uint64_t from, uint64_t to) const { return to > from && to - from > maxJump_; }

InboundJudge::Seen *InboundJudge::find(const std::string &host, const std::string &type, const std::string &source,
                                       bool create, bool &created) {
  created = false;
  auto shareAt = shares_.find(host);
  if (shareAt == shares_.end()) {
    if (!create) return nullptr;
    shareAt = shares_.emplace(host, Share()).first;
  }
  Share &share = shareAt->second;
  // The two names, each after its length, so no two pairs meet.
  key_.clear();
  for (const std::string *name : {&type, &source}) {
    key_ += std::to_string(name->size());
    key_ += ':';
    key_ += *name;
  }
  auto found = share.index.find(key_);
  if (found != share.index.end()) {
    share.order.splice(share.order.begin(), share.order, found->second);
    return &*found->second;
  }
  auto gone = share.gone.find(std::hash<std::string>()(key_));
  const bool returning = gone != share.gone.end();
  if (!returning && !create) return nullptr;
  if (share.order.size() >= sourcesPerOrigin_) pushOut(share);
  share.order.push_front({key_, type, {}});
  share.index.emplace(key_, share.order.begin());
  ++sources_;
  Seen &seen = share.order.front();
  if (returning) {
    // Judged on from where it was when it was pushed out.
    seen.runs.push_back(gone->second.latest);
    share.gone.erase(gone);
  } else {
    created = true;
  }
  return &seen;
}

void InboundJudge::pushOut(Share &share) {
  Seen &oldest = share.order.back();
  if (!oldest.runs.empty()) {
    const size_t hash = std::hash<std::string>()(oldest.key);
    share.gone[hash] = {oldest.runs.front(), ++serial_};
    share.goneOrder.emplace_back(hash, serial_);
    while (share.goneOrder.size() > sourcesPerOrigin_ * goneKeptPerSource) {
      auto first = share.gone.find(share.goneOrder.front().first);
      if (first != share.gone.end() && first->second.serial == share.goneOrder.front().second) share.gone.erase(first);
      share.goneOrder.pop_front();
    }
  }
  share.index.erase(oldest.key);
  share.order.pop_back();
  --sources_;
}

InboundJudge::Run *InboundJudge::runOf(Seen &seen, const std::string &token) {
  for (Run &run : seen.runs)
    if (run.token == token) return &run;
  return nullptr;
}

InboundJudge::Run &InboundJudge::startRun(Seen &seen, const std::string &token) {
  seen.runs.insert(seen.runs.begin(), {token, 0});
  if (seen.runs.size() > runsPerSource_) seen.runs.pop_back();
  return seen.runs.front();
}

InboundJudge::Verdict InboundJudge::judge(const std::string &originHost, const std::string &eventType,
                                          const EventStamp &stamp) {
  Verdict verdict;
  if (stamp.sequence == 0) return verdict;  // no event is numbered 0
  Verdict implausible;
  implausible.kind = Kind::Implausible;
  implausible.implausible = true;
  // No poster numbers that far: the next one would wrap to 0.
  if (stamp.sequence == std::numeric_limits<uint64_t>::max()) return implausible;
  bool created = false;
  Seen &seen = *find(originHost, eventType, stamp.source, true, created);
  Run *run = runOf(seen, stamp.run);
  if (run == nullptr) {
    // A known source's new run starts at 1; one that starts far on is
    // not one of its runs.
    if (!created && outOfLine(0, stamp.sequence)) return implausible;
    verdict.newRun = !created;
    run = &startRun(seen, stamp.run);
    // A source first seen: what came before it was not ours to receive.
    if (created) run->sequence = stamp.sequence - 1;
  }
  const bool latest = run == &seen.runs.front();
  if (outOfLine(run->sequence, stamp.sequence)) return implausible;
  if (stamp.sequence <= run->sequence) {
    if (!latest || !outOfLine(stamp.sequence, run->sequence)) return verdict;  // duplicate
    // Far behind: what this run was judged up to was out of line, so it
    // starts again here rather than drop every genuine event after it.
    run->sequence = stamp.sequence;
    verdict.deliver = true;
    verdict.kind = Kind::New;
    verdict.implausible = true;
    return verdict;
  }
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
    if (upTo <= run.sequence || outOfLine(run.sequence, upTo)) return;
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
    if (outOfLine(0, mark.sequence)) return losses;
    run = &startRun(seen, mark.run);
  }
  catchUp(*run, mark.sequence, false);
  return losses;
}

void InboundJudge::forget(const std::string &originHost, const std::string &eventType) {
  auto shareAt = shares_.find(originHost);
  if (shareAt == shares_.end()) return;
  Share &share = shareAt->second;
  for (auto it = share.order.begin(); it != share.order.end();) {
    if (it->type == eventType) {
      share.index.erase(it->key);
      it = share.order.erase(it);
      --sources_;
    } else {
      ++it;
    }
  }
  // What was pushed out is not told apart by type: none of it is missed.
  share.gone.clear();
  share.goneOrder.clear();
}

}  // namespace velmora
