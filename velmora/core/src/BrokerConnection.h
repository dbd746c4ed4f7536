// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "BrokerLink.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// One client connection to an MQTT broker, kept up by a network thread of
// its own, which alone talks to the MQTT client library. It connects,
// reconnects after a loss (after 0.1 s at first, then less often, at least
// every 0.5 s), subscribes again to its topics after every connect, and
// reports what arrives through the handlers.
//
// Nothing handed to publish() is lost to an outage: messages wait in an
// outbox while the broker is away and go out in order once it is back; a
// message the broker has not acknowledged when the connection drops is sent
// again (so a subscriber may see it twice). The outbox is bounded: while
// the broker is up, publish() waits for room (a slow broker, a burst); while
// it is away, the oldest message goes, with one warning per episode.
//
// A connection that keeps its session logs in without a clean start, under
// the client id it was given (the same after a restart of the process) or
// else one made up for its life: what the broker queued for its
// subscriptions while it was away arrives after the reconnect.
//
// It speaks MQTT 5, so that messages carry user properties beside their
// payload; a broker that knows only MQTT 3.1.1 is spoken to in that, said
// once, and messages then travel without properties.
//
// A connect attempt never waits in the kernel: the TCP handshake has
// connectTimeout, the MQTT handshake after it handshakeTimeout (unless the
// options give others).
//
// Credentials and TLS come from the environment, read when the connection
// is made:
//   VELMORA_MQTT_USERNAME       user name to log in with
//   VELMORA_MQTT_PASSWORD_FILE  file whose first line is the password
//   VELMORA_MQTT_PASSWORD       the password itself (the file wins)
//   VELMORA_MQTT_CAFILE         CA certificate(s) in PEM: connect with TLS and
//                               check the broker's certificate and name
// A password is never written to any message.
class BrokerConnection : public BrokerLink {
public:
  static constexpr std::chrono::milliseconds connectTimeout{1000};
  static constexpr std::chrono::milliseconds handshakeTimeout{5000};
  static constexpr int keepAliveSeconds = 5;

  // Why an attempt not yet accepted after `waited` ends now: no TCP
  // connection within `connectTimeout`, or no acceptance by the broker
  // within both timeouts (`lastError` says why, when the broker said).
  // Empty while it may go on.
  static std::string attemptOverdue(bool tcpUp, std::chrono::milliseconds waited,
                                    std::chrono::milliseconds connectTimeout,
                                    std::chrono::milliseconds handshakeTimeout, const std::string &lastError);

  // The handlers run on the network thread. Nothing happens before start().
  BrokerConnection(const std::string &host, int port, Handlers handlers, Options options);
  // One that only publishes, with a clean session.
  BrokerConnection(const std::string &host, int port);
  // Stops within stopWait at most, see stop().
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection &) = delete;
  BrokerConnection &operator=(const BrokerConnection &) = delete;

  void start() override;

  // Asks the network thread to end, without waiting for it.
  void requestStop() override;
  // Ends the connection: the broker sees a clean disconnect when the
  // network thread gets there by `deadline`; one stuck in a slow name lookup
  // is left to finish on its own rather than holding up the caller.
  void stop(Clock::time_point deadline) override;
  void retire(Clock::time_point deadline) override;
  static constexpr std::chrono::milliseconds stopWait{500};

  // Sets up the MQTT client library.
  static void initLibrary();

  // `closeAll` will run at exit, before the TLS library's own clean-up, so
  // that it can still close connections: the TLS library sets itself up
  // (and registers its clean-up) only during the first connect, so the hook
  // is registered right after that.
  static void setExitHook(void (*closeAll)());

  // The address in use now.
  const std::string &host() const;
  // Letters, digits and '-' only; changes only when another client takes
  // the name (see Handlers::takenOver).
  std::string clientId() const override;
  int port() const;
  std::string name() const override;

  State state() const override;
  bool waitUntilUp(Clock::time_point deadline, std::string &reason) override;
  std::string lastError() const override;

  void setSubscriptions(const Subscriptions &topics) override;

  // Puts the message in the outbox, at QoS 1 (or the message's). False only
  // once stopping.
  bool publish(Message message) override;
  bool publish(const std::string &topic, const std::string &payload, bool retain, Properties properties = {}) {
    return publish(Message{topic, payload, retain, std::move(properties)});
  }
  size_t unacknowledged() const override;
  bool waitForAcknowledgements(size_t most, Clock::time_point deadline) override;
  size_t takeDropped() override;
  size_t droppedInAll() const override;
  std::string lastDropReason() const override;
  // False while the broker speaks only MQTT 3.1.1, so that properties are
  // not carried.
  bool carriesProperties() const;

  // Whether a connect attempt in MQTT 5 that the broker closed is made
  // again in MQTT 3.1.1 at once, as part of the same attempt: when the broker
  // refused the version, or closed the connection without any answer (some
  // brokers do that to a version they do not speak).
  static bool tryOlderVersion(bool speakingMqtt5, bool answered, bool refusedVersion, bool closedByBroker);

  // Whether two clients fight over one client id, from when the broker
  // closed this connection after accepting it (`closesWhileUp`, kept and
  // trimmed here): MQTT 5 names the reason ("session taken over"), but
  // Mosquitto 2.0 only closes the connection of the first when the second
  // logs in. A broker restart closes it once; a fight, again and again.
  static constexpr size_t disputeCloses = 3;
  static constexpr std::chrono::seconds disputeWindow{10};
  static bool nameInDispute(std::vector<Clock::time_point> &closesWhileUp, Clock::time_point now);

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
