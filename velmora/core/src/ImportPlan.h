// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "BrokerLink.h"

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace velmora {

using Link = std::pair<std::string, std::string>;  // event type, source host

// What a process follows: the types of its host's links that it listens
// to, by source host, and on which broker connection each source is read.
struct ImportPlan {
  std::map<std::string, std::set<std::string>> typesByHost;
  bool tooMany = false;  // links beyond the limits were left out

  // Our own host's events never come back to us; a link whose source is no
  // usable host name is not followed.
  static ImportPlan make(const std::set<Link> &links, const std::set<std::string> &localTypes, const std::string &self,
                         size_t maxHosts, size_t maxTopics);

  // One connection per broker, however its hosts are named: the sources
  // by broker key (see brokerKey), each with the name to connect to (the
  // least of its hosts' names, so it does not change while they stay).
  struct Source {
    std::string connectHost;
    std::set<std::string> hosts;
  };
  std::map<std::string, Source> byBroker(const std::function<std::string(const std::string &host)> &keyOf) const;

  // The subscriptions that read `hosts`' events and their sources' marks.
  BrokerLink::Subscriptions subscriptionsFor(const std::set<std::string> &hosts) const;
};

}  // namespace velmora
