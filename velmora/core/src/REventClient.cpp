// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/REventClient.h>

#include "BrokerConnection.h"
#include <velmora/CommandArgs.h>
#include <velmora/EventManager.h>
#include "EventSequence.h"
#include <velmora/GServiceManager.h>
#include "ProcessIdentity.h"
#include "RemoteTopics.h"
#include <velmora/Tracer.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace velmora {

namespace {

using Clock = BrokerConnection::Clock;
using RemoteTopics::shownName;
using Link = std::pair<std::string, std::string>;  // event type, source host
using Subscriptions = std::map<std::string, int>;

// Links are followed at QoS 0: the broker sends those to a connected client
// without holding them in the per-client queue whose limit would drop any
// beyond it (and the sync marker behind them). Events at QoS 1, so that
// the broker keeps them for us through an outage.
constexpr int linkQos = 0;
constexpr int eventQos = 1;
// A sync whose marker has not come back by then is started again.
constexpr auto syncRetry = std::chrono::seconds(3);
constexpr auto linkFollowInterval = std::chrono::milliseconds(100);

// The user property that numbers an event (see EventSequence.h): one, so
// that it costs one allocation and a few bytes on each side, its value
// "<number> <run> <source>".
const char *const numberProperty = "velmora-seq";

bool parseNumber(const std::string &text, uint64_t &value) {
  if (text.empty() || text.size() > 20 || text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// The numbers of an event, when it carries them; false for an event of a
// plain MQTT client or one that came through a broker of MQTT 3.1.1.
bool readStamp(const BrokerConnection::Properties &properties, EventStamp &stamp) {
  for (const auto &property : properties) {
    if (property.first != numberProperty) continue;
    const std::string &value = property.second;
    const size_t first = value.find(' ');
    const size_t second = first == std::string::npos ? first : value.find(' ', first + 1);
    if (second == std::string::npos || second + 1 >= value.size()) return false;
    if (!parseNumber(value.substr(0, first), stamp.sequence) ||
        !parseNumber(value.substr(first + 1, second - first - 1), stamp.run))
      return false;
    stamp.source.assign(value, second + 1, std::string::npos);
    return stamp.sequence > 0;
  }
  return false;
}

// Why a host name cannot name a broker, or empty when it can.
std::string badHostName(const std::string &host, const char *what) {
  if (host.empty()) return std::string(what) + " is empty";
  if (host.find('\0') != std::string::npos) return std::string(what) + " contains a NUL byte";
  if (host.size() > REventClient::maxNameBytes)
    return std::string(what) + " is longer than " + std::to_string(REventClient::maxNameBytes) + " bytes";
  return {};
}

std::string badEventType(const std::string &eventType) {
  if (eventType.size() > REventClient::maxNameBytes)
    return "the event type is longer than " + std::to_string(REventClient::maxNameBytes) + " bytes";
  return {};
}

// Where this process's remote events go: one site broker for every host, or
// the broker of each host, found at the host's name.
struct Layout {
  bool siteBroker = false;
  std::string brokerHost;  // the site broker, or this host's own
  int port = 0;
  // A site broker's further nodes, tried in turn.
  std::vector<std::pair<std::string, int>> otherBrokers;
  std::string problem;  // set when no request can be made
};

Layout currentLayout() {
  Layout layout;
  const std::string self = CommandArgs::reventHost();
  bool rejected = false;
  std::vector<std::pair<std::string, int>> brokers;
  layout.siteBroker = CommandArgs::reventBrokers(brokers, rejected);
  if (layout.siteBroker) {
    if (rejected || brokers.empty()) {
      layout.problem =
          "the site broker (--revent-broker or VELMORA_MQTT_BROKER) is not HOST[:PORT] "
          "or a list of them";
      return layout;
    }
    layout.brokerHost = brokers.front().first;
    layout.port = brokers.front().second;
    layout.otherBrokers.assign(brokers.begin() + 1, brokers.end());
    return layout;
  }
  layout.brokerHost = self;
  layout.port = CommandArgs::reventPort();
  if (layout.port <= 0) layout.problem = "no valid --revent-port was given";
  return layout;
}

// Credentials are handed only to brokers the site named. In the per-host
// layout, a link names the host whose broker is connected to, and anyone
// who can write a link could name their own machine: such a broker gets the
// login only over TLS with a verified certificate, or when the host is in
// VELMORA_MQTT_SITE_HOSTS.
bool mayConnectWithLogin(const std::string &host) {
  const char *user = std::getenv("VELMORA_MQTT_USERNAME");
  if (user == nullptr || user[0] == '\0') return true;  // nothing to hand out
  const char *ca = std::getenv("VELMORA_MQTT_CAFILE");
  if (ca != nullptr && ca[0] != '\0') return true;
  const char *site = std::getenv("VELMORA_MQTT_SITE_HOSTS");
  if (site == nullptr) return false;
  std::string list = site;
  for (char &c : list)
    if (c == ',') c = ' ';
  std::istringstream words(list);
  std::string word;
  while (words >> word)
    if (word == host) return true;
  return false;
}

// The running side: this process's connection to its broker (the site
// broker, or this host's own), the links it follows and, in the per-host
// layout, the connections to the brokers it imports from. Lives for the
// rest of the process, like the other services.
struct Remote {
  std::mutex mutex;
  std::string self;
  Layout layout;
  ProcessIdentity identity;
  // This run's number: its start in microseconds, so a later run of the
  // same process has a larger one.
  uint64_t run = 0;
  std::map<std::string, uint64_t> posted;  // by event type: the last number given
  std::string runAndSource;                // what follows the number in every event's stamp
  // Held by a posting thread from numbering an event to handing it over;
  // never by the network threads, so a post that waits for room in the
  // outbox holds nothing they need.
  std::mutex postingMutex;
  EventSequence sequence;
  // Reading stops while the application has more than these to take from
  // other hosts, and starts again once it is down to half.
  size_t backlogEvents = REventClient::maxBacklogEvents;
  size_t backlogBytes = REventClient::maxBacklogBytes;
  // What may wait for the broker, in events.
  size_t outboxEvents = REventClient::maxBufferedEvents;
  bool holdingBack = false;
  // Events that come before the links are first known (what a broker kept
  // for this process while it was away arrives at once after the connect),
  // held until they are, then judged as any other.
  struct EarlyEvent {
    std::string topic, payload;
    BrokerConnection::Properties properties;
    bool retained;
  };
  std::vector<EarlyEvent> early;
  std::unique_ptr<BrokerConnection> own;
  std::set<std::string> localTypes;
  std::set<Link> links;
  bool linksChanged = false;
  Clock::time_point linksFollowed;
  std::string linkPrefix;              // this host's link topics begin so
  std::set<std::string> refusedLinks;  // told once each
  // After each connect the broker sends the retained links again; they are
  // gathered here until our marker comes back behind them, then replace
  // `links` at once, so that links removed during an outage go too.
  bool syncing = true;
  bool synced = false;  // at least once
  Clock::time_point syncStarted;
  std::set<Link> gathered;
  std::string syncTopic;
  unsigned long syncRound = 0;
  std::map<std::string, std::unique_ptr<BrokerConnection>> sources;
  std::set<std::string> refusedSources;  // told once each
  std::set<Link> oversizeReported;
  bool tooManyReported = false;
  bool dropReported = false;
  std::string dropReason;
  size_t droppedHere = 0;
  REventClient::Counters counters;  // but the outbox's, read from the connection
};

Remote *remote = nullptr;

// Lock held.
void reportLoss(const std::string &origin, const std::string &eventType, const EventStamp &stamp,
                const EventSequence::Verdict &verdict) {
  ++remote->counters.gaps;
  remote->counters.eventsLost += verdict.lost;
  remote->counters.lostByHost[origin] += verdict.lost;
  Tracer::warning("remote events: %" PRIu64 " event(s) \"%s\" from host \"%s\" lost (numbers %" PRIu64 " to %" PRIu64
                  " of its process \"%s\"%s)",
                  verdict.lost, shownName(eventType).c_str(), shownName(origin).c_str(), verdict.firstLost,
                  verdict.lastLost, shownName(stamp.source).c_str(), verdict.newRun ? ", which has started again" : "");
}

// An event from another host, on whichever connection it came.
void onEvent(const std::string &topic, const std::string &payload, bool retained,
             const BrokerConnection::Properties &properties, const std::string *expectedOrigin) {
  std::string origin, eventType;
  if (!RemoteTopics::parseEventTopic(topic, origin, eventType)) return;
  if (expectedOrigin != nullptr && origin != *expectedOrigin) return;
  // Events are never published retained by us; one that is stored on the
  // broker would come again to every new listener and at each reconnect.
  if (retained) return;
  EventOrigin from;
  from.host = origin;
  from.remote = true;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    if (!remote->synced) {
      remote->early.push_back({topic, payload, properties, retained});
      return;
    }
    // A late message of a link just removed is not delivered.
    if (remote->links.count({eventType, origin}) == 0 || remote->localTypes.count(eventType) == 0) return;
    if (payload.size() > REventClient::maxPayloadBytes) {
      if (remote->oversizeReported.insert({eventType, origin}).second)
        Tracer::warning(
            "remote events: events \"%s\" from host \"%s\" larger than %zu bytes are "
            "dropped",
            shownName(eventType).c_str(), shownName(origin).c_str(), REventClient::maxPayloadBytes);
      return;
    }
    EventStamp stamp;
    if (readStamp(properties, stamp)) {
      const EventSequence::Verdict verdict = remote->sequence.check(origin, eventType, stamp);
      if (!verdict.deliver) {  // seen already
        ++remote->counters.duplicatesDropped;
        return;
      }
      if (verdict.lost > 0) reportLoss(origin, eventType, stamp, verdict);
      from.sequence = stamp.sequence;
    }
    ++remote->counters.delivered;
  }
  EventManager::deliverFromRemote(eventType, payload, from);
}

// Asked by every connection that brings events before it reads on.
bool holdBack() {
  size_t events = EventManager::remoteBacklog();
  const size_t bytes = EventManager::remoteBacklogBytes();
  std::lock_guard<std::mutex> lock(remote->mutex);
  events += remote->early.size();
  if (!remote->holdingBack) {
    if (events <= remote->backlogEvents && bytes <= remote->backlogBytes) return false;
    remote->holdingBack = true;
    Tracer::warning(
        "remote events: the application has %zu event(s) (%zu bytes) from other hosts "
        "still to take; reading from the broker stops until it has taken half of them "
        "(the broker keeps what arrives meanwhile, within its own limits)",
        events, bytes);
    return true;
  }
  if (events > remote->backlogEvents / 2 || bytes > remote->backlogBytes / 2) return true;
  remote->holdingBack = false;
  Tracer::info("remote events: the application has caught up; reading from the broker again");
  return false;
}

// What this process follows: the event topics of every link whose type it
// subscribes to, by source host. Lock held.
std::map<std::string, std::set<std::string>> wantedImports() {
  std::map<std::string, std::set<std::string>> wanted;
  size_t topics = 0;
  bool tooMany = false;
  for (const Link &link : remote->links) {
    // Our own host's events never come back to us.
    if (link.second == remote->self || remote->localTypes.count(link.first) == 0) continue;
    if (!badHostName(link.second, "").empty()) continue;
    const bool newHost = wanted.count(link.second) == 0;
    if ((newHost && wanted.size() >= REventClient::maxSourceHosts) || topics >= REventClient::maxImportedTopics) {
      tooMany = true;
      continue;
    }
    wanted[link.second].insert(RemoteTopics::eventTopic(link.second, link.first));
    ++topics;
  }
  if (tooMany && !remote->tooManyReported)
    Tracer::warning(
        "remote events: this host's links name more than %zu source hosts or %zu "
        "types to import; the rest are not followed",
        REventClient::maxSourceHosts, REventClient::maxImportedTopics);
  remote->tooManyReported = tooMany;
  return wanted;
}

Subscriptions ownSubscriptions(const std::map<std::string, std::set<std::string>> &imports) {
  Subscriptions topics = {{RemoteTopics::linkFilter(remote->self), linkQos}, {remote->syncTopic, eventQos}};
  if (remote->layout.siteBroker)
    for (const auto &source : imports)
      for (const std::string &topic : source.second) topics[topic] = eventQos;
  return topics;
}

// Connections that keep a session do it under this process's identity, on
// whichever broker: each broker holds one session for it.
BrokerConnection::Options sessionOptions() {
  BrokerConnection::Options options;
  options.keepSession = true;
  options.clientId = remote->identity.clientId;
  // A process named by the user keeps its session when it ends, so that it
  // gets what was queued meanwhile when it starts again.
  options.endSessionAtStop = !remote->identity.given;
  options.sessionExpiry = REventClient::sessionExpiry;
  return options;
}

// Brings subscriptions and connections in line with links and local types.
// Called with the lock held, often on the own connection's network thread:
// nothing here waits for a connection to open or close.
void reconcile() {
  const auto wanted = wantedImports();
  if (remote->own) remote->own->setSubscriptions(ownSubscriptions(wanted));
  if (remote->layout.siteBroker) return;

  for (auto it = remote->sources.begin(); it != remote->sources.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    Tracer::info("remote events: no more imports from host \"%s\"", shownName(it->first).c_str());
    it->second->stop(Clock::now());
    it = remote->sources.erase(it);
  }
  for (const auto &entry : wanted) {
    Subscriptions topics;
    for (const std::string &topic : entry.second) topics[topic] = eventQos;
    auto found = remote->sources.find(entry.first);
    if (found != remote->sources.end()) {
      found->second->setSubscriptions(topics);
      continue;
    }
    if (!mayConnectWithLogin(entry.first)) {
      if (remote->refusedSources.insert(entry.first).second)
        Tracer::warning(
            "remote events: not importing from host \"%s\": the login is sent only to "
            "brokers in VELMORA_MQTT_SITE_HOSTS, or over TLS (VELMORA_MQTT_CAFILE)",
            shownName(entry.first).c_str());
      continue;
    }
    BrokerConnection::Handlers handlers;
    handlers.message = [source = entry.first](const std::string &topic, const std::string &payload, bool retained,
                                              const BrokerConnection::Properties &properties) {
      onEvent(topic, payload, retained, properties, &source);
    };
    handlers.holdBack = holdBack;
    handlers.reportOutages = true;
    BrokerConnection::Options options = sessionOptions();
    auto connection =
        std::make_unique<BrokerConnection>(entry.first, remote->layout.port, std::move(handlers), options);
    connection->setSubscriptions(topics);
    connection->start();
    remote->sources[entry.first] = std::move(connection);
    Tracer::info("remote events: importing from host \"%s\"", shownName(entry.first).c_str());
  }
}

std::vector<BrokerConnection::Message> onOwnConnected() {
  std::lock_guard<std::mutex> lock(remote->mutex);
  remote->syncing = true;
  remote->syncStarted = Clock::now();
  remote->gathered.clear();
  // Sent after the subscriptions on the same connection, so the broker
  // sends it behind the retained links.
  return {{remote->syncTopic, std::to_string(++remote->syncRound), false, {}}};
}

// The network loop passes once per message it reads, so link changes are
// followed at most once per linkFollowInterval, however many came.
void onOwnTick() {
  std::lock_guard<std::mutex> lock(remote->mutex);
  if (!remote->linksChanged || Clock::now() - remote->linksFollowed < linkFollowInterval) return;
  remote->linksChanged = false;
  remote->linksFollowed = Clock::now();
  reconcile();
}

bool ownResyncWanted() {
  std::lock_guard<std::mutex> lock(remote->mutex);
  return remote->syncing && Clock::now() - remote->syncStarted > syncRetry;
}

void reportLostLinks(const std::set<Link> &before, const std::set<Link> &after) {
  std::vector<std::string> gone;
  for (const Link &link : before)
    if (after.count(link) == 0)
      gone.push_back("\"" + shownName(link.first) + "\" from \"" + shownName(link.second) + "\"");
  if (gone.empty()) return;
  std::string list;
  for (size_t i = 0; i < gone.size() && i < 5; ++i) list += (i ? ", " : "") + gone[i];
  if (gone.size() > 5) list += ", ...";
  Tracer::warning(
      "remote events: after reconnecting, %s holds %zu link(s) of this host fewer "
      "than before (removed meanwhile, or lost by a broker restart): %s",
      remote->own->name().c_str(), gone.size(), list.c_str());
}

void onOwnMessage(const std::string &topic, const std::string &payload, bool retained,
                  const BrokerConnection::Properties &properties) {
  std::unique_lock<std::mutex> lock(remote->mutex);
  std::string eventType, source;
  if (topic == remote->syncTopic) {
    if (!remote->syncing || payload != std::to_string(remote->syncRound)) return;
    remote->syncing = false;
    if (remote->synced) reportLostLinks(remote->links, remote->gathered);
    const bool first = !remote->synced;
    remote->synced = true;
    remote->links = std::move(remote->gathered);
    remote->gathered.clear();
    if (first && !remote->early.empty()) {
      std::vector<Remote::EarlyEvent> early = std::move(remote->early);
      remote->early.clear();
      reconcile();
      lock.unlock();
      for (const auto &event : early) onEvent(event.topic, event.payload, event.retained, event.properties, nullptr);
      return;
    }
  } else if (RemoteTopics::parseLinkTopic(topic, remote->self, eventType, source)) {
    std::set<Link> &target = remote->syncing ? remote->gathered : remote->links;
    // A link is "1"; an empty message removes it; anything else is no link.
    const bool linked = payload == "1";
    if (!linked && !payload.empty() && remote->refusedLinks.insert(topic).second)
      Tracer::warning("remote events: link \"%s\" from host \"%s\" refused: its payload is not \"1\"",
                      shownName(eventType).c_str(), shownName(source).c_str());
    const bool changed = linked ? target.insert({eventType, source}).second : target.erase({eventType, source}) != 0;
    if (remote->syncing || !changed) return;
    Tracer::info("remote events: link %s: this host %s \"%s\" from host \"%s\"", linked ? "added" : "removed",
                 linked ? "imports" : "no longer imports", shownName(eventType).c_str(), shownName(source).c_str());
    // Followed at the connection's next pass, once for however many links
    // came meanwhile.
    remote->linksChanged = true;
    return;
  } else if (topic.rfind(remote->linkPrefix, 0) == 0) {
    if (remote->refusedLinks.insert(topic).second)
      Tracer::warning(
          "remote events: link topic \"%s\" ignored: it is not a link this framework "
          "writes (a level that is not one event type and one host name, each with "
          "upper-case %%XX escapes)",
          shownName(topic).c_str());
    return;
  } else if (remote->layout.siteBroker) {
    lock.unlock();
    onEvent(topic, payload, retained, properties, nullptr);
    return;
  } else {
    return;
  }
  reconcile();
}

// Starts the connection to this process's broker on first need. Lock held.
// False when the settings give no broker to connect to.
bool startOwnConnection() {
  if (remote->own) return true;
  if (!remote->layout.problem.empty() || !badHostName(remote->layout.brokerHost, "").empty() ||
      !badHostName(remote->self, "").empty())
    return false;
  BrokerConnection::Handlers handlers;
  handlers.connected = onOwnConnected;
  handlers.message = onOwnMessage;
  handlers.resyncWanted = ownResyncWanted;
  handlers.tick = onOwnTick;
  if (remote->layout.siteBroker) handlers.holdBack = holdBack;
  handlers.reportOutages = true;
  BrokerConnection::Options options = sessionOptions();
  options.otherAddresses = remote->layout.otherBrokers;
  options.outboxMessages = remote->outboxEvents;
  options.outboxBytes = REventClient::maxBufferedBytes;
  remote->own =
      std::make_unique<BrokerConnection>(remote->layout.brokerHost, remote->layout.port, std::move(handlers), options);
  // Named after the client id, so that a broker's ACL can keep it ours.
  remote->syncTopic = "velmora/v1/sync/" + remote->own->clientId();
  remote->own->setSubscriptions(ownSubscriptions(wantedImports()));
  remote->own->start();
  return true;
}

void onSubscribe(const std::string &eventType) {
  std::lock_guard<std::mutex> lock(remote->mutex);
  if (!startOwnConnection()) return;
  if (remote->localTypes.insert(eventType).second) reconcile();
}

// Counted for flush(); the warning comes once until flush() is called.
void dropped(const std::string &eventType, const std::string &reason) {
  std::lock_guard<std::mutex> lock(remote->mutex);
  ++remote->droppedHere;
  remote->dropReason = reason;
  if (remote->dropReported) return;
  remote->dropReported = true;
  Tracer::warning("remote events: event \"%s\" not sent to other hosts: %s", shownName(eventType).c_str(),
                  reason.c_str());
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
  if (!remote->layout.problem.empty()) return dropped(eventType, remote->layout.problem);
  std::string bad = badHostName(remote->self, "this host's name");
  if (bad.empty()) bad = badHostName(remote->layout.brokerHost, "the broker's host name");
  if (bad.empty()) bad = badEventType(eventType);
  if (!bad.empty()) return dropped(eventType, bad);
  if (payload.size() > REventClient::maxPayloadBytes)
    return dropped(eventType, "the payload is larger than " + std::to_string(REventClient::maxPayloadBytes) + " bytes");
  // Numbered in the order posted, per type, and handed to the outbox in
  // that order, whichever threads post; kept in the connection's outbox
  // while the broker is away.
  std::lock_guard<std::mutex> posting(remote->postingMutex);
  BrokerConnection *own;
  BrokerConnection::Properties numbers;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    startOwnConnection();
    own = remote->own.get();
    if (remote->runAndSource.empty()) remote->runAndSource = " " + std::to_string(remote->run) + " " + own->clientId();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, ++remote->posted[eventType]).ptr;
    std::string stamp;
    stamp.reserve(static_cast<size_t>(end - digits) + remote->runAndSource.size());
    stamp.append(digits, end).append(remote->runAndSource);
    numbers.emplace_back(numberProperty, std::move(stamp));
    ++remote->counters.posted;
  }
  if (!own->publish(ownEventTopic(eventType), payload, false, std::move(numbers)))
    dropped(eventType, own->name() + ": the connection is closing");
}

// What one listing gathers on the network thread.
struct LinkListing {
  std::mutex mutex;
  std::condition_variable done;
  std::string host, syncTopic, marker = "listed";
  std::set<Link> links;
  bool complete = false;
};

// The links `host` holds, as a process of that host would learn them: the
// retained links come on subscribing to them all, and a marker sent behind
// the subscription comes back after them. False with the reason when the
// broker cannot be asked within `waitMs`.
bool readLinks(const std::string &host, std::vector<Link> &links, int waitMs, std::string *why = nullptr) {
  auto fail = [&](const std::string &reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  const Layout layout = currentLayout();
  if (!layout.problem.empty()) return fail(layout.problem);
  const std::string bad = badHostName(host, "the host name");
  if (!bad.empty()) return fail(bad);
  auto listing = std::make_shared<LinkListing>();
  listing->host = host;
  BrokerConnection::Handlers handlers;
  handlers.message = [listing](const std::string &topic, const std::string &payload, bool,
                               const BrokerConnection::Properties &) {
    std::lock_guard<std::mutex> lock(listing->mutex);
    std::string eventType, source;
    if (topic == listing->syncTopic && payload == listing->marker) {
      listing->complete = true;
      listing->done.notify_all();
    } else if (payload == "1" && RemoteTopics::parseLinkTopic(topic, listing->host, eventType, source)) {
      listing->links.insert({eventType, source});
    }
  };
  handlers.connected = [listing]() -> std::vector<BrokerConnection::Message> {
    std::lock_guard<std::mutex> lock(listing->mutex);
    listing->links.clear();
    return {{listing->syncTopic, listing->marker, false, {}}};
  };
  BrokerConnection::Options options;
  options.otherAddresses = layout.otherBrokers;
  BrokerConnection connection(layout.siteBroker ? layout.brokerHost : host, layout.port, std::move(handlers), options);
  listing->syncTopic = "velmora/v1/sync/" + connection.clientId();
  connection.setSubscriptions({{RemoteTopics::linkFilter(host), linkQos}, {listing->syncTopic, eventQos}});
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  connection.start();
  std::string reason;
  if (!connection.waitUntilUp(deadline, reason)) return fail(connection.name() + ": " + reason);
  std::unique_lock<std::mutex> lock(listing->mutex);
  if (!listing->done.wait_until(lock, deadline, [&] { return listing->complete; }))
    return fail(connection.name() + ": no answer in time");
  links.assign(listing->links.begin(), listing->links.end());
  return true;
}

// Said in whole seconds where it is some, as the default is.
std::string shownWait(int waitMs) {
  return waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s" : std::to_string(waitMs) + " ms";
}

bool storeLink(const char *request, const std::string &eventType, const std::string &host, bool flag, int waitMs) {
  auto fail = [&](const std::string &reason) {
    Tracer::error("remote-event %s of \"%s\" with host \"%s\" not delivered: %s", request, shownName(eventType).c_str(),
                  shownName(host).c_str(), reason.c_str());
    return false;
  };
  const bool importing = std::string(request) == "import";
  const std::string self = CommandArgs::reventHost();
  const Layout layout = currentLayout();
  if (!layout.problem.empty()) return fail(layout.problem);
  std::string bad = badHostName(host, "the host name");
  if (bad.empty()) bad = badHostName(self, "this host's name");
  if (bad.empty()) bad = badEventType(eventType);
  if (!bad.empty()) return fail(bad);

  // A link lives on the importer's broker: the site broker holds them all.
  const std::string brokerHost = layout.siteBroker ? layout.brokerHost : importing ? self : host;
  const std::string topic =
      importing ? RemoteTopics::linkTopic(self, eventType, host) : RemoteTopics::linkTopic(host, eventType, self);
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  // A site broker's nodes are tried in turn until one takes the connection.
  std::vector<std::pair<std::string, int>> nodes = {{brokerHost, layout.port}};
  if (layout.siteBroker) nodes.insert(nodes.end(), layout.otherBrokers.begin(), layout.otherBrokers.end());
  std::unique_ptr<BrokerConnection> up;
  std::string failures;
  for (const auto &node : nodes) {
    auto connection = std::make_unique<BrokerConnection>(node.first, node.second);
    connection->start();
    std::string reason;
    if (connection->waitUntilUp(deadline, reason)) {
      up = std::move(connection);
      break;
    }
    failures += (failures.empty() ? "" : "; ") + connection->name() + ": " + reason;
  }
  if (!up) return fail(failures);
  BrokerConnection &connection = *up;
  const std::string broker = connection.name();
  // An empty retained message is how MQTT removes one.
  connection.publish(topic, flag ? "1" : "", true);
  if (!connection.waitForAcknowledgements(0, deadline)) {
    const std::string why = connection.state() == BrokerConnection::State::Up
                                ? "no acknowledgement within " + shownWait(waitMs)
                                : connection.lastError();
    return fail(broker + ": " + why);
  }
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

// A count the environment may set instead of `count`'s default; anything
// but a positive number keeps the default, with a warning.
void countFromEnvironment(const char *name, size_t &count) {
  const char *setting = std::getenv(name);
  if (setting == nullptr) return;
  uint64_t events = 0;
  if (parseNumber(setting, events) && events > 0)
    count = static_cast<size_t>(events);
  else
    Tracer::warning("remote events: %s=\"%s\" is not a positive number; %zu is used", name, shownName(setting).c_str(),
                    count);
}

// Closes every connection at exit while the libraries underneath are still
// whole: the brokers see a clean disconnect, and no network thread runs
// into the TLS library's own clean-up. All are asked at once and share one
// deadline, however many hosts the links name.
void closeAtExit() {
  std::unique_ptr<BrokerConnection> own;
  std::map<std::string, std::unique_ptr<BrokerConnection>> sources;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = std::move(remote->own);
    sources = std::move(remote->sources);
    remote->sources.clear();
  }
  const auto deadline = Clock::now() + REventClient::exitWait;
  if (own) own->requestStop();
  for (auto &source : sources) source.second->requestStop();
  for (auto &source : sources) source.second->stop(deadline);
  if (own) own->stop(deadline);
}

}  // namespace

constexpr std::chrono::milliseconds REventClient::exitWait;

REventClient *REventClient::instance() {
  // Kept for the rest of the process, like the framework's other services.
  static REventClient *client = [] {
    remote = new Remote;
    BrokerConnection::setExitHook(closeAtExit);
    remote->self = CommandArgs::reventHost();
    remote->linkPrefix = RemoteTopics::linkFilter(remote->self);
    remote->linkPrefix.resize(remote->linkPrefix.size() - 3);  // without "+/+"
    remote->layout = currentLayout();
    remote->run = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    remote->identity = processIdentity(remote->self);
    if (!remote->identity.problem.empty())
      Tracer::warning(
          "remote events: %s; this process gets a name for this run only, so after a "
          "restart it does not get what was queued for it meanwhile",
          remote->identity.problem.c_str());
    countFromEnvironment("VELMORA_REVENT_BACKLOG", remote->backlogEvents);
    countFromEnvironment("VELMORA_REVENT_OUTBOX", remote->outboxEvents);
    if (!remote->layout.problem.empty())
      Tracer::error("remote events: %s; events stay in this process", remote->layout.problem.c_str());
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

bool REventClient::importRemoteEvents(const std::string &eventType, const std::string &host, bool flag, int waitMs) {
  instance();
  return storeLink("import", eventType, host, flag, waitMs);
}

bool REventClient::exportRemoteEvents(const std::string &eventType, const std::string &host, bool flag, int waitMs) {
  instance();
  return storeLink("export", eventType, host, flag, waitMs);
}

bool REventClient::flush(int waitMs) {
  instance();
  BrokerConnection *own;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = remote->own.get();
  }
  size_t unacknowledged = 0, lostInOutbox = 0;
  std::string brokerReason, outboxReason;
  if (own != nullptr) {
    own->waitForAcknowledgements(0, Clock::now() + std::chrono::milliseconds(waitMs));
    unacknowledged = own->unacknowledged();
    lostInOutbox = own->takeDropped();
    outboxReason = own->lastDropReason();
    if (unacknowledged > 0)
      brokerReason = own->state() == BrokerConnection::State::Up ? own->name() + ": no acknowledgement in time"
                                                                 : own->name() + ": " + own->lastError();
  }
  std::lock_guard<std::mutex> lock(remote->mutex);
  const size_t lost = remote->droppedHere + lostInOutbox;
  std::string why = remote->droppedHere > 0 ? remote->dropReason : lostInOutbox > 0 ? outboxReason : brokerReason;
  remote->droppedHere = 0;
  remote->dropReported = false;
  if (lost == 0 && unacknowledged == 0) return true;
  if (lost > 0 && unacknowledged > 0) why += "; others not acknowledged in time (" + brokerReason + ")";
  Tracer::error("remote events: %zu event(s) not delivered to other hosts: %s", lost + unacknowledged, why.c_str());
  return false;
}

REventClient::Counters REventClient::counters() {
  instance();
  BrokerConnection *own;
  Counters counters;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = remote->own.get();
    counters = remote->counters;
  }
  if (own != nullptr) {
    counters.outboxDepth = own->unacknowledged();
    counters.outboxDrops = own->droppedInAll();
  }
  return counters;
}

bool REventClient::listLinks(const std::string &host, std::vector<std::pair<std::string, std::string>> &links,
                             int waitMs) {
  instance();
  std::string why;
  if (readLinks(host, links, waitMs, &why)) return true;
  Tracer::error("remote events: cannot list the links of host \"%s\": %s", shownName(host).c_str(), why.c_str());
  return false;
}

}  // namespace velmora
