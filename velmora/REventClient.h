// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <string>

// Remote events: events of one host's applications delivered to the
// applications of other hosts, carried by MQTT brokers, one per host.
//
// Once instance() has been called, every event this process posts through
// the EventManager is also published on this host's broker (the host named
// by --revent-host, at --revent-port). The process follows this host's
// links, kept on that broker: for each link "this host imports T from H"
// and each type T it has subscribed to, it takes H's events of T from H's
// broker and delivers them to its own subscribers, in this process only.
// Links take effect while the process runs; after a broker outage it
// reconnects and subscribes again.
//
// What is posted while this host's broker is away is dropped, with one
// warning per outage; at most maxPendingEvents wait for the broker's
// acknowledgement at any time, and post() waits (at most timeoutMs) when
// that many are outstanding. Topics and payloads are described in
// RemoteTopics.h and the README.
class REventClient {
public:
  // Connecting and acknowledging together, for links and the first post.
  static constexpr int timeoutMs = 2000;
  // Longer event types or host names are refused rather than shortened, so
  // two long names can never become one.
  static constexpr size_t maxNameBytes = 1024;
  // Larger events are delivered locally but not sent to other hosts.
  static constexpr size_t maxPayloadBytes = 256 * 1024;
  static constexpr size_t maxPendingEvents = 1000;

  // Creates the client on first use, registers it with the service manager
  // as "remote-events" and attaches it to the EventManager.
  static REventClient *instance();

  // Stores on this host's broker the link "this host imports eventType from
  // host" (flag true), or removes it (flag false).
  static bool importRemoteEvents(const std::string &eventType, const std::string &host, bool flag);
  // Stores on host's broker the link "host imports eventType from this
  // host", or removes it.
  static bool exportRemoteEvents(const std::string &eventType, const std::string &host, bool flag);
  // Both: true once the broker acknowledged the link; false with a tracer
  // error naming the broker's host, port and the reason, within timeoutMs.

  // Waits until this host's broker has acknowledged every event posted so
  // far. False, with a tracer error, when some were dropped since the last
  // call or are still unacknowledged when `waitMs` has passed.
  static bool flush(int waitMs = timeoutMs);

  REventClient(const REventClient &) = delete;
  REventClient &operator=(const REventClient &) = delete;

private:
  REventClient() = default;
};
