// SPDX-License-Identifier: BSD-3-Clause
#include "LinkStorage.h"

#include "BrokerConnection.h"
#include "BrokerLayout.h"
#include "REventClientWiring.h"
#include "RemoteTopics.h"
#include <velmora/CommandArgs.h>
#include <velmora/Tracer.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace velmora {

using Clock = BrokerLink::Clock;
using RemoteTopics::shownName;

namespace {

// Links are read at QoS 0 (see the client), the marker at QoS 1.
constexpr int linkQos = 0;
constexpr int markerQos = 1;

// The factory is a function-local static, so it exists from the first call on, whichever code
// makes that call. It is returned by reference so that useBrokerLinks() can replace it in place.
BrokerLinkFactory &linkFactory() {
  static BrokerLinkFactory factory = [](const std::string &host, int port, BrokerLink::Handlers handlers,
                                        BrokerLink::Options options) -> std::unique_ptr<BrokerLink> {
    return std::make_unique<BrokerConnection>(host, port, std::move(handlers), std::move(options));
  };
  return factory;
}

}  // namespace

std::unique_ptr<BrokerLink> makeBrokerLink(const std::string &host, int port, BrokerLink::Handlers handlers,
                                           BrokerLink::Options options) {
  return linkFactory()(host, port, std::move(handlers), std::move(options));
}

void useBrokerLinks(BrokerLinkFactory factory) { linkFactory() = std::move(factory); }

namespace {

// What one listing gathers on the network thread.
struct LinkListing {
  // Guards links, complete and refusal, which the handlers fill while readLinks() waits on `done`.
  // The host and syncTopic are set before the connection starts.
  std::mutex mutex;
  std::condition_variable done;
  std::string host, syncTopic, marker = "listed";
  std::set<Link> links;
  bool complete = false;
  std::string refusal;
};

// Said in whole seconds where it is some, as the default is.
std::string shownWait(int waitMs) {
  // 3000 gives "3 s", while 1500 gives "1500 ms".
  return waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s" : std::to_string(waitMs) + " ms";
}

}  // namespace

// Subscribes to the host's link topics and to a marker topic of its own, then waits until the
// marker has come back, the broker has refused a topic, or the time is up. `links` is replaced
// only on success; on failure it keeps what it held, and the reason goes to `why` unless that is
// null.
bool readLinks(const std::string &host, std::vector<Link> &links, int waitMs, std::string *why) {
  auto fail = [&](const std::string &reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  const BrokerLayout layout = BrokerLayout::current();
  if (!layout.problem.empty()) return fail(layout.problem);
  const std::string bad = badHostName(host, "the host name");
  if (!bad.empty()) return fail(bad);
  // Shared, since each handler keeps its own reference: the listing lives as long as any handler
  // that may still write to it.
  auto listing = std::make_shared<LinkListing>();
  listing->host = host;
  BrokerLink::Handlers handlers;
  handlers.message = [listing](const std::string &topic, const std::string &payload, bool,
                               const BrokerLink::Properties &) {
    std::lock_guard<std::mutex> lock(listing->mutex);
    std::string eventType, source;
    // The payload is compared as well as the topic, so only the marker sent on connecting ends the
    // listing.
    if (topic == listing->syncTopic && payload == listing->marker) {
      listing->complete = true;
      listing->done.notify_all();
    } else if (payload == "1" && RemoteTopics::parseLinkTopic(topic, listing->host, eventType, source)) {
      listing->links.insert({eventType, source});
    }
  };
  handlers.connected = [listing]() -> std::vector<BrokerLink::Message> {
    std::lock_guard<std::mutex> lock(listing->mutex);
    // A reconnect during the wait brings the retained links again, so the gathering starts over
    // and a link removed in between does not linger.
    listing->links.clear();
    return {{listing->syncTopic, listing->marker, false, {}}};
  };
  handlers.refused = [listing](const std::string &topic, const std::string &reason) {
    std::lock_guard<std::mutex> lock(listing->mutex);
    // The first refusal is the one reported; later ones only wake the waiting thread again.
    if (listing->refusal.empty())
      listing->refusal = "the broker refused to let this login read \"" + shownName(topic) + "\" (" + reason + ")";
    listing->done.notify_all();
  };
  BrokerLink::Options options;
  options.otherAddresses = layout.otherBrokers;
  auto connection =
      makeBrokerLink(layout.siteBroker ? layout.brokerHost : host, layout.port, std::move(handlers), options);
  // The marker topic is built from the client id, so it can be set only once the connection object
  // exists, and it must be set before start(), as the handlers read it.
  listing->syncTopic = syncTopicOf(connection->clientId());
  connection->setSubscriptions(
      {{RemoteTopics::linkFilter(host), {linkQos, true}}, {listing->syncTopic, {markerQos, true}}});
  // One deadline covers both connecting and listing: of 3000 ms, a connect that takes 1000 leaves
  // 2000 for the links.
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  connection->start();
  std::string reason;
  if (!connection->waitUntilUp(deadline, reason)) return fail(connection->name() + ": " + reason);
  std::unique_lock<std::mutex> lock(listing->mutex);
  // The condition is tested before sleeping, so a marker that arrived before this line is not
  // missed. A refusal ends the wait early instead of using up the time.
  if (!listing->done.wait_until(lock, deadline, [&] { return listing->complete || !listing->refusal.empty(); }))
    return fail(connection->name() + ": no answer in time");
  if (!listing->refusal.empty()) return fail(connection->name() + ": " + listing->refusal);
  links.assign(listing->links.begin(), listing->links.end());
  return true;
}

// Works out the importer's link topic, publishes to it on the first broker node that comes up, and
// waits for the acknowledgement. An import that sets a link is then also read back through
// readLinks(). Each failure is traced with its reason before false is returned.
bool storeLink(const char *request, const std::string &eventType, const std::string &host, bool flag, int waitMs) {
  auto fail = [&](const std::string &reason) {
    Tracer::error("remote-event %s of \"%s\" with host \"%s\" not delivered: %s", request, shownName(eventType).c_str(),
                  shownName(host).c_str(), reason.c_str());
    return false;
  };
  const bool importing = std::string(request) == "import";
  const std::string self = CommandArgs::reventHost();
  const BrokerLayout layout = BrokerLayout::current();
  if (!layout.problem.empty()) return fail(layout.problem);
  std::string bad = badHostName(host, "the host name");
  if (bad.empty()) bad = badHostName(self, "this host's name");
  if (bad.empty()) bad = badEventType(eventType);
  if (!bad.empty()) return fail(bad);

  // A link lives on the importer's broker: the site broker holds them all.
  const std::string brokerHost = layout.siteBroker ? layout.brokerHost : importing ? self : host;
  // The importer comes first in both cases, so either side addresses the same link: A importing
  // "door" from B and B exporting "door" to A both give linkTopic("A", "door", "B").
  const std::string topic =
      importing ? RemoteTopics::linkTopic(self, eventType, host) : RemoteTopics::linkTopic(host, eventType, self);
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // A site broker's nodes are tried in turn until one takes the connection.
  std::vector<std::pair<std::string, int>> nodes = {{brokerHost, layout.port}};
  if (layout.siteBroker) nodes.insert(nodes.end(), layout.otherBrokers.begin(), layout.otherBrokers.end());
  std::unique_ptr<BrokerLink> up;
  std::string failures;
  // The nodes share the one deadline, so time spent waiting for one is gone for those after it.
  // The reasons are collected, and told only when no node came up.
  for (const auto &node : nodes) {
    auto connection = makeBrokerLink(node.first, node.second);
    connection->start();
    std::string reason;
    if (connection->waitUntilUp(deadline, reason)) {
      up = std::move(connection);
      break;
    }
    failures += (failures.empty() ? "" : "; ") + connection->name() + ": " + reason;
  }
  if (!up) return fail(failures);
  BrokerLink &connection = *up;
  const std::string broker = connection.name();
  // An empty retained message is how MQTT removes one.
  connection.publish({topic, flag ? "1" : "", true, {}});
  // A wait that fails with the connection still up means the broker was silent; otherwise the
  // connection's own error says more than a timeout would.
  if (!connection.waitForAcknowledgements(0, deadline)) {
    const std::string why = connection.state() == BrokerLink::State::Up
                                ? "no acknowledgement within " + shownWait(waitMs)
                                : connection.lastError();
    return fail(broker + ": " + why);
  }
  // An acknowledged wait does not yet mean a stored link: a message the broker refused is counted
  // as dropped, so this is checked before success is reported.
  if (connection.takeDropped() > 0)
    return fail(broker +
                ": refused by the broker (its access rules let each host's login change "
                "only links of its own host)");
  // Running applications learn a link as a subscriber to all their host's
  // links; a broker that stores it but does not give it back that way (one
  // that hands stored messages only to subscribers of the exact topic) would
  // leave it unfollowed, so an import is read back so before it counts.
  if (importing && flag) {
    std::vector<Link> stored;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The read gets what is left of the wait but at least 200 ms, so a slow publish still leaves
    // it a chance: 1200 ms left gives 1200, while 50 left, or a deadline already passed, gives
    // 200. The whole call can therefore outlast waitMs a little.
    if (!readLinks(self, stored, std::max<int>(static_cast<int>(left.count()), 200)) ||
        std::find(stored.begin(), stored.end(), Link{eventType, host}) == stored.end())
      return fail(broker +
                  ": the broker took the link but does not give it back to a subscriber "
                  "of this host's links, so running applications would never follow it");
  }
  Tracer::info("remote-event %s of \"%s\" with host \"%s\": link %s on %s", request, shownName(eventType).c_str(),
               shownName(host).c_str(), flag ? "stored" : "removed", broker.c_str());
  return true;
}

}  // namespace velmora
