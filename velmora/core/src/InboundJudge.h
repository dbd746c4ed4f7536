// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "EventStamp.h"
#include "HighWaterMark.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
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
//
// Each origin host has a share of its own of the sources followed, so that
// no host, however many names it makes up, pushes another's sources out.
// Within a share the source heard from longest ago goes first, in constant
// time; of what went, a small record (the latest run and number) is kept a
// while longer, so that a source that returns is judged on from where it
// was, without resends delivered twice or a gap made larger.
//
// A stamp far out of line (a number more than `maxJump` past or behind
// the run's, a number no poster reaches, a new run that starts far on) is
// implausible: not from a poster of ours. One too far ahead is dropped and
// changes nothing; one far behind the latest run means what was judged
// before was itself out of line, so the run starts again from it. Either
// way the source's genuine events go on being delivered.
class InboundJudge {
public:
  enum class Kind { New, Lost, Duplicate, Late, Implausible };

  struct Verdict {
    Kind kind = Kind::Duplicate;
    bool deliver = false;
    uint64_t lost = 0;       // events missing just before this one
    uint64_t firstLost = 0;  // their numbers, when lost > 0
    uint64_t lastLost = 0;
    bool newRun = false;       // a run of a known source not seen before
    bool implausible = false;  // out of line (see above): to be said
  };

  // Events a mark says were posted and never came.
  struct Loss {
    uint64_t first = 0, last = 0;
    bool earlierRun = false;  // of the run before the one the mark is about
    uint64_t count() const { return last - first + 1; }
  };

  static constexpr size_t defaultSourcesPerOrigin = 4096;
  static constexpr uint64_t defaultMaxJump = 1000000;

  // Sources followed at once of each origin host before the one heard from
  // longest ago is forgotten, runs kept of each, and how far a number may
  // lie from the last one of its run.
  explicit InboundJudge(size_t sourcesPerOrigin = defaultSourcesPerOrigin, size_t runsPerSource = 4,
                        uint64_t maxJump = defaultMaxJump);

  Verdict judge(const std::string &originHost, const std::string &eventType, const EventStamp &stamp);
  // A source's mark of `eventType`: what it posted and this receiver
  // neither got nor was told yet is lost, and told now, once. Only a mark
  // that comes behind the events it counts may be compared; the mark of a
  // source never heard from, or one far out of line, says nothing, and so
  // does a mark of a run never seen unless it names a run that was seen as
  // the one before.
  std::vector<Loss> compare(const std::string &originHost, const std::string &eventType, const std::string &source,
                            const HighWaterMark &mark);
  // A link removed: nothing of `originHost`'s `eventType` is followed any
  // more, so nothing of it is missed until it is followed again.
  void forget(const std::string &originHost, const std::string &eventType);

  size_t sources() const { return sources_; }

private:
  struct Run {
    std::string token;
    uint64_t sequence = 0;  // delivered or told lost up to here
  };
  struct Seen {
    std::string key, type;
    std::vector<Run> runs;  // the latest first
  };
  // What is kept of a source pushed out of its share: its latest run.
  struct Gone {
    Run latest;
    uint64_t serial = 0;  // which push-out of the source this is
  };
  struct Share {
    std::list<Seen> order;  // the latest heard from first
    std::unordered_map<std::string, std::list<Seen>::iterator> index;
    std::unordered_map<size_t, Gone> gone;              // by the key's hash
    std::deque<std::pair<size_t, uint64_t>> goneOrder;  // the oldest first
  };
  Seen *find(const std::string &host, const std::string &type, const std::string &source, bool create, bool &created);
  Run *runOf(Seen &seen, const std::string &token);
  Run &startRun(Seen &seen, const std::string &token);
  void pushOut(Share &share);
  bool outOfLine(uint64_t from, uint64_t to) const;

  size_t sourcesPerOrigin_, runsPerSource_;
  uint64_t maxJump_;
  size_t sources_ = 0;
  uint64_t serial_ = 0;
  std::string key_;                                // kept, so that a lookup allocates nothing once warm
  std::unordered_map<std::string, Share> shares_;  // by origin host
};

}  // namespace velmora
