// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One client connection to an MQTT broker, kept up by a network thread of
// its own: it connects, reconnects after a loss (every 0.2 s at first, then
// less often, up to every 2 s), subscribes again to its topics after every
// connect, and reports what arrives through the handlers. Messages go out
// with QoS 1, so the broker acknowledges each one.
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

  struct Handlers {
    // After each successful connect, once the subscriptions are sent
    // again: the messages (topic, payload) to publish right behind them.
    std::function<std::vector<std::pair<std::string, std::string>>()> connected;
    // Each message on a subscribed topic.
    std::function<void(const std::string &topic, const std::string &payload)> message;
    // Warn on the tracer once per outage, and say when the broker is back;
    // for long-lived connections whose failures nobody else reports.
    bool reportOutages = false;
  };

  // Both handlers run on the network thread. Nothing happens before start().
  BrokerConnection(const std::string &host, int port, Handlers handlers);
  // One that only publishes.
  BrokerConnection(const std::string &host, int port);
  // Disconnects. A network thread stuck in a slow name lookup or connect is
  // left to finish on its own rather than holding up the caller.
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection &) = delete;
  BrokerConnection &operator=(const BrokerConnection &) = delete;

  void start();

  // Sets up the MQTT client library.
  static void initLibrary();

  // `closeAll` will run at exit, before the TLS library's own clean-up, so
  // that it can still close connections: the TLS library sets itself up
  // (and registers its clean-up) only during the first connect, so the hook
  // is registered right after that.
  static void setExitHook(void (*closeAll)());

  const std::string &host() const;
  int port() const;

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

  // The topics (filters allowed) this connection subscribes to from now on.
  void setSubscriptions(const std::set<std::string> &topics);

  // Hands the message to the network thread; false with the reason while
  // the connection is not up.
  bool publish(const std::string &topic, const std::string &payload, bool retain,
               std::string &reason);
  // Messages published and not yet acknowledged by the broker.
  size_t unacknowledged() const;
  // Waits until at most `most` messages are unacknowledged; false when the
  // deadline comes first.
  bool waitForAcknowledgements(size_t most, Clock::time_point deadline);

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};
