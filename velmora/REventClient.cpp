// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/REventClient.h>

#include <velmora/BrokerConnection.h>
#include <velmora/CommandArgs.h>
#include <velmora/EventManager.h>
#include <velmora/GServiceManager.h>
#include <velmora/RemoteTopics.h>
#include <velmora/Tracer.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using Clock = BrokerConnection::Clock;
using RemoteTopics::shownName;
using Link = std::pair<std::string, std::string>;  // event type, source host

std::string brokerName(const std::string &host, int port) {
  return "broker \"" + shownName(host) + "\" port " + std::to_string(port);
}

// Why a host name cannot name a broker, or empty when it can.
std::string badHostName(const std::string &host, const char *what) {
  if (host.empty()) return std::string(what) + " is empty";
  if (host.find('\0') != std::string::npos) return std::string(what) + " contains a NUL byte";
  if (host.size() > REventClient::maxNameBytes)
    return std::string(what) + " is longer than " + std::to_string(REventClient::maxNameBytes) +
           " bytes";
  return {};
}

std::string badEventType(const std::string &eventType) {
  if (eventType.size() > REventClient::maxNameBytes)
    return "the event type is longer than " + std::to_string(REventClient::maxNameBytes) + " bytes";
  return {};
}

// The running side: this process's connection to its own broker, the links
// it follows and the connections to the brokers it imports from. Lives for
// the rest of the process, like the other services.
struct Remote {
  std::mutex mutex;
  std::string self;
  int port = 0;
  std::unique_ptr<BrokerConnection> own;
  std::set<std::string> localTypes;
  std::set<Link> links;
  // After each connect the broker sends the retained links again; they are
  // gathered here until our marker comes back behind them, then replace
  // `links` at once, so that links removed during an outage go too.
  bool syncing = true;
  std::set<Link> gathered;
  std::string syncTopic;
  unsigned long syncRound = 0;
  std::map<std::string, std::unique_ptr<BrokerConnection>> sources;
  // Delivery bookkeeping for post() and flush().
  size_t dropped = 0;
  std::string dropReason;
  bool warnedAway = false;
  bool posted = false;
};

Remote *remote = nullptr;

// Brings the connections in line with links and subscriptions. Called with
// the lock held; returns the connections to close once it is released.
std::vector<std::unique_ptr<BrokerConnection>> reconcile() {
  std::map<std::string, std::set<std::string>> wanted;
  for (const Link &link : remote->links) {
    // Our own host's events never come back to us.
    if (link.second == remote->self || remote->localTypes.count(link.first) == 0) continue;
    if (!badHostName(link.second, "").empty()) continue;
    wanted[link.second].insert(RemoteTopics::eventTopic(link.second, link.first));
  }
  std::vector<std::unique_ptr<BrokerConnection>> closing;
  for (auto it = remote->sources.begin(); it != remote->sources.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    Tracer::info("remote events: no more imports from host \"%s\"", shownName(it->first).c_str());
    closing.push_back(std::move(it->second));
    it = remote->sources.erase(it);
  }
  for (const auto &entry : wanted) {
    auto &connection = remote->sources[entry.first];
    if (!connection) {
      BrokerConnection::Handlers handlers;
      handlers.message = [source = entry.first](const std::string &topic, const std::string &payload) {
        std::string origin, eventType;
        if (!RemoteTopics::parseEventTopic(topic, origin, eventType) || origin != source) return;
        {
          // A late message of a link just removed is not delivered.
          std::lock_guard<std::mutex> lock(remote->mutex);
          if (remote->links.count({eventType, origin}) == 0 ||
              remote->localTypes.count(eventType) == 0)
            return;
        }
        EventManager::deliverFromRemote(eventType, payload);
      };
      handlers.reportOutages = true;
      connection = std::make_unique<BrokerConnection>(entry.first, remote->port, std::move(handlers));
      connection->setSubscriptions(entry.second);
      connection->start();
      Tracer::info("remote events: importing from host \"%s\"", shownName(entry.first).c_str());
    } else {
      connection->setSubscriptions(entry.second);
    }
  }
  return closing;
}

std::vector<std::pair<std::string, std::string>> onOwnConnected() {
  std::lock_guard<std::mutex> lock(remote->mutex);
  remote->syncing = true;
  remote->gathered.clear();
  // Sent after the subscriptions on the same connection, so the broker
  // queues it behind the retained links it sends us.
  return {{remote->syncTopic, std::to_string(++remote->syncRound)}};
}

void onOwnMessage(const std::string &topic, const std::string &payload) {
  std::vector<std::unique_ptr<BrokerConnection>> closing;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    std::string eventType, source;
    if (topic == remote->syncTopic) {
      if (!remote->syncing || payload != std::to_string(remote->syncRound)) return;
      remote->syncing = false;
      remote->links = std::move(remote->gathered);
      remote->gathered.clear();
    } else if (RemoteTopics::parseLinkTopic(topic, remote->self, eventType, source)) {
      std::set<Link> &target = remote->syncing ? remote->gathered : remote->links;
      if (payload.empty()) {
        target.erase({eventType, source});
      } else {
        target.insert({eventType, source});
      }
      if (remote->syncing) return;
      Tracer::info("remote events: link %s: this host %s \"%s\" from host \"%s\"",
                   payload.empty() ? "removed" : "added",
                   payload.empty() ? "no longer imports" : "imports", shownName(eventType).c_str(),
                   shownName(source).c_str());
    } else {
      return;
    }
    closing = reconcile();
  }
  // Closed outside the lock: their threads may be waiting for it.
}

// Starts the connection to this host's broker on first need. Lock held.
void startOwnConnection() {
  if (remote->own) return;
  std::random_device seed;
  char token[32];
  std::snprintf(token, sizeof token, "%08x%08x", seed(), seed());
  remote->syncTopic = "velmora/v1/sync/" + std::string(token);
  BrokerConnection::Handlers handlers;
  handlers.connected = onOwnConnected;
  handlers.message = onOwnMessage;
  handlers.reportOutages = true;
  remote->own = std::make_unique<BrokerConnection>(remote->self, remote->port, std::move(handlers));
  remote->own->setSubscriptions({RemoteTopics::linkFilter(remote->self), remote->syncTopic});
  remote->own->start();
}

void onSubscribe(const std::string &eventType) {
  std::vector<std::unique_ptr<BrokerConnection>> closing;
  std::lock_guard<std::mutex> lock(remote->mutex);
  if (remote->port <= 0 || !badHostName(remote->self, "").empty()) return;
  startOwnConnection();
  if (remote->localTypes.insert(eventType).second) closing = reconcile();
}

// One drop is counted for flush(); the warning comes once per outage.
void dropped(const std::string &eventType, const std::string &reason, bool quietAfterFirst) {
  std::lock_guard<std::mutex> lock(remote->mutex);
  ++remote->dropped;
  remote->dropReason = reason;
  if (quietAfterFirst && remote->warnedAway) return;
  if (quietAfterFirst) remote->warnedAway = true;
  Tracer::warning("remote events: event \"%s\" not sent to other hosts: %s%s",
                  shownName(eventType).c_str(), reason.c_str(),
                  quietAfterFirst ? " (events posted until it is back are dropped)" : "");
}

// Programs post the same few types over and over; their topics are kept.
// Only the posting thread calls it.
const std::string &ownEventTopic(const std::string &eventType) {
  static std::map<std::string, std::string> topics;
  auto found = topics.find(eventType);
  if (found != topics.end()) return found->second;
  if (topics.size() >= 256) topics.clear();
  return topics[eventType] = RemoteTopics::eventTopic(remote->self, eventType);
}

void onPost(const std::string &eventType, const std::string &payload) {
  if (remote->port <= 0) return dropped(eventType, "no valid --revent-port was given", true);
  std::string bad = badHostName(remote->self, "this host's name");
  if (bad.empty()) bad = badEventType(eventType);
  if (!bad.empty()) return dropped(eventType, bad, false);
  if (payload.size() > REventClient::maxPayloadBytes)
    return dropped(eventType,
                   "the payload is larger than " + std::to_string(REventClient::maxPayloadBytes) +
                       " bytes",
                   false);

  BrokerConnection *own;
  bool firstPost;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    startOwnConnection();
    own = remote->own.get();
    firstPost = !remote->posted;
    remote->posted = true;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(REventClient::timeoutMs);
  std::string reason = "not connected";
  // Only the first post waits for the connection, so that a program that
  // posts at once loses nothing; later outages drop at once.
  if (own->state() != BrokerConnection::State::Up &&
      !(firstPost && own->waitUntilUp(deadline, reason))) {
    if (!firstPost && !own->lastError().empty()) reason = own->lastError();
    return dropped(eventType, brokerName(own->host(), own->port()) + ": " + reason, true);
  }
  if (!own->waitForAcknowledgements(REventClient::maxPendingEvents - 1, deadline))
    return dropped(eventType,
                   brokerName(own->host(), own->port()) + ": too many events unacknowledged", true);
  if (!own->publish(ownEventTopic(eventType), payload, false, reason))
    return dropped(eventType, brokerName(own->host(), own->port()) + ": " + reason, true);
  std::lock_guard<std::mutex> lock(remote->mutex);
  remote->warnedAway = false;
}

bool storeLink(const char *request, const std::string &eventType, const std::string &host,
               bool flag) {
  auto fail = [&](const std::string &reason) {
    Tracer::error("remote-event %s of \"%s\" with host \"%s\" not delivered: %s", request,
                  shownName(eventType).c_str(), shownName(host).c_str(), reason.c_str());
    return false;
  };
  const bool importing = std::string(request) == "import";
  const int port = CommandArgs::reventPort();
  const std::string self = CommandArgs::reventHost();
  if (port <= 0) return fail("no valid --revent-port was given");
  std::string bad = badHostName(host, "the host name");
  if (bad.empty()) bad = badHostName(self, "this host's name");
  if (bad.empty()) bad = badEventType(eventType);
  if (!bad.empty()) return fail(bad);

  // A link lives on the importer's broker.
  const std::string brokerHost = importing ? self : host;
  const std::string topic = importing ? RemoteTopics::linkTopic(self, eventType, host)
                                      : RemoteTopics::linkTopic(host, eventType, self);
  const auto deadline = Clock::now() + std::chrono::milliseconds(REventClient::timeoutMs);
  const std::string broker = brokerName(brokerHost, port);
  BrokerConnection connection(brokerHost, port);
  connection.start();
  std::string reason;
  if (!connection.waitUntilUp(deadline, reason)) return fail(broker + ": " + reason);
  // An empty retained message is how MQTT removes one.
  if (!connection.publish(topic, flag ? "1" : "", true, reason)) return fail(broker + ": " + reason);
  if (!connection.waitForAcknowledgements(0, deadline))
    return fail(broker + ": no acknowledgement within " +
                std::to_string(REventClient::timeoutMs / 1000) + " s");
  Tracer::info("remote-event %s of \"%s\" with host \"%s\": link %s on %s", request,
               shownName(eventType).c_str(), shownName(host).c_str(), flag ? "stored" : "removed",
               broker.c_str());
  return true;
}

// Closes every connection at exit while the libraries underneath are still
// whole: the brokers see a clean disconnect, and no network thread runs
// into the TLS library's own clean-up.
void closeAtExit() {
  std::unique_ptr<BrokerConnection> own;
  std::map<std::string, std::unique_ptr<BrokerConnection>> sources;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = std::move(remote->own);
    sources = std::move(remote->sources);
    remote->sources.clear();
  }
  sources.clear();
  own.reset();
}

}  // namespace

REventClient *REventClient::instance() {
  // Kept for the rest of the process, like the framework's other services.
  static REventClient *client = [] {
    remote = new Remote;
    BrokerConnection::setExitHook(closeAtExit);
    remote->self = CommandArgs::reventHost();
    remote->port = CommandArgs::reventPort();
    EventManager::setPostListener(onPost);
    EventManager::setSubscribeListener(onSubscribe);
    GServiceManager::registerService("remote-events");
    auto *created = new REventClient;
    // Types subscribed before the client existed are imported as well.
    for (const std::string &eventType : EventManager::subscribedTypes()) onSubscribe(eventType);
    return created;
  }();
  return client;
}

bool REventClient::importRemoteEvents(const std::string &eventType, const std::string &host,
                                      bool flag) {
  instance();
  return storeLink("import", eventType, host, flag);
}

bool REventClient::exportRemoteEvents(const std::string &eventType, const std::string &host,
                                      bool flag) {
  instance();
  return storeLink("export", eventType, host, flag);
}

bool REventClient::flush(int waitMs) {
  instance();
  BrokerConnection *own;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = remote->own.get();
  }
  size_t unacknowledged = 0;
  if (own != nullptr) {
    own->waitForAcknowledgements(0, Clock::now() + std::chrono::milliseconds(waitMs));
    unacknowledged = own->unacknowledged();
  }
  std::lock_guard<std::mutex> lock(remote->mutex);
  const size_t lost = remote->dropped;
  remote->dropped = 0;
  if (lost == 0 && unacknowledged == 0) return true;
  std::string why = lost > 0 ? remote->dropReason : "no acknowledgement in time";
  if (lost > 0 && unacknowledged > 0) why += "; others not acknowledged in time";
  Tracer::error("remote events: %zu event(s) not delivered to other hosts: %s",
                lost + unacknowledged, why.c_str());
  return false;
}
