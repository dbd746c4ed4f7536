// SPDX-License-Identifier: BSD-3-Clause
#include "BrokerConnection.h"

#include "InFlightMessages.h"
#include "Outbox.h"
#include "RemoteTopics.h"
#include <velmora/Tracer.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace velmora {

namespace {

using Clock = BrokerConnection::Clock;
using State = BrokerConnection::State;
using Message = BrokerConnection::Message;

constexpr auto firstRetryDelay = std::chrono::milliseconds(100);
constexpr auto longestRetryDelay = std::chrono::milliseconds(500);
// How long one pass of the network loop may wait for traffic when nothing
// wakes it; keep-alive pings and attempt deadlines are checked this often.
constexpr int loopWaitMs = 100;
// Messages handed to the client library and not yet acknowledged; the rest
// wait in the outbox, so that a slow broker never makes the library's own
// queue grow without bound.
constexpr size_t maxInFlight = 1000;
constexpr auto endSessionWait = std::chrono::milliseconds(300);

void (*exitHook)() = nullptr;

void registerExitHookOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (exitHook != nullptr) std::atexit(exitHook);
  });
}

std::string describe(int rc, int savedErrno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(savedErrno);
  return mosquitto_strerror(rc);
}

// MQTT 5 refuses with reason codes of its own; the ones that have a 3.1.1
// counterpart are said as in 3.1.1, so a refusal reads the same whichever
// version the broker speaks.
std::string refusalText(int rc) {
  switch (rc) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
      rc = CONNACK_REFUSED_PROTOCOL_VERSION;
      break;
    case MQTT_RC_CLIENTID_NOT_VALID:
      rc = CONNACK_REFUSED_IDENTIFIER_REJECTED;
      break;
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
      rc = CONNACK_REFUSED_SERVER_UNAVAILABLE;
      break;
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
      rc = CONNACK_REFUSED_BAD_USERNAME_PASSWORD;
      break;
    case MQTT_RC_NOT_AUTHORIZED:
      rc = CONNACK_REFUSED_NOT_AUTHORIZED;
      break;
    default:
      if (rc > CONNACK_REFUSED_NOT_AUTHORIZED) return mosquitto_reason_string(rc);
  }
  return mosquitto_connack_string(rc);
}

std::string randomClientId() {
  std::random_device seed;
  char id[40];
  std::snprintf(id, sizeof id, "velmora-%08x%08x", seed(), seed());
  return id;
}

// Settings read from the environment each time a connection is made, so a
// test or a wrapper script can change them between connections.
struct Login {
  std::string username;
  std::string password;
  bool hasPassword = false;
  std::string caFile;
  std::string problem;  // set when the settings cannot be used
};

Login readLogin() {
  Login login;
  if (const char *user = std::getenv("VELMORA_MQTT_USERNAME")) login.username = user;
  if (const char *file = std::getenv("VELMORA_MQTT_PASSWORD_FILE")) {
    std::ifstream in(file);
    if (!in || !std::getline(in, login.password)) {
      login.problem = std::string("cannot read the password file named by VELMORA_MQTT_PASSWORD_FILE (") + file + ")";
      return login;
    }
    // A file written on another system may end its line with CR LF.
    if (!login.password.empty() && login.password.back() == '\r') login.password.pop_back();
    login.hasPassword = true;
  } else if (const char *password = std::getenv("VELMORA_MQTT_PASSWORD")) {
    login.password = password;
    login.hasPassword = true;
  }
  if (login.hasPassword && login.username.empty()) login.problem = "a password is set but VELMORA_MQTT_USERNAME is not";
  if (const char *ca = std::getenv("VELMORA_MQTT_CAFILE")) login.caFile = ca;
  return login;
}

// Logs the client in (and uses TLS) as the environment says; false with the
// reason when the settings cannot be used.
bool applyLogin(mosquitto *client, std::string &reason) {
  Login login = readLogin();
  if (!login.problem.empty()) {
    reason = login.problem;
    return false;
  }
  if (!login.username.empty() &&
      mosquitto_username_pw_set(client, login.username.c_str(), login.hasPassword ? login.password.c_str() : nullptr) !=
          MOSQ_ERR_SUCCESS) {
    reason = "the user name or password cannot be used";
    return false;
  }
  if (!login.caFile.empty() &&
      mosquitto_tls_set(client, login.caFile.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
    reason = "cannot use the CA file named by VELMORA_MQTT_CAFILE (" + login.caFile + ")";
    return false;
  }
  return true;
}

}  // namespace

struct BrokerConnection::Shared {
  // The broker's addresses: one, or the nodes of one broker, tried in turn.
  // Fixed once started; `current` says which one is used now.
  std::vector<std::pair<std::string, int>> addresses;
  std::atomic<size_t> current{0};
  const std::string &host() const { return addresses[current.load()].first; }
  int port() const { return addresses[current.load()].second; }
  Handlers handlers;
  Options options;
  std::string clientId;
  int wakeFd = -1;
  bool tcpUp = false;  // this attempt's TCP connection is made (network thread only)

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::atomic<bool> retired{false};
  bool finished = false;
  State state = State::Connecting;
  std::string error;
  Subscriptions topics;
  bool topicsChanged = false;
  std::unique_ptr<Outbox> outbox;  // made with the options
  size_t inFlightCount = 0;
  size_t inHand = 0;  // a message between the outbox and the library
  size_t dropped = 0;
  size_t droppedEver = 0;
  std::string dropReason;  // of the latest drop
  bool outboxFullReported = false;
  bool fullWaitFailed = false;
  bool outageReported = false;
  bool refusalReported = false;
  bool reachedUp = false;
  bool mqtt5 = true;  // until a broker refuses it
  std::thread thread;

  // Only the network thread touches these.
  mosquitto *client = nullptr;
  InFlightMessages inFlight;
  Subscriptions subscribed;
  std::map<int, std::string> pendingSubscriptions;  // by message id, until the broker answers
  bool heldBack = false;
  bool speakOlderVersion = false;  // the broker just refused version 5
  bool answered = false;           // the broker answered this attempt's connect
  bool takenOver = false;          // another client took this one's name
  bool closedByBroker = false;     // this attempt ended by the broker closing it
  std::vector<Clock::time_point> closesWhileUp;

  ~Shared() {
    if (client != nullptr) mosquitto_destroy(client);
    if (wakeFd >= 0) close(wakeFd);
  }

  void wake() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd, &one, sizeof one);
    (void)ignored;
  }

  // Callbacks from the library, all on the network thread.
  static void onConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
    static_cast<Shared *>(self)->connected(rc);
  }
  static void onDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *) {
    auto *shared = static_cast<Shared *>(self);
    // Before the broker answered, the attempt's own end says what happened.
    if (!shared->answered) return;
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) shared->takenOver = true;
    shared->lost(rc == 0                            ? "disconnected"
                 : rc == MQTT_RC_SESSION_TAKEN_OVER ? "another client logged in under its name"
                                                    : "connection lost");
  }
  static void onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted, const mosquitto_property *) {
    auto *shared = static_cast<Shared *>(self);
    auto found = shared->pendingSubscriptions.find(mid);
    if (found == shared->pendingSubscriptions.end()) return;
    const std::string topic = found->second;
    shared->pendingSubscriptions.erase(found);
    // One filter per request, so one code; 0x80 and above refuse it.
    if (count < 1 || granted[0] < 0x80 || !shared->handlers.refused) return;
    shared->handlers.refused(topic, granted[0] == 0x80 && !shared->usesMqtt5() ? "refused by the broker"
                                                                               : mosquitto_reason_string(granted[0]));
  }
  static void onPublish(mosquitto *, void *self, int mid, int reasonCode, const mosquitto_property *) {
    auto *shared = static_cast<Shared *>(self);
    const auto acknowledged = shared->inFlight.acknowledge(mid);
    if (acknowledged == InFlightMessages::Acknowledged::Unknown) return;
    std::lock_guard<std::mutex> lock(shared->mutex);
    // An MQTT 5 broker says when it acknowledged a message it did not take
    // (its access rules refused it, say): that message is lost, and said so.
    // A refused control message (a marker) is no event and not counted.
    if (reasonCode >= 0x80 && acknowledged == InFlightMessages::Acknowledged::Counted) {
      ++shared->dropped;
      ++shared->droppedEver;
      shared->dropReason = std::string("refused by the broker: ") + mosquitto_reason_string(reasonCode);
      if (!shared->refusalReported && shared->handlers.reportOutages)
        Tracer::warning("%s refused a message: %s; it is dropped (said once per connection)", shared->name().c_str(),
                        mosquitto_reason_string(reasonCode));
      shared->refusalReported = true;
    }
    shared->inFlightCount = shared->inFlight.counted();
    shared->changed.notify_all();
  }
  static void onMessage(mosquitto *, void *self, const mosquitto_message *message,
                        const mosquitto_property *properties) {
    auto *shared = static_cast<Shared *>(self);
    if (shared->isStopping() || !shared->handlers.message || message->topic == nullptr) return;
    std::string payload;
    if (message->payload != nullptr && message->payloadlen > 0)
      payload.assign(static_cast<const char *>(message->payload), message->payloadlen);
    Properties pairs;
    bool first = true;
    for (const mosquitto_property *at = properties; at != nullptr; first = false) {
      char *name = nullptr, *value = nullptr;
      at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, !first);
      if (at == nullptr) break;
      pairs.emplace_back(name, value);
      std::free(name);
      std::free(value);
    }
    shared->handlers.message(message->topic, payload, message->retain, pairs);
  }

  bool isStopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  std::string name() const {
    return "broker \"" + RemoteTopics::shownName(host()) + "\" port " + std::to_string(port());
  }

  void connected(int rc) {
    answered = true;
    if (rc != 0) {
      // A broker of MQTT 3.1.1 refuses version 5 with its own code 1: the
      // attempt is made again at once in 3.1.1, as part of the same one.
      if (BrokerConnection::tryOlderVersion(
              usesMqtt5(), true, rc == CONNACK_REFUSED_PROTOCOL_VERSION || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION,
              false)) {
        speakOlderVersionFromNowOn();
        return;
      }
      // The broker answered and refused: the loop ends this connection next.
      fail(refusalText(rc));
      return;
    }
    Subscriptions again;
    {
      std::lock_guard<std::mutex> lock(mutex);
      state = State::Up;
      reachedUp = true;
      error.clear();
      again = topics;
      topicsChanged = false;
      changed.notify_all();
      if (outageReported) Tracer::warning("%s: connected again", name().c_str());
      outageReported = false;
    }
    // Subscribing again also makes the broker send its retained messages
    // again, which the handlers rely on to learn the state as it is now.
    Tracer::debug("%s: connected", name().c_str());
    subscribeAgain(again);
  }

  void speakOlderVersionFromNowOn() {
    speakOlderVersion = true;
    std::lock_guard<std::mutex> lock(mutex);
    mqtt5 = false;
    Tracer::warning(
        "%s speaks only MQTT 3.1.1: messages go without their properties there, so "
        "remote events carry no numbers and a loss cannot be detected",
        name().c_str());
  }

  void subscribeAgain(const Subscriptions &topics) {
    for (const auto &topic : topics) subscribe(topic.first, topic.second);
    subscribed = topics;
    if (!handlers.connected || isStopping()) return;
    for (Message &message : handlers.connected()) {
      message.control = true;
      send(message);
    }
  }

  // In MQTT 5 a message published retained may keep that flag on its way
  // to live subscribers too, so that the handlers can tell one (and the
  // empty one that clears a stored message) from a plain message.
  void subscribe(const std::string &topic, const Subscription &how) {
    const int options = usesMqtt5() && how.retainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    int mid = 0;
    if (mosquitto_subscribe_v5(client, &mid, topic.c_str(), how.qos, options, nullptr) == MOSQ_ERR_SUCCESS)
      pendingSubscriptions[mid] = topic;
  }

  // Hands one message to the library; on the network thread only.
  // Taken (moved from) once the library has it; left as it was when the
  // connection is not there to take it.
  bool send(Message &message) {
    int mid = 0;
    mosquitto_property *properties = nullptr;
    if (mqtt5)
      for (const auto &property : message.properties)
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, property.first.c_str(),
                                           property.second.c_str());
    int rc = mosquitto_publish_v5(client, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                  message.payload.data(), message.qos, message.retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_NO_CONN) return false;
    if (rc != MOSQ_ERR_SUCCESS) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!message.control) {
        ++dropped;
        ++droppedEver;
        dropReason = std::string("refused by the MQTT library: ") + mosquitto_strerror(rc);
      }
      inHand = 0;
      Tracer::warning("%s: a message was refused by the MQTT library: %s", name().c_str(), mosquitto_strerror(rc));
      changed.notify_all();
      return true;
    }
    // At QoS 0 nothing comes back to acknowledge it.
    if (message.qos > 0) inFlight.add(mid, std::move(message));
    std::lock_guard<std::mutex> lock(mutex);
    inFlightCount = inFlight.counted();
    inHand = 0;
    return true;
  }

  // Moves what the outbox holds to the library while the broker is up,
  // and applies changed subscriptions.
  void pump() {
    Subscriptions wanted;
    bool resubscribe = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state != State::Up) return;
      if (topicsChanged) {
        wanted = topics;
        topicsChanged = false;
        resubscribe = true;
      }
    }
    if (resubscribe) {
      for (const auto &topic : subscribed)
        if (wanted.count(topic.first) == 0) mosquitto_unsubscribe(client, nullptr, topic.first.c_str());
      for (const auto &topic : wanted) {
        auto old = subscribed.find(topic.first);
        if (old == subscribed.end() || old->second != topic.second) subscribe(topic.first, topic.second);
      }
      subscribed = wanted;
    }
    if (handlers.tick) handlers.tick();
    if (handlers.resyncWanted && handlers.resyncWanted()) subscribeAgain(subscribed);
    while (inFlight.size() < maxInFlight) {
      Message message;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (outbox->empty()) break;
        message = outbox->take();
        // Still counted as unacknowledged while on its way into flight.
        inHand = message.control ? 0 : 1;
      }
      if (!send(message)) {
        std::lock_guard<std::mutex> lock(mutex);
        inHand = 0;
        outbox->putBack(std::move(message));
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
  }

  // What the broker did not acknowledge goes back to the head of the
  // outbox, in the order it was first sent, to be sent again.
  void takeBackInFlight() {
    std::vector<Message> back = inFlight.takeInSendingOrder();
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      outbox->putBack(std::move(*it));
    }
    inFlightCount = 0;
  }

  void fail(const std::string &reason) {
    std::lock_guard<std::mutex> lock(mutex);
    state = State::Down;
    error = reason;
    changed.notify_all();
  }

  // A refusal already gave the better reason; a loss after it adds nothing.
  void lost(const std::string &reason) {
    if (speakOlderVersion) return;  // about to try again in the older version
    std::lock_guard<std::mutex> lock(mutex);
    if (state == State::Up || error.empty()) error = reason;
    state = State::Down;
    changed.notify_all();
  }

  void reportOutage() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handlers.reportOutages || outageReported || stopping) return;
    outageReported = true;
    Tracer::warning("%s: %s; trying again", name().c_str(), error.c_str());
  }

  // After a failed attempt or a loss, the next node of the broker is tried;
  // what it has of this process's session is the cluster's business, and
  // what was lost on the way is told by the events' numbers.
  void moveToNextAddress() {
    if (addresses.size() < 2) return;
    const std::string from = name();
    current = (current.load() + 1) % addresses.size();
    if (handlers.reportOutages) Tracer::warning("%s: trying %s next", from.c_str(), name().c_str());
  }

  // Sleeps, but wakes at once when asked to stop.
  void pause(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, delay, [&] { return stopping; });
  }

  bool makeClient(std::string &reason) {
    if (client != nullptr) mosquitto_destroy(client);
    // A fresh client for every attempt: the library's own queue of unsent
    // messages goes with the old one, so only the outbox decides what is
    // sent again, and in which order.
    answered = false;
    tcpUp = false;
    client = mosquitto_new(currentClientId().c_str(), !options.keepSession, this);
    if (client == nullptr) {
      reason = "cannot create an MQTT client";
      return false;
    }
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, usesMqtt5() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(client, &Shared::onConnect);
    mosquitto_disconnect_v5_callback_set(client, &Shared::onDisconnect);
    mosquitto_subscribe_v5_callback_set(client, &Shared::onSubscribe);
    mosquitto_publish_v5_callback_set(client, &Shared::onPublish);
    mosquitto_message_v5_callback_set(client, &Shared::onMessage);
    return applyLogin(client, reason);
  }

  bool usesMqtt5() const {
    std::lock_guard<std::mutex> lock(mutex);
    return mqtt5;
  }

  // In MQTT 5 a session outlives its connection only for the expiry the
  // client asks for when it connects. The library's only call that takes
  // properties for the connect packet makes the connection itself and waits
  // in the kernel for it; it keeps those properties for the client's later
  // connects, and takes them before it checks the port, so an invalid port
  // hands them over without connecting. The attempt itself stays the
  // non-blocking one.
  void askForSessionExpiry() {
    if (!usesMqtt5() || !options.keepSession) return;
    mosquitto_property *properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<uint32_t>(options.sessionExpiry.count()));
    mosquitto_connect_bind_v5(client, host().c_str(), -1, keepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
  }

  // One connection from attempt to loss. Returns why it ended.
  std::string session() {
    std::string reason;
    if (!makeClient(reason)) return reason;
    askForSessionExpiry();
    int rc = mosquitto_connect_async(client, host().c_str(), port(), keepAliveSeconds);
    int savedErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS) return describe(rc, savedErrno);
    registerExitHookOnce();
    const auto started = Clock::now();
    while (!isStopping()) {
      if (handlers.holdBack && currentState() == State::Up && handlers.holdBack()) {
        // Logged out cleanly, the session stays with the broker.
        heldBack = true;
        mosquitto_disconnect(client);
        mosquitto_loop_write(client, 1);
        return "held back";
      }
      pump();
      const int sock = mosquitto_socket(client);
      if (sock < 0) return "connection lost";
      pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (mosquitto_want_write(client) || !tcpUp) fds[0].events |= POLLOUT;
      int ready = poll(fds, 2, loopWaitMs);
      if (ready < 0 && errno != EINTR) return std::strerror(errno);
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(wakeFd, &count, sizeof count);
        (void)ignored;
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        rc = mosquitto_loop_read(client, 1);
        savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS &&
            BrokerConnection::tryOlderVersion(usesMqtt5(), answered, false, tcpUp && rc == MOSQ_ERR_CONN_LOST)) {
          speakOlderVersionFromNowOn();
          return "older version";
        }
        if (rc == MOSQ_ERR_CONN_LOST) closedByBroker = true;
        if (rc != MOSQ_ERR_SUCCESS) return describe(rc, savedErrno);
      }
      if (fds[0].revents & POLLOUT) {
        rc = mosquitto_loop_write(client, 1);
        savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) return describe(rc, savedErrno);
        tcpUp = true;
      }
      rc = mosquitto_loop_misc(client);
      if (rc != MOSQ_ERR_SUCCESS) return describe(rc, errno);
      if (speakOlderVersion) return "older version";
      if (currentState() != State::Up) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        const std::string overdue = BrokerConnection::attemptOverdue(tcpUp, waited, options.connectTimeout,
                                                                     options.handshakeTimeout, currentError());
        if (!overdue.empty()) return overdue;
      }
    }
    return {};
  }

  // A session kept for a process that has ended would hold messages for it
  // until the broker expires it: logging in once more under the same client
  // id with a clean start ends it. Bounded by endSessionWait; a broker that
  // does not answer in time keeps the session until it expires it.
  void endSession() {
    mosquitto_destroy(client);
    client = mosquitto_new(currentClientId().c_str(), true, nullptr);
    if (client == nullptr) return;
    std::string reason;
    if (!applyLogin(client, reason)) return;
    bool accepted = false;
    mosquitto_user_data_set(client, &accepted);
    mosquitto_connect_callback_set(client, [](mosquitto *, void *flag, int rc) {
      if (rc == 0) *static_cast<bool *>(flag) = true;
    });
    if (mosquitto_connect_async(client, host().c_str(), port(), keepAliveSeconds) != MOSQ_ERR_SUCCESS) return;
    const auto deadline = Clock::now() + endSessionWait;
    while (!accepted && Clock::now() < deadline) {
      const int sock = mosquitto_socket(client);
      if (sock < 0) return;
      pollfd fd = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0};
      if (poll(&fd, 1, 20) < 0 && errno != EINTR) return;
      if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) && mosquitto_loop_read(client, 1) != MOSQ_ERR_SUCCESS) return;
      if ((fd.revents & POLLOUT) && mosquitto_loop_write(client, 1) != MOSQ_ERR_SUCCESS) return;
    }
    if (!accepted) return;
    mosquitto_disconnect(client);
    mosquitto_loop_write(client, 1);
  }

  std::string currentClientId() const {
    std::lock_guard<std::mutex> lock(mutex);
    return clientId;
  }

  // Another client logged in under this one's name: fighting over it would
  // have each throw the other out in turn, so the handler picks the name
  // to go on with (none: give up).
  bool renameAfterTakeOver() {
    takenOver = false;
    const std::string old = currentClientId();
    const std::string next = handlers.takenOver ? handlers.takenOver(old) : std::string();
    std::lock_guard<std::mutex> lock(mutex);
    if (next.empty()) {
      error = "another client logged in under the name \"" + old + "\"";
      return false;
    }
    clientId = next;
    return true;
  }

  State currentState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
  }
  std::string currentError() const {
    std::lock_guard<std::mutex> lock(mutex);
    return error;
  }

  void run() {
    // A broker that goes away mid-write must not end the program by SIGPIPE;
    // the write fails and the loop reports the loss instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    auto delay = firstRetryDelay;
    while (!isStopping()) {
      reachedUp = false;
      heldBack = false;
      closedByBroker = false;
      std::string reason = session();
      if (isStopping()) break;
      if (speakOlderVersion) {
        speakOlderVersion = false;
        takeBackInFlight();
        continue;
      }
      if (heldBack) {
        takeBackInFlight();
        lost("not reading while the application catches up");
        while (!isStopping() && handlers.holdBack()) pause(std::chrono::milliseconds(loopWaitMs));
        delay = firstRetryDelay;
        continue;
      }
      if (reachedUp) delay = firstRetryDelay;
      if (reachedUp && closedByBroker && options.keepSession) {
        closesWhileUp.push_back(Clock::now());
        if (BrokerConnection::nameInDispute(closesWhileUp, Clock::now())) {
          takenOver = true;
          closesWhileUp.clear();
        }
      }
      if (takenOver && !renameAfterTakeOver()) {
        takeBackInFlight();
        lost(currentError());
        break;
      }
      takeBackInFlight();
      lost(reason.empty() ? "connection lost" : reason);
      reportOutage();
      moveToNextAddress();
      pause(delay);
      delay = std::min(delay * 2, longestRetryDelay);
    }
    if (client != nullptr && currentState() == State::Up) {
      mosquitto_disconnect(client);
      mosquitto_loop_write(client, 1);
      if (options.keepSession && (options.endSessionAtStop || retired)) endSession();
    }
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

bool BrokerConnection::nameInDispute(std::vector<Clock::time_point> &closesWhileUp, Clock::time_point now) {
  closesWhileUp.erase(std::remove_if(closesWhileUp.begin(), closesWhileUp.end(),
                                     [&](Clock::time_point close) { return now - close > disputeWindow; }),
                      closesWhileUp.end());
  return closesWhileUp.size() >= disputeCloses;
}

bool BrokerConnection::tryOlderVersion(bool speakingMqtt5, bool answered, bool refusedVersion, bool closedByBroker) {
  return speakingMqtt5 && (refusedVersion || (!answered && closedByBroker));
}

std::string BrokerConnection::attemptOverdue(bool tcpUp, std::chrono::milliseconds waited,
                                             std::chrono::milliseconds connectTimeout,
                                             std::chrono::milliseconds handshakeTimeout, const std::string &lastError) {
  if (!tcpUp && waited > connectTimeout) return "no answer from the broker in time";
  if (waited > connectTimeout + handshakeTimeout)
    return lastError.empty() ? "the broker did not accept the connection in time" : lastError;
  return {};
}

constexpr std::chrono::milliseconds BrokerConnection::connectTimeout;
constexpr std::chrono::milliseconds BrokerConnection::handshakeTimeout;
constexpr std::chrono::milliseconds BrokerConnection::stopWait;

BrokerConnection::BrokerConnection(const std::string &host, int port, Handlers handlers, Options options)
    : shared_(std::make_shared<Shared>()) {
  initLibrary();
  shared_->addresses.emplace_back(host, port);
  for (const auto &other : options.otherAddresses) shared_->addresses.push_back(other);
  shared_->handlers = std::move(handlers);
  shared_->options = options;
  shared_->outbox = std::make_unique<Outbox>(options.outboxMessages, options.outboxBytes);
  shared_->clientId = options.keepSession && !options.clientId.empty() ? options.clientId : randomClientId();
  shared_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->wakeFd < 0) shared_->fail(std::string("cannot create an event descriptor: ") + std::strerror(errno));
}

BrokerConnection::BrokerConnection(const std::string &host, int port)
    : BrokerConnection(host, port, Handlers(), Options()) {}

BrokerConnection::~BrokerConnection() { stop(Clock::now() + stopWait); }

void BrokerConnection::requestStop() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->changed.notify_all();
  shared_->wake();
}

void BrokerConnection::stop(Clock::time_point deadline) {
  requestStop();
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (!shared_->thread.joinable()) return;
  bool finished = shared_->changed.wait_until(lock, deadline, [&] { return shared_->finished; });
  lock.unlock();
  if (finished) {
    shared_->thread.join();
  } else {
    // The thread holds its own reference to the shared state and cleans up
    // when the lookup it is stuck in returns.
    Tracer::debug("%s: left to close on its own", shared_->name().c_str());
    shared_->thread.detach();
  }
}

void BrokerConnection::retire(Clock::time_point deadline) {
  shared_->retired = true;
  stop(deadline);
}

void BrokerConnection::initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

void BrokerConnection::setExitHook(void (*closeAll)()) { exitHook = closeAll; }

void BrokerConnection::start() {
  if (shared_->wakeFd < 0 || shared_->thread.joinable()) return;
  auto shared = shared_;
  shared_->thread = std::thread([shared] { shared->run(); });
}

const std::string &BrokerConnection::host() const { return shared_->host(); }

std::string BrokerConnection::clientId() const { return shared_->currentClientId(); }

int BrokerConnection::port() const { return shared_->port(); }

std::string BrokerConnection::name() const { return shared_->name(); }

BrokerConnection::State BrokerConnection::state() const { return shared_->currentState(); }

bool BrokerConnection::waitUntilUp(Clock::time_point deadline, std::string &reason) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait_until(lock, deadline, [&] { return shared_->state != State::Connecting; });
  if (shared_->state == State::Up) return true;
  reason = shared_->state == State::Connecting ? "no answer from the broker in time" : shared_->error;
  return false;
}

std::string BrokerConnection::lastError() const { return shared_->currentError(); }

void BrokerConnection::setSubscriptions(const Subscriptions &topics) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->topics == topics) return;
  shared_->topics = topics;
  shared_->topicsChanged = true;
  shared_->wake();
}

bool BrokerConnection::publish(Message message) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  Shared &s = *shared_;
  if (s.stopping) return false;
  const size_t size = message.topic.size() + message.payload.size();
  auto full = [&] { return s.outbox->full(size); };
  // A broker that is up but slower than the poster holds the poster back
  // rather than lose what it posted; only a broker that is away (or stays
  // this slow for fullWait) makes the outbox give up its oldest messages.
  // A control message is sent from the network thread, which must never
  // wait for itself.
  if (!message.control && full() && s.state == State::Up && !s.fullWaitFailed) {
    if (!s.changed.wait_for(lock, s.options.fullWait, [&] { return s.stopping || s.state != State::Up || !full(); }))
      s.fullWaitFailed = true;
    if (s.stopping) return false;
  }
  const bool wasEmpty = s.outbox->empty();
  const size_t droppedNow = s.outbox->push(std::move(message));
  if (droppedNow > 0) {
    s.dropped += droppedNow;
    s.droppedEver += droppedNow;
    s.dropReason = "the outbox was full";
    if (!s.outboxFullReported)
      Tracer::warning(
          "%s: the outbox is full (%zu messages or %zu bytes); the oldest messages are "
          "dropped until the broker takes them again",
          s.name().c_str(), s.options.outboxMessages, s.options.outboxBytes);
    s.outboxFullReported = true;
  } else if (s.outbox->events() * 2 < s.options.outboxMessages) {
    s.outboxFullReported = false;
    s.fullWaitFailed = false;
  }
  // The network thread drains the whole outbox once woken: one wake for a
  // burst, not one per message.
  if (wasEmpty) s.wake();
  return true;
}

size_t BrokerConnection::unacknowledged() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->outbox->events() + shared_->inHand + shared_->inFlightCount;
}

bool BrokerConnection::waitForAcknowledgements(size_t most, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_until(
      lock, deadline, [&] { return shared_->outbox->events() + shared_->inHand + shared_->inFlightCount <= most; });
}

std::string BrokerConnection::lastDropReason() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->dropReason;
}

size_t BrokerConnection::droppedInAll() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->droppedEver;
}

bool BrokerConnection::carriesProperties() const { return shared_->usesMqtt5(); }

size_t BrokerConnection::takeDropped() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  size_t count = shared_->dropped;
  shared_->dropped = 0;
  return count;
}

}  // namespace velmora
