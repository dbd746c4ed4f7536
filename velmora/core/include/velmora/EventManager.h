// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

// Where an event came from, as its handlers may want to know.
struct EventOrigin {
  std::string host;     // the host whose application posted it
  bool remote = false;  // it came from another host
  // Its number among its source's events of its type (see the remote-event
  // documentation), or 0 when it came unnumbered (posted in this process,
  // or by a plain MQTT client, or through a broker of MQTT 3.1.1).
  uint64_t sequence = 0;
};

// Delivers framework events inside the application's own event passes: an
// event posted now reaches its handlers the next time the application
// processes events, never from within post() itself, so a handler may post
// again without recursion.
//
// The remote-event service attaches itself here: it sees every event posted
// in this process (to publish it) and every type subscribed to (to import
// it), and hands in the events that arrive from other hosts.
class EventManager {
public:
  using Handler = std::function<void(const std::string &eventType, const std::string &payload)>;
  // The same, told where the event came from.
  using OriginHandler =
      std::function<void(const std::string &eventType, const std::string &payload, const EventOrigin &origin)>;
  using PostListener = std::function<void(const std::string &eventType, const std::string &payload)>;
  using SubscribeListener = std::function<void(const std::string &eventType)>;

  // Brings the manager up on the calling thread, which must be the one that
  // owns the application object. Calling it again changes nothing.
  static void init();
  static bool isInitialized();

  static void subscribe(const std::string &eventType, Handler handler);
  static void subscribe(const std::string &eventType, OriginHandler handler);
  // Every type with at least one handler.
  static std::vector<std::string> subscribedTypes();

  // False, with a tracer error, while the manager is not up.
  static bool post(const std::string &eventType, const std::string &payload);

  // An event that came from another host: delivered to this process's
  // handlers in the next event pass, and never handed to the post listener,
  // so it is never sent on. May be called from any thread.
  static bool deliverFromRemote(const std::string &eventType, const std::string &payload, const EventOrigin &origin);

  // Events from other hosts handed in and not yet delivered, and their
  // payloads' bytes: what the application has still to take. May be called
  // from any thread.
  static size_t remoteBacklog();
  static size_t remoteBacklogBytes();

  // One listener of each kind; called on the thread that posts or
  // subscribes, before post() or subscribe() returns.
  static void setPostListener(PostListener listener);
  static void setSubscribeListener(SubscribeListener listener);
};

}  // namespace velmora
