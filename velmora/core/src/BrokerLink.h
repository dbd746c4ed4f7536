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

// What the remote-event client asks of one connection to one broker:
// publish, subscribe, start and stop, wait for acknowledgements, and hear
// what the broker refused and why it sent the connection away. The MQTT
// client library sits behind it (BrokerConnection); the client's decisions
// are tested through a fake of it.
class BrokerLink {
public:
  using Clock = std::chrono::steady_clock;

  // MQTT 5 user properties, name and value, in the order sent.
  using Properties = std::vector<std::pair<std::string, std::string>>;

  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    Properties properties;
    // A connection's own message (a marker, a progress mark): never sent
    // again after a loss, never counted as unacknowledged or dropped, and
    // never waited for.
    bool control = false;
    // Delivered at most at this QoS: 0 lets a marker pass a subscriber's
    // full queue at the broker.
    int qos = 1;
  };

  struct Handlers {
    // After each successful connect, once the subscriptions are sent
    // again: the messages to publish right behind them, ahead of the outbox
    // (taken as control messages).
    std::function<std::vector<Message>()> connected;
    // Each message on a subscribed topic; `retained` when the broker sent
    // it from its store rather than as it was published (for topics
    // subscribed with their flag kept, see setSubscriptions, also when it
    // was published so).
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
    // The broker refused a subscription (its reason, as the broker said).
    std::function<void(const std::string &topic, const std::string &reason)> refused;
    // The broker ended the connection because another client logged in
    // under its client id. Returns the id to log in under from now on
    // (empty: stop trying, the other one keeps the name).
    std::function<std::string(const std::string &clientId)> takenOver;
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
    // nothing is queued for a process that has ended for good.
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
    // How long a connect attempt may take.
    std::chrono::milliseconds connectTimeout{1000};
    std::chrono::milliseconds handshakeTimeout{5000};
  };

  // Up: connected and accepted by the broker. Connecting: the first attempt
  // has not ended yet. Down: an attempt failed or the connection was lost;
  // the connection keeps trying.
  enum class State { Connecting, Up, Down };

  // A topic filter this connection subscribes to.
  struct Subscription {
    int qos = 1;
    // Messages published retained keep that flag on their way to live
    // subscribers too; without it, only what the broker sends from its
    // store is flagged.
    bool retainAsPublished = true;
    bool operator==(const Subscription &other) const {
      return qos == other.qos && retainAsPublished == other.retainAsPublished;
    }
    bool operator!=(const Subscription &other) const { return !(*this == other); }
  };
  using Subscriptions = std::map<std::string, Subscription>;

  virtual ~BrokerLink() = default;

  // Nothing happens before start(); the handlers run on the connection's
  // own thread.
  virtual void start() = 0;
  // Asks the connection to end, without waiting for it.
  virtual void requestStop() = 0;
  // Ends the connection by `deadline` at most.
  virtual void stop(Clock::time_point deadline) = 0;
  // The same, and the session the broker keeps for it ends too: nothing is
  // queued any more for what it no longer follows.
  virtual void retire(Clock::time_point deadline) = 0;

  // The id the connection logs in under now.
  virtual std::string clientId() const = 0;
  // "broker "host" port N", for messages.
  virtual std::string name() const = 0;
  virtual State state() const = 0;
  // Waits for the first attempt's outcome; false with the reason when the
  // connection is not up by the deadline.
  virtual bool waitUntilUp(Clock::time_point deadline, std::string &reason) = 0;
  // Why the last attempt failed or the connection was lost.
  virtual std::string lastError() const = 0;

  // The topic filters this connection subscribes to from now on.
  virtual void setSubscriptions(const Subscriptions &topics) = 0;

  // Puts the message in the outbox, behind what is there. False only once
  // stopping. A control message never waits for room.
  virtual bool publish(Message message) = 0;
  // Messages (not control ones) in the outbox or not yet acknowledged.
  virtual size_t unacknowledged() const = 0;
  // Waits until at most `most` messages are unacknowledged; false when the
  // deadline comes first.
  virtual bool waitForAcknowledgements(size_t most, Clock::time_point deadline) = 0;
  // Messages dropped from a full outbox (or refused) since the last call.
  virtual size_t takeDropped() = 0;
  // The same since the connection was made, never reset.
  virtual size_t droppedInAll() const = 0;
  // Why the latest one was dropped.
  virtual std::string lastDropReason() const = 0;
};

// Makes the connections the client uses: BrokerConnection in a program, a
// fake in the client's tests.
using BrokerLinkFactory = std::function<std::unique_ptr<BrokerLink>(
    const std::string &host, int port, BrokerLink::Handlers handlers, BrokerLink::Options options)>;

}  // namespace velmora
