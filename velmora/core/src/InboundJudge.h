// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "EventStamp.h"
#include "HighWaterMark.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

// What a receiver makes of each numbered event, and of each mark a source
// publishes, against what it has delivered of that source (origin host,
// event type, source, see EventStamp.h):
//
//   new        the next one, or the first of a source or run never seen
//   lost N     new, and the N numbers just before it never came: told
//   duplicate  delivered already, or told lost already (a resend after an
//              outage, a late copy): dropped
//   late       an earlier run's, after a later run began: delivered when
//              it was neither delivered nor told lost
//
// Runs are told apart by their token, never ordered: a few runs of each
// source are kept, so that a late event of the one before is still judged
// right. A source's first event is delivered with nothing lost: what it
// posted before this receiver followed it was never ours to receive. A
// run's first event is delivered; the numbers before it in that run are
// lost.
class InboundJudge {
public:
  enum class Kind { New, Lost, Duplicate, Late };

  struct Verdict {
    Kind kind = Kind::Duplicate;
    bool deliver = false;
    uint64_t lost = 0;       // events missing just before this one
    uint64_t firstLost = 0;  // their numbers, when lost > 0
    uint64_t lastLost = 0;
    bool newRun = false;  // a run of a known source not seen before
  };

  // Events a mark says were posted and never came.
  struct Loss {
    uint64_t first = 0, last = 0;
    bool earlierRun = false;  // of the run before the one the mark is about
    uint64_t count() const { return last - first + 1; }
  };

  // Sources followed at once before the one heard from longest ago is
  // forgotten (its next event then starts afresh), and runs kept of each.
  explicit InboundJudge(size_t maxSources = 65536, size_t runsPerSource = 4);

  Verdict judge(const std::string &originHost, const std::string &eventType, const EventStamp &stamp);
  // A source's mark of `eventType`: what it posted and this receiver
  // neither got nor was told yet is lost, and told now, once. Only a mark
  // that comes behind the events it counts may be compared; the mark of a
  // source never heard from says nothing, and so does a mark of a run
  // never seen unless it names a run that was seen as the one before.
  std::vector<Loss> compare(const std::string &originHost, const std::string &eventType, const std::string &source,
                            const HighWaterMark &mark);
  // A link removed: nothing of `originHost`'s `eventType` is followed any
  // more, so nothing of it is missed until it is followed again.
  void forget(const std::string &originHost, const std::string &eventType);

  size_t sources() const { return seen_.size(); }

private:
  struct Run {
    std::string token;
    uint64_t sequence = 0;  // delivered or told lost up to here
  };
  struct Seen {
    std::string host, type;
    std::deque<Run> runs;  // the latest first
    uint64_t age = 0;
  };
  Seen *find(const std::string &host, const std::string &type, const std::string &source, bool create, bool &created);
  Run *runOf(Seen &seen, const std::string &token);
  Run &startRun(Seen &seen, const std::string &token);
  void forgetOldest();

  size_t maxSources_, runsPerSource_;
  uint64_t clock_ = 0;
  std::string key_;  // kept, so that a lookup allocates nothing once warm
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace velmora
