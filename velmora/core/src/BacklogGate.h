// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>

namespace velmora {

// Whether a receiver reads more from its brokers. What it has taken in and
// the application has not yet taken counts, in events and in bytes, from
// the first byte: the application's backlog and the events that came
// before the links were known (held until they are, then handed on at once,
// whatever the application's backlog). Over either bound, reading stops
// (the broker keeps what arrives, within its own limits) until the load is
// down to half of both.
class BacklogGate {
public:
  struct Load {
    size_t events = 0;
    size_t bytes = 0;
  };
  enum class Change { None, Stopped, Resumed };
  struct Decision {
    bool hold = false;
    Change change = Change::None;  // to be said, once per episode
    // Held before the links were first known: the events held cannot be
    // handed on until they are, so they must be learnt some other way
    // than by reading on.
    bool linksNeededElsewhere = false;
    Load load;  // what was counted
  };

  BacklogGate(size_t maxEvents, size_t maxBytes);

  Decision decide(Load application, Load early, bool linksKnown);

private:
  size_t maxEvents_, maxBytes_;
  bool holding_ = false;
};

}  // namespace velmora
