// SPDX-License-Identifier: BSD-3-Clause
#include "ImportPlan.h"

#include "BrokerLayout.h"
#include "RemoteTopics.h"

namespace velmora {

ImportPlan ImportPlan::make(const std::set<Link> &links, const std::set<std::string> &localTypes,
                            const std::string &self, size_t maxHosts, size_t maxTopics) {
  ImportPlan plan;
  size_t topics = 0;
  for (const Link &link : links) {
    if (link.second == self || localTypes.count(link.first) == 0) continue;
    if (!badHostName(link.second, "").empty()) continue;
    const bool newHost = plan.typesByHost.count(link.second) == 0;
    if ((newHost && plan.typesByHost.size() >= maxHosts) || topics >= maxTopics) {
      plan.tooMany = true;
      continue;
    }
    plan.typesByHost[link.second].insert(link.first);
    ++topics;
  }
  return plan;
}

std::map<std::string, ImportPlan::Source> ImportPlan::byBroker(
    const std::function<std::string(const std::string &host)> &keyOf) const {
  std::map<std::string, Source> sources;
  for (const auto &entry : typesByHost) {
    Source &source = sources[keyOf(entry.first)];
    if (source.hosts.empty()) source.connectHost = entry.first;  // the least, as the map is ordered
    source.hosts.insert(entry.first);
  }
  return sources;
}

BrokerLink::Subscriptions ImportPlan::subscriptionsFor(const std::set<std::string> &hosts) const {
  BrokerLink::Subscriptions topics;
  for (const std::string &host : hosts) {
    auto found = typesByHost.find(host);
    if (found == typesByHost.end()) continue;
    for (const std::string &type : found->second) {
      topics[RemoteTopics::eventTopic(host, type)] = {1, true};
      // Marks are compared only when they come behind the events they
      // count, so a stored one must be told from a live one.
      topics[RemoteTopics::markFilter(host, type)] = {1, false};
    }
  }
  return topics;
}

}  // namespace velmora
