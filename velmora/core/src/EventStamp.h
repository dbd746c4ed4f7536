// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "BrokerLink.h"

#include <cstdint>
#include <string>

namespace velmora {

// Every remote event carries, beside the origin host in its topic, one MQTT
// 5 user property "velmora-seq" whose value is "<number> <run> <source>":
//
//   source  a one-way name of the posting process, the same after a
//           restart (derived from its name at the broker, which it does
//           not give away: whoever knows that name can take its session)
//   run     a token drawn at random when the process starts: which run of
//           the source posted it. Runs are told apart, never ordered, so a
//           clock set back changes nothing.
//   number  its place among that run's events of its type: 1, 2, 3, ...
struct EventStamp {
  std::string source;
  std::string run;
  uint64_t sequence = 0;
};

namespace EventStamps {

extern const char *const property;

enum class Reading {
  Absent,     // an event of a plain MQTT client, or one that came through MQTT 3.1.1
  Numbered,   // `stamp` holds its numbers
  Malformed,  // a stamp no poster of ours writes
};
Reading read(const BrokerLink::Properties &properties, EventStamp &stamp);

// What follows the number in every stamp of one run: " <run> <source>".
std::string runAndSource(const std::string &run, const std::string &source);

// A fresh run token: 16 hex digits from the system's random source.
std::string newRun();
// The one-way name of the process that logs in as `clientId`.
std::string sourceName(const std::string &clientId);

}  // namespace EventStamps

}  // namespace velmora
