// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Remote events: events of one host's applications delivered to the
// applications of other hosts, carried by MQTT brokers.
//
// Two layouts. With a site broker (--revent-broker HOST[:PORT], or
// VELMORA_MQTT_BROKER), the process keeps exactly one connection, to that
// broker, for posting, for its host's links and for every import; all hosts'
// links and events live there (one broker, a cluster, or brokers joined by
// bridges). Without one, each host runs its own broker at its name
// (--revent-host, --revent-port): events are posted there, links kept there,
// and imports taken from each source host's broker.
//
// Once instance() has been called, every event this process posts through
// the EventManager is also published, as this host's (--revent-host). The
// process follows this host's links: for each link "this host imports T
// from H" and each type T it has subscribed to, it takes H's events of T and
// delivers them to its own subscribers, in this process only. Links take
// effect while the process runs; after an outage it reconnects and learns
// them again, and says so when fewer came back than it had.
//
// Nothing posted is lost to an outage of the broker or the network: events
// wait in a bounded outbox (maxBufferedEvents or maxBufferedBytes, the
// oldest dropped first with a warning; while the broker is up, post() waits
// for room instead) and go out once the broker is back,
// and the broker keeps what arrives for this process meanwhile (a session
// kept under a stable client id). Delivery is at least once. Topics and
// payloads are described in RemoteTopics.h and the documentation.
class REventClient {
public:
  // Connecting and acknowledging together, for links and the first post.
  static constexpr int timeoutMs = 2000;
  // Longer event types or host names are refused rather than shortened, so
  // two long names can never become one.
  static constexpr size_t maxNameBytes = 1024;
  // Larger events are delivered locally but not sent to other hosts, and
  // larger ones that arrive are dropped.
  static constexpr size_t maxPayloadBytes = 256 * 1024;
  // What waits for the broker while it is away (VELMORA_REVENT_OUTBOX sets
  // the count).
  static constexpr size_t maxBufferedEvents = 10000;
  static constexpr size_t maxBufferedBytes = 16 * 1024 * 1024;
  // Reading from the brokers stops while the application has more than
  // these still to take from other hosts (VELMORA_REVENT_BACKLOG sets the
  // count), and starts again once it is down to half: then the broker's
  // own limits decide what waits, and a loss is told as any other.
  static constexpr size_t maxBacklogEvents = 10000;
  static constexpr size_t maxBacklogBytes = 64 * 1024 * 1024;
  // How long a broker keeps the session of a process that is gone.
  static constexpr std::chrono::seconds sessionExpiry{3600};
  // Links beyond these are not followed (with a warning).
  static constexpr size_t maxSourceHosts = 64;
  static constexpr size_t maxImportedTopics = 1024;
  // How long closing all connections may take at exit.
  static constexpr std::chrono::milliseconds exitWait{800};

  // Creates the client on first use, registers it with the service manager
  // as "remote-events" and attaches it to the EventManager.
  static REventClient *instance();

  // Stores on this host's broker (or the site broker) the link "this host imports eventType from
  // host" (flag true), or removes it (flag false).
  static bool importRemoteEvents(const std::string &eventType, const std::string &host, bool flag,
                                 int waitMs = timeoutMs);
  // Stores on host's broker (or the site broker) the link "host imports eventType from this
  // host", or removes it.
  static bool exportRemoteEvents(const std::string &eventType, const std::string &host, bool flag,
                                 int waitMs = timeoutMs);
  // Both: true once the broker acknowledged the link; false with a tracer
  // error naming the broker's host, port and the reason, within `waitMs`.

  // Waits until the broker has acknowledged every event posted so far.
  // False, with a tracer error, when some were dropped since the last call
  // or are still unacknowledged when `waitMs` has passed.
  static bool flush(int waitMs = timeoutMs);

  // What this process has done with remote events since it started, for
  // an operator to read (eventcat prints them on SIGUSR1).
  struct Counters {
    uint64_t posted = 0;                         // events handed on to the broker connection
    uint64_t delivered = 0;                      // events from other hosts handed to the application
    uint64_t duplicatesDropped = 0;              // seen already, or behind a later one of their source
    uint64_t gaps = 0;                           // losses told
    uint64_t eventsLost = 0;                     // events in them
    uint64_t forgedDropped = 0;                  // carrying numbers no poster of ours writes
    uint64_t refusals = 0;                       // subscriptions the broker refused (each said once)
    std::map<std::string, uint64_t> lostByHost;  // the same by origin host
    size_t outboxDepth = 0;                      // waiting for the broker, or for its acknowledgement
    uint64_t outboxDrops = 0;                    // dropped from a full outbox, or refused by the broker
  };
  static Counters counters();

  // The links `host` holds as the broker holds them (on the site broker,
  // or on `host`'s own): (event type, source host) pairs, sorted. False,
  // with a tracer error, when the broker cannot be asked within
  // `waitMs`. With the shipped access rules a login reads only its own
  // host's links.
  static bool listLinks(const std::string &host, std::vector<std::pair<std::string, std::string>> &links,
                        int waitMs = timeoutMs);

  REventClient(const REventClient &) = delete;
  REventClient &operator=(const REventClient &) = delete;

private:
  REventClient() = default;
};

}  // namespace velmora
