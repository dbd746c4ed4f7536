// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/REventClient.h>

#include "BacklogGate.h"
#include "BrokerConnection.h"
#include "BrokerLayout.h"
#include "EventStamp.h"
#include "HighWaterMark.h"
#include "ImportPlan.h"
#include "InboundJudge.h"
#include "LinkStorage.h"
#include "LinkSync.h"
#include "ProcessIdentity.h"
#include "REventClientWiring.h"
#include "RemoteTopics.h"
#include <velmora/CommandArgs.h>
#include <velmora/EventManager.h>
#include <velmora/GServiceManager.h>
#include <velmora/Tracer.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

namespace {

using Clock = BrokerLink::Clock;
using RemoteTopics::shownName;

// Links are followed at QoS 0: the broker sends those to a connected client
// without holding them in the per-client queue whose limit would drop any
// beyond it. Events at QoS 1, so that the broker keeps them for us through
// an outage.
constexpr int linkQos = 0;
constexpr int eventQos = 1;
// A marker that has not come back by then is sent again.
constexpr auto syncRetry = std::chrono::seconds(3);
constexpr auto linkFollowInterval = std::chrono::milliseconds(100);
// How often the network loop looks whether marks are due.
constexpr auto markLook = std::chrono::milliseconds(100);
// Drain markers are told from link markers by this prefix.
const std::string drainPrefix = "drain ";

// A connection that brings events: the own one where events ride on it,
// and one per source broker in the per-host layout. Marks the broker sends
// from its store are compared only once its drain marker, sent behind the
// subscriptions at QoS 1, has come back: then what the broker queued for us
// before has arrived.
struct Inbound {
  std::unique_ptr<BrokerLink> link;
  std::set<std::string> hosts;  // read here (the own connection in the site layout: any)
  std::string syncTopic;
  unsigned long drainRound = 0;
  bool draining = false;
  Clock::time_point drainStarted;
  struct StoredMark {
    std::string host, eventType, source;
    HighWaterMark mark;
  };
  std::vector<StoredMark> stored;
};

// Events that come before the links are first known (what a broker kept
// for this process while it was away arrives at once after the connect),
// held until they are, then judged as any other.
struct EarlyEvent {
  std::string topic, payload;
  BrokerLink::Properties properties;
  Inbound *inbound;
};

// The running side: this process's connection to its broker (the site
// broker, or this host's own), the links it follows and, in the per-host
// layout, the connections to the brokers it imports from. Lives for the
// rest of the process, like the other services.
struct Remote {
  std::mutex mutex;
  std::string self;
  BrokerLayout layout;
  ProcessIdentity identity;
  bool keepsSession = true;
  std::string run = EventStamps::newRun();
  std::string source;                      // the one-way name in our stamps
  std::map<std::string, uint64_t> posted;  // by event type: the last number given
  std::string runAndSource;                // what follows the number in every event's stamp
  MarkSchedule marks{run};
  Clock::time_point nextMarks;
  // Held by a posting thread from numbering an event to handing it over;
  // never by the network threads, so a post that waits for room in the
  // outbox holds nothing they need.
  std::mutex postingMutex;
  InboundJudge judge;
  BacklogGate gate{REventClient::maxBacklogEvents, REventClient::maxBacklogBytes};
  size_t backlogEvents = REventClient::maxBacklogEvents;
  // What may wait for the broker, in events.
  size_t outboxEvents = REventClient::maxBufferedEvents;
  std::vector<EarlyEvent> early;
  size_t earlyBytes = 0;
  bool readingLinksElsewhere = false;
  Inbound own;
  std::set<std::string> localTypes;
  LinkSync links{syncRetry};
  bool linksChanged = false;
  Clock::time_point linksFollowed;
  std::string linkPrefix;                         // this host's link topics begin so
  std::set<std::string> refusedLinks;             // told once each
  std::map<std::string, std::string> brokerKeys;  // by host name, as resolved once
  std::string ownKey;
  std::map<std::string, std::shared_ptr<Inbound>> sources;  // by broker key
  std::set<std::string> refusedSources;                     // told once each
  std::set<std::string> refusedTopics;                      // told once each
  std::set<Link> oversizeReported, forgedReported;
  bool tooManyReported = false;
  bool takeOverReported = false;
  bool dropReported = false;
  std::string dropReason;
  size_t droppedHere = 0;
  REventClient::Counters counters;  // but the outbox's, read from the connection
};

Remote *remote = nullptr;

// Events and marks; told apart from the rest without the lock.
bool isEventTopic(const std::string &topic) { return topic.compare(0, 17, "velmora/v1/event/") == 0; }

std::string keyOf(const std::string &host) {
  auto found = remote->brokerKeys.find(host);
  if (found != remote->brokerKeys.end()) return found->second;
  if (remote->brokerKeys.size() >= 4 * REventClient::maxSourceHosts) remote->brokerKeys.clear();
  return remote->brokerKeys[host] = brokerKey(host, remote->layout.port, resolveAddresses);
}

// Lock held.
void reportLoss(const std::string &origin, const std::string &eventType, const std::string &source, uint64_t lost,
                uint64_t first, uint64_t last, const char *how) {
  ++remote->counters.gaps;
  remote->counters.eventsLost += lost;
  remote->counters.lostByHost[origin] += lost;
  Tracer::warning("remote events: %" PRIu64 " event(s) \"%s\" from host \"%s\" lost (numbers %" PRIu64 " to %" PRIu64
                  " of its process \"%s\"%s)",
                  lost, shownName(eventType).c_str(), shownName(origin).c_str(), first, last, shownName(source).c_str(),
                  how);
}

bool followed(const std::string &eventType, const std::string &origin) {
  return remote->links.links().count({eventType, origin}) != 0 && remote->localTypes.count(eventType) != 0;
}

// Lock held.
void compareMark(const std::string &origin, const std::string &eventType, const std::string &source,
                 const HighWaterMark &mark) {
  if (!followed(eventType, origin)) return;
  for (const InboundJudge::Loss &loss : remote->judge.compare(origin, eventType, source, mark))
    reportLoss(origin, eventType, source, loss.count(), loss.first, loss.last,
               loss.earlierRun ? ", the tail of a run that has ended" : ", the tail its mark told");
}

void onMark(const std::string &origin, const std::string &eventType, const std::string &source,
            const std::string &payload, bool stored, Inbound *inbound) {
  HighWaterMark mark;
  if (!HighWaterMark::parse(payload, mark)) return;  // an empty one clears it
  std::lock_guard<std::mutex> lock(remote->mutex);
  if (origin == remote->self && source == remote->source) {
    remote->marks.kept(eventType, mark);  // ours, from an earlier run
    return;
  }
  if (!remote->links.known() || (inbound != nullptr && inbound->draining && stored)) {
    if (inbound != nullptr && inbound->stored.size() < REventClient::maxImportedTopics * 4)
      inbound->stored.push_back({origin, eventType, source, mark});
    return;
  }
  compareMark(origin, eventType, source, mark);
}

// An event from another host, on whichever connection it came.
void onEvent(const std::string &topic, const std::string &payload, bool retained,
             const BrokerLink::Properties &properties, Inbound *inbound) {
  std::string origin, eventType;
  if (!RemoteTopics::parseEventTopic(topic, origin, eventType)) {
    std::string source;
    if (RemoteTopics::parseMarkTopic(topic, origin, eventType, source) &&
        (inbound == nullptr || inbound->hosts.empty() || inbound->hosts.count(origin) != 0))
      onMark(origin, eventType, source, payload, retained, inbound);
    return;
  }
  if (inbound != nullptr && !inbound->hosts.empty() && inbound->hosts.count(origin) == 0) return;
  // Events are never published retained by us; one that is stored on the
  // broker would come again to every new listener and at each reconnect.
  if (retained) return;
  EventOrigin from;
  from.host = origin;
  from.remote = true;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    if (!remote->links.known()) {
      remote->earlyBytes += payload.size();
      remote->early.push_back({topic, payload, properties, inbound});
      return;
    }
    // A late message of a link just removed is not delivered.
    if (!followed(eventType, origin)) return;
    if (payload.size() > REventClient::maxPayloadBytes) {
      if (remote->oversizeReported.insert({eventType, origin}).second)
        Tracer::warning(
            "remote events: events \"%s\" from host \"%s\" larger than %zu bytes are "
            "dropped",
            shownName(eventType).c_str(), shownName(origin).c_str(), REventClient::maxPayloadBytes);
      return;
    }
    EventStamp stamp;
    switch (EventStamps::read(properties, stamp)) {
      case EventStamps::Reading::Absent:
        break;
      case EventStamps::Reading::Malformed:
        ++remote->counters.forgedDropped;
        if (remote->forgedReported.insert({eventType, origin}).second)
          Tracer::warning(
              "remote events: events \"%s\" from host \"%s\" carry a number no poster of ours writes; they are "
              "dropped",
              shownName(eventType).c_str(), shownName(origin).c_str());
        return;
      case EventStamps::Reading::Numbered: {
        const InboundJudge::Verdict verdict = remote->judge.judge(origin, eventType, stamp);
        if (!verdict.deliver) {  // seen already
          ++remote->counters.duplicatesDropped;
          return;
        }
        if (verdict.lost > 0)
          reportLoss(origin, eventType, stamp.source, verdict.lost, verdict.firstLost, verdict.lastLost,
                     verdict.newRun ? ", which has started again" : "");
        from.sequence = stamp.sequence;
      }
    }
    ++remote->counters.delivered;
  }
  EventManager::deliverFromRemote(eventType, payload, from);
}

void reportLostLinks(const std::set<Link> &gone) {
  if (gone.empty()) return;
  std::string list;
  size_t shown = 0;
  for (const Link &link : gone) {
    if (shown++ == 5) {
      list += ", ...";
      break;
    }
    list += (list.empty() ? "" : ", ") + ("\"" + shownName(link.first) + "\" from \"" + shownName(link.second) + "\"");
  }
  Tracer::warning(
      "remote events: after reconnecting, %s holds %zu link(s) of this host fewer "
      "than before (removed meanwhile, or lost by a broker restart): %s",
      remote->own.link->name().c_str(), gone.size(), list.c_str());
}

void reconcile();

// The links are in force: what a removed link followed is forgotten, and
// on the first sync the events held meanwhile are judged and handed on at
// once, whatever the application's backlog. Lock held on entry, released.
void linksInForce(const LinkSync::Outcome &outcome, std::unique_lock<std::mutex> &lock) {
  if (!outcome.first) reportLostLinks(outcome.removed);
  for (const Link &link : outcome.removed) remote->judge.forget(link.second, link.first);
  reconcile();
  if (!outcome.first) return;
  std::vector<EarlyEvent> early = std::move(remote->early);
  remote->early.clear();
  remote->earlyBytes = 0;
  lock.unlock();
  for (const auto &event : early) onEvent(event.topic, event.payload, false, event.properties, event.inbound);
}

// Held back before the links were first known: the events held cannot be
// handed on, and reading on to the marker is what is held back, so the
// links are read on a connection of their own.
void readLinksElsewhere() {
  std::thread([] {
    std::vector<Link> read;
    std::string why;
    const bool ok = readLinks(remote->self, read, REventClient::timeoutMs, &why);
    std::unique_lock<std::mutex> lock(remote->mutex);
    remote->readingLinksElsewhere = false;
    if (!ok) return;  // asked again at the next look
    const LinkSync::Outcome outcome = remote->links.adopt({read.begin(), read.end()});
    if (outcome.completed) linksInForce(outcome, lock);
  }).detach();
}

// Asked by every connection that brings events before it reads on.
bool holdBack() {
  const BacklogGate::Load application = {EventManager::remoteBacklog(), EventManager::remoteBacklogBytes()};
  std::lock_guard<std::mutex> lock(remote->mutex);
  const BacklogGate::Decision decision =
      remote->gate.decide(application, {remote->early.size(), remote->earlyBytes}, remote->links.known());
  if (decision.change == BacklogGate::Change::Stopped)
    Tracer::warning(
        "remote events: the application has %zu event(s) (%zu bytes) from other hosts "
        "still to take; reading from the broker stops until it has taken half of them "
        "(the broker keeps what arrives meanwhile, within its own limits)",
        decision.load.events, decision.load.bytes);
  if (decision.change == BacklogGate::Change::Resumed)
    Tracer::info("remote events: the application has caught up; reading from the broker again");
  if (decision.linksNeededElsewhere && !remote->readingLinksElsewhere) {
    remote->readingLinksElsewhere = true;
    readLinksElsewhere();
  }
  return decision.hold;
}

// Lock held.
ImportPlan currentPlan() {
  ImportPlan plan = ImportPlan::make(remote->links.links(), remote->localTypes, remote->self,
                                     REventClient::maxSourceHosts, REventClient::maxImportedTopics);
  if (plan.tooMany && !remote->tooManyReported)
    Tracer::warning(
        "remote events: this host's links name more than %zu source hosts or %zu "
        "types to import; the rest are not followed",
        REventClient::maxSourceHosts, REventClient::maxImportedTopics);
  remote->tooManyReported = plan.tooMany;
  return plan;
}

BrokerLink::Subscriptions ownSubscriptions(const ImportPlan &plan, const std::set<std::string> &hostsHere) {
  BrokerLink::Subscriptions topics = plan.subscriptionsFor(hostsHere);
  topics[RemoteTopics::linkFilter(remote->self)] = {linkQos, true};
  topics[remote->own.syncTopic] = {eventQos, true};
  if (!remote->source.empty()) topics[RemoteTopics::ownMarksFilter(remote->self, remote->source)] = {eventQos, false};
  return topics;
}

// Connections that keep a session do it under this process's identity, on
// whichever broker: each broker holds one session for it, which outlives
// a normal exit too (until the broker expires it), so that a restart
// loses nothing.
BrokerLink::Options sessionOptions() {
  BrokerLink::Options options;
  options.keepSession = true;
  options.clientId = remote->identity.clientId;
  options.endSessionAtStop = !remote->keepsSession;
  options.sessionExpiry = REventClient::sessionExpiry;
  return options;
}

// A refused subscription is said once, with what it costs.
void onRefused(Inbound *inbound, const std::string &topic, const std::string &reason) {
  std::lock_guard<std::mutex> lock(remote->mutex);
  if (!remote->refusedTopics.insert(topic).second) return;
  const std::string broker = inbound->link ? inbound->link->name() : "the broker";
  ++remote->counters.refusals;
  std::string origin, eventType, source;
  std::string cost = "nothing arrives on it";
  if (topic == RemoteTopics::linkFilter(remote->self))
    cost = "this host's links cannot be read, so nothing is imported (does the login belong to host \"" +
           shownName(remote->self) + "\"?)";
  else if (RemoteTopics::parseEventTopic(topic, origin, eventType))
    cost = "events \"" + shownName(eventType) + "\" from host \"" + shownName(origin) + "\" are not received";
  else if (topic.size() > 2 && topic.compare(topic.size() - 2, 2, "/+") == 0)
    cost = "losses at the end of a source's events cannot be told";
  Tracer::error("remote events: %s refused the subscription to \"%s\" (%s): %s", broker.c_str(),
                shownName(topic).c_str(), reason.c_str(), cost.c_str());
}

// Another process logged in under this one's name: said once, naming
// both, and this one goes on under a name of its own for this run.
std::string onTakenOver(Inbound *inbound, const std::string &clientId) {
  std::lock_guard<std::mutex> lock(remote->mutex);
  const std::string next = runOnlyName(clientId, remote->run);
  if (!remote->takeOverReported) {
    remote->takeOverReported = true;
    Tracer::warning(
        "remote events: another process logged in as \"%s\", the name of this process (%s); a process of the "
        "same program, user, host and types, or one given the same --revent-id. This one goes on as \"%s\" for "
        "this run, and what the broker keeps for \"%s\" goes to the other",
        clientId.c_str(), remote->identity.given ? "given" : "made of its role", next.c_str(), clientId.c_str());
  }
  inbound->syncTopic = syncTopicOf(next);
  reconcile();
  return next;
}

// The markers sent behind a connection's subscriptions: the drain marker
// of a connection that brings events. Lock held.
BrokerLink::Message drainMarker(Inbound &inbound) {
  inbound.draining = true;
  inbound.drainStarted = Clock::now();
  return {inbound.syncTopic, drainPrefix + std::to_string(++inbound.drainRound), false, {}, true, eventQos};
}

// Lock held. True when the message was this connection's drain marker.
bool drained(Inbound &inbound, const std::string &topic, const std::string &payload) {
  if (topic != inbound.syncTopic || payload.compare(0, drainPrefix.size(), drainPrefix) != 0) return false;
  if (!inbound.draining || payload != drainPrefix + std::to_string(inbound.drainRound)) return true;
  inbound.draining = false;
  if (!remote->links.known()) return true;  // compared once they are
  std::vector<Inbound::StoredMark> stored = std::move(inbound.stored);
  inbound.stored.clear();
  for (const auto &entry : stored) compareMark(entry.host, entry.eventType, entry.source, entry.mark);
  return true;
}

// A source connection's handlers hold its state weakly: a connection
// stopped while it was busy may call them once more after the state is gone.
BrokerLink::Handlers sourceHandlers(const std::shared_ptr<Inbound> &state) {
  std::weak_ptr<Inbound> weak = state;
  BrokerLink::Handlers handlers;
  handlers.message = [weak](const std::string &topic, const std::string &payload, bool retained,
                            const BrokerLink::Properties &properties) {
    const auto inbound = weak.lock();
    if (!inbound) return;
    if (!isEventTopic(topic)) {
      std::lock_guard<std::mutex> lock(remote->mutex);
      drained(*inbound, topic, payload);
      return;
    }
    onEvent(topic, payload, retained, properties, inbound.get());
  };
  handlers.connected = [weak]() -> std::vector<BrokerLink::Message> {
    const auto inbound = weak.lock();
    if (!inbound) return {};
    std::lock_guard<std::mutex> lock(remote->mutex);
    return {drainMarker(*inbound)};
  };
  handlers.resyncWanted = [weak] {
    const auto inbound = weak.lock();
    if (!inbound) return false;
    std::lock_guard<std::mutex> lock(remote->mutex);
    return inbound->draining && Clock::now() - inbound->drainStarted > syncRetry;
  };
  handlers.holdBack = holdBack;
  handlers.refused = [weak](const std::string &topic, const std::string &reason) {
    if (const auto inbound = weak.lock()) onRefused(inbound.get(), topic, reason);
  };
  handlers.takenOver = [weak](const std::string &clientId) {
    const auto inbound = weak.lock();
    return inbound ? onTakenOver(inbound.get(), clientId) : std::string();
  };
  handlers.reportOutages = true;
  return handlers;
}

// Brings subscriptions and connections in line with links and local types.
// Called with the lock held, often on the own connection's network thread:
// nothing here waits for a connection to open or close.
void reconcile() {
  const ImportPlan plan = currentPlan();
  if (remote->layout.siteBroker) {
    std::set<std::string> hosts;
    for (const auto &entry : plan.typesByHost) hosts.insert(entry.first);
    if (remote->own.link) remote->own.link->setSubscriptions(ownSubscriptions(plan, hosts));
    return;
  }
  auto brokers = plan.byBroker(keyOf);
  // Sources whose broker is our own are read on our own connection.
  std::set<std::string> ownHosts;
  auto ownBroker = brokers.find(remote->ownKey);
  if (ownBroker != brokers.end()) {
    ownHosts = ownBroker->second.hosts;
    brokers.erase(ownBroker);
  }
  remote->own.hosts = ownHosts;
  if (remote->own.link) remote->own.link->setSubscriptions(ownSubscriptions(plan, ownHosts));

  for (auto it = remote->sources.begin(); it != remote->sources.end();) {
    if (brokers.count(it->first) != 0) {
      ++it;
      continue;
    }
    Tracer::info("remote events: no more imports from %s", it->second->link->name().c_str());
    it->second->link->retire(Clock::now());
    it = remote->sources.erase(it);
  }
  for (const auto &entry : brokers) {
    const ImportPlan::Source &wanted = entry.second;
    auto found = remote->sources.find(entry.first);
    if (found != remote->sources.end()) {
      Inbound &inbound = *found->second;
      inbound.hosts = wanted.hosts;
      BrokerLink::Subscriptions topics = plan.subscriptionsFor(wanted.hosts);
      topics[inbound.syncTopic] = {eventQos, true};
      inbound.link->setSubscriptions(topics);
      continue;
    }
    if (!mayGiveLoginTo(wanted.connectHost)) {
      if (remote->refusedSources.insert(wanted.connectHost).second)
        Tracer::warning(
            "remote events: not importing from host \"%s\": the login is sent only to "
            "brokers in VELMORA_MQTT_SITE_HOSTS, or over TLS (VELMORA_MQTT_CAFILE)",
            shownName(wanted.connectHost).c_str());
      continue;
    }
    auto state = std::make_shared<Inbound>();
    remote->sources[entry.first] = state;
    Inbound &inbound = *state;
    inbound.hosts = wanted.hosts;
    inbound.syncTopic = syncTopicOf(remote->identity.clientId);
    BrokerLink::Subscriptions topics = plan.subscriptionsFor(wanted.hosts);
    topics[inbound.syncTopic] = {eventQos, true};
    inbound.link = makeBrokerLink(wanted.connectHost, remote->layout.port, sourceHandlers(state), sessionOptions());
    inbound.link->setSubscriptions(topics);
    inbound.link->start();
    Tracer::info("remote events: importing from host \"%s\"", shownName(wanted.connectHost).c_str());
  }
}

// Behind the events it counts, in the outbox; from the network thread, so
// as a control message, which never waits for room. Lock held.
void publishMark(const std::string &eventType, const HighWaterMark &mark) {
  if (remote->own.link)
    remote->own.link->publish(
        {RemoteTopics::markTopic(remote->self, eventType, remote->source), mark.payload(), true, {}, true, eventQos});
}

std::vector<BrokerLink::Message> onOwnConnected() {
  std::lock_guard<std::mutex> lock(remote->mutex);
  // Sent after the subscriptions on the same connection, so the broker
  // sends it behind the retained links; at QoS 0, so that a full queue
  // of events kept for us cannot hold it back.
  std::vector<BrokerLink::Message> markers = {
      {remote->own.syncTopic, remote->links.begin(Clock::now()), false, {}, true, 0}};
  markers.push_back(drainMarker(remote->own));
  // Our marks again, behind what the outbox holds, for listeners that
  // came while we were away.
  for (const auto &mark : remote->marks.all(Clock::now())) publishMark(mark.first, mark.second);
  return markers;
}

// The network loop passes once per message it reads, so link changes are
// followed at most once per linkFollowInterval, however many came; marks
// go out at most once a second for each type posted meanwhile.
// Lock held. What was posted is in the outbox: no post is under way.
void markWhatWasPosted() {
  for (const auto &type : remote->posted) remote->marks.posted(type.first, type.second);
}

void onOwnTick() {
  const auto now = Clock::now();
  // Never waits for a post under way: then the marks wait for the next pass.
  std::unique_lock<std::mutex> posting(remote->postingMutex, std::try_to_lock);
  std::lock_guard<std::mutex> lock(remote->mutex);
  if (posting.owns_lock() && now >= remote->nextMarks) {
    remote->nextMarks = now + markLook;
    markWhatWasPosted();
    for (const auto &mark : remote->marks.due(now)) publishMark(mark.first, mark.second);
  }
  if (!remote->linksChanged || now - remote->linksFollowed < linkFollowInterval) return;
  remote->linksChanged = false;
  remote->linksFollowed = now;
  reconcile();
}

bool ownResyncWanted() {
  std::lock_guard<std::mutex> lock(remote->mutex);
  const auto now = Clock::now();
  return remote->links.overdue(now) || (remote->own.draining && now - remote->own.drainStarted > syncRetry);
}

void onOwnMessage(const std::string &topic, const std::string &payload, bool retained,
                  const BrokerLink::Properties &properties) {
  if (isEventTopic(topic)) return onEvent(topic, payload, retained, properties, &remote->own);
  std::unique_lock<std::mutex> lock(remote->mutex);
  std::string eventType, source;
  if (topic == remote->own.syncTopic) {
    if (drained(remote->own, topic, payload)) return;
    const LinkSync::Outcome outcome = remote->links.marker(payload);
    if (outcome.completed) linksInForce(outcome, lock);
    return;
  }
  if (RemoteTopics::parseLinkTopic(topic, remote->self, eventType, source)) {
    // A link is "1"; an empty message removes it; anything else is no link.
    const bool linked = payload == "1";
    if (!linked && !payload.empty() && remote->refusedLinks.insert(topic).second)
      Tracer::warning("remote events: link \"%s\" from host \"%s\" refused: its payload is not \"1\"",
                      shownName(eventType).c_str(), shownName(source).c_str());
    if (!remote->links.link({eventType, source}, linked)) return;
    Tracer::info("remote events: link %s: this host %s \"%s\" from host \"%s\"", linked ? "added" : "removed",
                 linked ? "imports" : "no longer imports", shownName(eventType).c_str(), shownName(source).c_str());
    // What a removed link followed is not missed while it is gone.
    if (!linked) remote->judge.forget(source, eventType);
    // Followed at the connection's next pass, once for however many links
    // came meanwhile.
    remote->linksChanged = true;
    return;
  }
  if (topic.rfind(remote->linkPrefix, 0) == 0) {
    if (remote->refusedLinks.insert(topic).second)
      Tracer::warning(
          "remote events: link topic \"%s\" ignored: it is not a link this framework "
          "writes (a level that is not one event type and one host name, each with "
          "upper-case %%XX escapes)",
          shownName(topic).c_str());
    return;
  }
  lock.unlock();
  onEvent(topic, payload, retained, properties, &remote->own);
}

// Starts the connection to this process's broker on first need. Lock held.
// False when the settings give no broker to connect to.
bool startOwnConnection() {
  if (remote->own.link) return true;
  if (!remote->layout.problem.empty() || !badHostName(remote->layout.brokerHost, "").empty() ||
      !badHostName(remote->self, "").empty())
    return false;
  // Named for what it is, as it is when it first needs the broker.
  remote->identity = processIdentity(thisProcess(remote->self, {remote->localTypes.begin(), remote->localTypes.end()}));
  if (!remote->identity.problem.empty()) {
    Tracer::warning(
        "remote events: %s; this process gets a name for this run only, so after a "
        "restart it does not get what was queued for it meanwhile",
        remote->identity.problem.c_str());
    remote->identity.clientId = runOnlyName("velmora", remote->run);
  }
  remote->source = EventStamps::sourceName(remote->identity.clientId);
  // A process that listens to nothing has nothing for the broker to keep:
  // posters of one role side by side then never meet at the broker, and
  // their events still name the role's source.
  remote->keepsSession = remote->identity.given || !remote->localTypes.empty();
  if (!remote->keepsSession) remote->identity.clientId = runOnlyName(remote->identity.clientId, remote->run);
  remote->ownKey = keyOf(remote->layout.brokerHost);
  BrokerLink::Handlers handlers;
  handlers.connected = onOwnConnected;
  handlers.message = onOwnMessage;
  handlers.resyncWanted = ownResyncWanted;
  handlers.tick = onOwnTick;
  // The own connection brings events in the site layout, and from sources
  // that share its broker.
  handlers.holdBack = [] {
    {
      std::lock_guard<std::mutex> lock(remote->mutex);
      if (!remote->layout.siteBroker && remote->own.hosts.empty()) return false;
    }
    return holdBack();
  };
  handlers.refused = [](const std::string &topic, const std::string &reason) {
    onRefused(&remote->own, topic, reason);
  };
  handlers.takenOver = [](const std::string &clientId) { return onTakenOver(&remote->own, clientId); };
  handlers.reportOutages = true;
  BrokerLink::Options options = sessionOptions();
  options.otherAddresses = remote->layout.otherBrokers;
  options.outboxMessages = remote->outboxEvents;
  options.outboxBytes = REventClient::maxBufferedBytes;
  // Named after the client id, so that a broker's ACL can keep it ours.
  remote->own.syncTopic = syncTopicOf(remote->identity.clientId);
  remote->own.link =
      makeBrokerLink(remote->layout.brokerHost, remote->layout.port, std::move(handlers), std::move(options));
  reconcile();
  remote->own.link->start();
  return true;
}

void onSubscribe(const std::string &eventType) {
  std::lock_guard<std::mutex> lock(remote->mutex);
  const bool added = remote->localTypes.insert(eventType).second;
  const bool started = remote->own.link != nullptr;
  if (!startOwnConnection()) return;
  if (added && started) reconcile();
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
  BrokerLink *own;
  BrokerLink::Message message;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    startOwnConnection();
    own = remote->own.link.get();
    if (remote->runAndSource.empty()) remote->runAndSource = EventStamps::runAndSource(remote->run, remote->source);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, ++remote->posted[eventType]).ptr;
    std::string stamp;
    stamp.reserve(static_cast<size_t>(end - digits) + remote->runAndSource.size());
    stamp.append(digits, end).append(remote->runAndSource);
    message.properties.emplace_back(EventStamps::property, std::move(stamp));
    ++remote->counters.posted;
  }
  message.topic = ownEventTopic(eventType);
  message.payload = payload;
  if (!own->publish(std::move(message))) dropped(eventType, own->name() + ": the connection is closing");
}

// A count the environment may set instead of `count`'s default; anything
// but a positive number keeps the default, with a warning.
void countFromEnvironment(const char *name, size_t &count) {
  const char *setting = std::getenv(name);
  if (setting == nullptr) return;
  char *end = nullptr;
  const unsigned long long events = std::strtoull(setting, &end, 10);
  if (setting[0] >= '1' && setting[0] <= '9' && *end == '\0' && events > 0)
    count = static_cast<size_t>(events);
  else
    Tracer::warning("remote events: %s=\"%s\" is not a positive number; %zu is used", name, shownName(setting).c_str(),
                    count);
}

// Closes every connection at exit while the libraries underneath are still
// whole: the brokers see a clean disconnect, and no network thread runs
// into the TLS library's own clean-up. Our marks go out first, so that
// listeners learn where this run ended. All are asked at once and share one
// deadline, however many hosts the links name.
void closeAtExit() {
  std::unique_ptr<BrokerLink> own;
  std::map<std::string, std::shared_ptr<Inbound>> sources;
  const auto deadline = Clock::now() + REventClient::exitWait;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = std::move(remote->own.link);
    sources = std::move(remote->sources);
    remote->sources.clear();
    markWhatWasPosted();
    if (own)
      for (const auto &mark : remote->marks.due(Clock::time_point::max()))
        own->publish(
            {RemoteTopics::markTopic(remote->self, mark.first, remote->source), mark.second.payload(), true, {}});
  }
  for (auto &source : sources) source.second->link->requestStop();
  if (own) {
    if (own->state() == BrokerLink::State::Up) own->waitForAcknowledgements(0, deadline);
    own->requestStop();
  }
  for (auto &source : sources) source.second->link->stop(deadline);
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
    remote->layout = BrokerLayout::current();
    countFromEnvironment("VELMORA_REVENT_BACKLOG", remote->backlogEvents);
    remote->gate = BacklogGate(remote->backlogEvents, REventClient::maxBacklogBytes);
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
  BrokerLink *own;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = remote->own.link.get();
  }
  size_t unacknowledged = 0, lostInOutbox = 0;
  std::string brokerReason, outboxReason;
  if (own != nullptr) {
    own->waitForAcknowledgements(0, Clock::now() + std::chrono::milliseconds(waitMs));
    unacknowledged = own->unacknowledged();
    lostInOutbox = own->takeDropped();
    outboxReason = own->lastDropReason();
    if (unacknowledged > 0)
      brokerReason = own->state() == BrokerLink::State::Up ? own->name() + ": no acknowledgement in time"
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
  BrokerLink *own;
  Counters counters;
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    own = remote->own.link.get();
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
