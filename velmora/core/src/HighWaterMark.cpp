// SPDX-License-Identifier: BSD-3-Clause
#include "HighWaterMark.h"

#include <sstream>

namespace velmora {

// Run "a1" at 7 gives "a1 7"; with an earlier run "z9" at 40 it gives "a1 7 z9 40". parse() splits
// on whitespace, so a run token must contain none to be read back.
std::string HighWaterMark::payload() const {
  std::string text = run + " " + std::to_string(sequence);
  if (!earlierRun.empty()) text += " " + earlierRun + " " + std::to_string(earlierSequence);
  return text;
}

bool HighWaterMark::parse(const std::string &payload, HighWaterMark &mark) {
  if (payload.size() > 200) return false;
  std::istringstream in(payload);
  std::string number, earlierNumber, extra;
  HighWaterMark read;
  if (!(in >> read.run >> number)) return false;
  in >> read.earlierRun >> earlierNumber;
  if (in >> extra) return false;
  // Nineteen digits reach at most 9999999999999999999, below the uint64_t limit of
  // 18446744073709551615, so std::stoull cannot overflow and throw. The digit check also turns
  // away a minus sign, which std::stoull would accept.
  auto toNumber = [](const std::string &text, uint64_t &value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return true;
  };
  if (!toNumber(number, read.sequence)) return false;
  if (!read.earlierRun.empty() && !toNumber(earlierNumber, read.earlierSequence)) return false;
  if (read.earlierRun == read.run) return false;
  // Assigned only after every check, so a refused payload leaves the caller's mark untouched.
  mark = read;
  return true;
}

MarkSchedule::MarkSchedule(std::string run, std::chrono::milliseconds interval)
    : run_(std::move(run)), interval_(interval) {}

void MarkSchedule::posted(const std::string &eventType, uint64_t sequence) {
  Type &type = types_[eventType];
  if (sequence > type.posted) type.posted = sequence;
}

void MarkSchedule::kept(const std::string &eventType, const HighWaterMark &mark) {
  if (mark.run == run_) return;  // our own, come back
  Type &type = types_[eventType];
  type.earlierRun = mark.run;
  type.earlierSequence = mark.sequence;
}

HighWaterMark MarkSchedule::markOf(const Type &type) const {
  return {run_, type.posted, type.earlierRun, type.earlierSequence};
}

std::map<std::string, HighWaterMark> MarkSchedule::due(Clock::time_point now) {
  std::map<std::string, HighWaterMark> marks;
  for (auto &entry : types_) {
    Type &type = entry.second;
    // A type held back by the interval stays pending, because posted still differs from marked:
    // with 3 marked and 5 posted, a call 400 ms into a 1 s interval skips it, and one after the
    // full second gives 5.
    if (type.posted == type.marked || now - type.markedAt < interval_) continue;
    type.marked = type.posted;
    type.markedAt = now;
    marks[entry.first] = markOf(type);
  }
  return marks;
}

std::map<std::string, HighWaterMark> MarkSchedule::all(Clock::time_point now) {
  std::map<std::string, HighWaterMark> marks;
  for (auto &entry : types_) {
    Type &type = entry.second;
    // kept() can create an entry before this run has posted anything of the type.
    if (type.posted == 0) continue;
    type.marked = type.posted;
    type.markedAt = now;
    marks[entry.first] = markOf(type);
  }
  return marks;
}

}  // namespace velmora
