// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "ImportPlan.h"

#include <chrono>
#include <map>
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

  // Links followed at once from one writer. A link of this host names the
  // host it imports from, and the broker lets only that host's login (or
  // this host's own) store it, so the source host is its writer: junk that
  // one login stores never pushes out another's links.
  static constexpr size_t defaultLinksPerWriter = 256;

  explicit LinkSync(std::chrono::milliseconds retry = std::chrono::seconds(3),
                    size_t linksPerWriter = defaultLinksPerWriter);

  // A connect (or a sync started again): the marker to send behind the
  // subscriptions.
  std::string begin(Clock::time_point now);
  // A sync whose marker has not come back by then is started again.
  bool overdue(Clock::time_point now) const;

  // A link stored ("1") or removed (empty). True when the links in force
  // changed by it (never while a sync gathers). A link beyond its writer's
  // share is refused and counted.
  bool link(const Link &link, bool linked);
  // A link message that is no link (a payload other than "1"): counted
  // against its writer.
  void refuse(const std::string &writer);
  // Links refused since the last call, by writer, with how many.
  std::map<std::string, size_t> takeRefused();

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
  using Counts = std::map<std::string, size_t>;  // links by writer
  size_t linksPerWriter_;
  std::set<Link> links_, gathered_;
  Counts linkCounts_, gatheredCounts_, refused_;
  bool syncing_ = false, known_ = false;
  unsigned long round_ = 0;
  Clock::time_point started_;
};

}  // namespace velmora
