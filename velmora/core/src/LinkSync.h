// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "ImportPlan.h"

#include <chrono>
#include <set>
#include <string>

namespace velmora {

// Learning this host's links after every connect: the broker sends the
// retained links again on subscribing; they are gathered until our marker
// comes back behind them, then replace the links in force at once, so that
// links removed during an outage go too. Between syncs, each link message
// changes the links in force as it comes.
class LinkSync {
public:
  using Clock = std::chrono::steady_clock;

  explicit LinkSync(std::chrono::milliseconds retry = std::chrono::seconds(3));

  // A connect (or a sync started again): the marker to send behind the
  // subscriptions.
  std::string begin(Clock::time_point now);
  // A sync whose marker has not come back by then is started again.
  bool overdue(Clock::time_point now) const;

  // A link stored ("1") or removed (empty). True when the links in force
  // changed by it (never while a sync gathers).
  bool link(const Link &link, bool linked);

  struct Outcome {
    bool completed = false;  // the marker was ours: the links are in force
    bool first = false;      // the first sync of this process
    std::set<Link> removed;  // in force before, gone now
  };
  Outcome marker(const std::string &payload);
  // The links learnt another way (a separate read) stand for a first sync.
  Outcome adopt(std::set<Link> links);

  bool known() const { return known_; }
  bool syncing() const { return syncing_; }
  const std::set<Link> &links() const { return links_; }

private:
  Outcome complete(std::set<Link> links);

  std::chrono::milliseconds retry_;
  std::set<Link> links_, gathered_;
  bool syncing_ = false, known_ = false;
  unsigned long round_ = 0;
  Clock::time_point started_;
};

}  // namespace velmora
