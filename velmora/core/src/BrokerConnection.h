// SPDX-License-Identifier: BSD-3-Clause
#pragma once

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
class BrokerConnection {
public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds connectTimeout{1000};
  static constexpr std::chrono::milliseconds handshakeTimeout{5000};
  static constexpr int keepAliveSeconds = 5;

  // MQTT 5 user properties, name and value, in the order sent.
  using Properties = std::vector<std::pair<std::string, std::string>>;

  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    Properties properties;
    // A connection's own message (a marker sent again after every
    // connect): never sent again after a loss, never counted as
    // unacknowledged or dropped.
    bool control = false;
  };

  struct Handlers {
    // After each successful connect, once the subscriptions are sent
    // again: the messages to publish right behind them, ahead of the outbox
    // (taken as control messages).
    std::function<std::vector<Message>()> connected;
    // Each message on a subscribed topic; `retained` when the broker sent
    // it from its store rather than as it was published.
    std::function<void(const std::string &topic, const std::string &payload, bool retained,
                       const Properties &properties)>
        message;
    // While up, about every 0.1 s: true to subscribe to every topic again
    // and publish what `connected` gives once more, as after a connect.
    std::function<bool()> resyncWanted;
    // While up, at every pass of the network loop (at least every 0.1 s,
    // and after every message read), before what the outbox holds goes out:
    // work gathered from many messages can be done here.
    std::function<void()> tick;
    // Asked before every read from the broker: while true, the connection
    // logs out (keeping its session, so the broker holds what arrives, within
    // its own limits) and stays out until it turns false again. For a
    // receiver whose application is not taking what has arrived.
    std::function<bool()> holdBack;
    // Warn on the tracer once per outage, and say when the broker is back,
    // and once when the broker refuses a message it acknowledges; for
    // long-lived connections whose failures nobody else reports.
    bool reportOutages = false;
  };

  struct Options {
    bool keepSession = false;
    // With keepSession: the client id to log in under (letters, digits and
    // '-'), so that a restarted process gets the session it left; empty for
    // one made up for this connection's life.
    std::string clientId;
    // With keepSession: end the session when the connection is stopped, so
    // nothing is queued for a process that has ended normally.
    bool endSessionAtStop = true;
    // How long the broker keeps a session whose process is gone.
    std::chrono::seconds sessionExpiry{3600};
    // Further nodes of the same broker (a cluster), each tried in turn
    // after the one in use fails or is lost.
    std::vector<std::pair<std::string, int>> otherAddresses;
    size_t outboxMessages = 10000;
    size_t outboxBytes = 16 * 1024 * 1024;
    // How long publish() waits for room in a full outbox while the broker
    // is up (a slow broker, a burst); then, or while it is away, the oldest
    // message goes.
    std::chrono::milliseconds fullWait{2000};
    // How long a connect attempt may take, see attemptOverdue().
    std::chrono::milliseconds connectTimeout = BrokerConnection::connectTimeout;
    std::chrono::milliseconds handshakeTimeout = BrokerConnection::handshakeTimeout;
  };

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

  void start();

  // Asks the network thread to end, without waiting for it.
  void requestStop();
  // Ends the connection: the broker sees a clean disconnect when the
  // network thread gets there by `deadline`; one stuck in a slow name lookup
  // is left to finish on its own rather than holding up the caller.
  void stop(Clock::time_point deadline);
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
  // Stable for the life of the connection; letters, digits and '-' only.
  const std::string &clientId() const;
  int port() const;
  std::string name() const;  // "broker "host" port N", for messages

  // Up: connected and accepted by the broker. Connecting: the first attempt
  // has not ended yet. Down: an attempt failed or the connection was lost;
  // the network thread keeps trying.
  enum class State { Connecting, Up, Down };
  State state() const;

  // Waits for the first attempt's outcome; false with the reason when the
  // connection is not up by the deadline.
  bool waitUntilUp(Clock::time_point deadline, std::string &reason);
  // Why the last attempt failed or the connection was lost.
  std::string lastError() const;

  // The topic filters, each with its QoS, this connection subscribes to
  // from now on.
  void setSubscriptions(const std::map<std::string, int> &topics);

  // Puts the message in the outbox, at QoS 1. False only once stopping.
  bool publish(const std::string &topic, const std::string &payload, bool retain, Properties properties = {});
  // Messages in the outbox or not yet acknowledged by the broker.
  size_t unacknowledged() const;
  // Waits until at most `most` messages are unacknowledged; false when the
  // deadline comes first.
  bool waitForAcknowledgements(size_t most, Clock::time_point deadline);
  // Messages dropped from a full outbox (or refused by the library) since
  // the last call.
  size_t takeDropped();
  // The same since the connection was made, never reset.
  size_t droppedInAll() const;
  // Why the latest one was dropped ("the outbox was full", "refused by the
  // broker: ...").
  std::string lastDropReason() const;
  // False while the broker speaks only MQTT 3.1.1, so that properties are
  // not carried.
  bool carriesProperties() const;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
