// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/BrokerConnection.h>

#include <velmora/RemoteTopics.h>
#include <velmora/Tracer.h>

#include <mosquitto.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = BrokerConnection::Clock;
using State = BrokerConnection::State;

constexpr int keepAliveSeconds = 10;
constexpr auto firstRetryDelay = std::chrono::milliseconds(200);
constexpr auto longestRetryDelay = std::chrono::milliseconds(2000);
// How long one pass of the network loop may wait for traffic; it bounds how
// late the thread notices that it should stop.
constexpr int loopWaitMs = 100;
constexpr auto stopWait = std::chrono::milliseconds(500);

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
      login.problem = std::string("cannot read the password file named by VELMORA_MQTT_PASSWORD_FILE (") +
                      file + ")";
      return login;
    }
    // A file written on another system may end its line with CR LF.
    if (!login.password.empty() && login.password.back() == '\r') login.password.pop_back();
    login.hasPassword = true;
  } else if (const char *password = std::getenv("VELMORA_MQTT_PASSWORD")) {
    login.password = password;
    login.hasPassword = true;
  }
  if (login.hasPassword && login.username.empty())
    login.problem = "a password is set but VELMORA_MQTT_USERNAME is not";
  if (const char *ca = std::getenv("VELMORA_MQTT_CAFILE")) login.caFile = ca;
  return login;
}

}  // namespace

struct BrokerConnection::Shared {
  std::string host;
  int port = 0;
  Handlers handlers;
  mosquitto *client = nullptr;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool finished = false;
  State state = State::Connecting;
  std::string error;
  std::set<std::string> topics;
  size_t unacknowledged = 0;
  bool outageReported = false;
  std::thread thread;

  // The client goes with the last reference, so a caller may still use it
  // while the network thread winds down.
  ~Shared() {
    if (client != nullptr) mosquitto_destroy(client);
  }

  // Callbacks from the library, all on the network thread.
  static void onConnect(mosquitto *, void *self, int rc) {
    static_cast<Shared *>(self)->connected(rc);
  }
  static void onDisconnect(mosquitto *, void *self, int rc) {
    static_cast<Shared *>(self)->lost(rc == 0 ? "disconnected" : "connection lost");
  }
  static void onPublish(mosquitto *, void *self, int) {
    auto *shared = static_cast<Shared *>(self);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->unacknowledged > 0) --shared->unacknowledged;
    shared->changed.notify_all();
  }
  static void onMessage(mosquitto *, void *self, const mosquitto_message *message) {
    auto *shared = static_cast<Shared *>(self);
    if (shared->isStopping() || !shared->handlers.message || message->topic == nullptr) return;
    std::string payload;
    if (message->payload != nullptr && message->payloadlen > 0)
      payload.assign(static_cast<const char *>(message->payload), message->payloadlen);
    shared->handlers.message(message->topic, payload);
  }

  bool isStopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  void connected(int rc) {
    if (rc != 0) {
      // The broker answered and refused: the loop ends this connection next.
      fail(mosquitto_connack_string(rc));
      return;
    }
    std::set<std::string> again;
    {
      std::lock_guard<std::mutex> lock(mutex);
      state = State::Up;
      error.clear();
      again = topics;
      changed.notify_all();
      if (outageReported)
        Tracer::warning("broker \"%s\" port %d: connected again",
                      RemoteTopics::shownName(host).c_str(), port);
      outageReported = false;
    }
    for (const std::string &topic : again) mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
    Tracer::debug("broker \"%s\" port %d: connected", RemoteTopics::shownName(host).c_str(), port);
    if (!handlers.connected || isStopping()) return;
    for (const auto &message : handlers.connected()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++unacknowledged;
      }
      int savedErrno;
      sendCounted(message.first, message.second, false, savedErrno);
    }
  }

  // Publishes one message the caller has already counted in `unacknowledged`
  // (its acknowledgement may come back on the network thread before
  // mosquitto_publish returns), and takes it off the count again when the
  // library refuses it. Returns the library's code, and its errno.
  int sendCounted(const std::string &topic, const std::string &payload, bool retain,
                  int &savedErrno) {
    int rc = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, retain);
    savedErrno = errno;
    if (rc == MOSQ_ERR_SUCCESS) return rc;
    std::lock_guard<std::mutex> lock(mutex);
    if (unacknowledged > 0) --unacknowledged;
    changed.notify_all();
    return rc;
  }

  void fail(const std::string &reason) {
    std::lock_guard<std::mutex> lock(mutex);
    state = State::Down;
    error = reason;
    changed.notify_all();
  }

  // A refusal already gave the better reason; a loss after it adds nothing.
  void lost(const std::string &reason) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == State::Up || error.empty()) error = reason;
    state = State::Down;
    changed.notify_all();
  }

  void reportOutage() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handlers.reportOutages || outageReported || stopping) return;
    outageReported = true;
    Tracer::warning("broker \"%s\" port %d: %s; trying again",
                    RemoteTopics::shownName(host).c_str(), port, error.c_str());
  }

  // Sleeps, but wakes at once when asked to stop.
  void pause(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, delay, [&] { return stopping; });
  }

  bool applyLogin(std::string &reason) {
    Login login = readLogin();
    if (!login.problem.empty()) {
      reason = login.problem;
      return false;
    }
    if (!login.username.empty() &&
        mosquitto_username_pw_set(client, login.username.c_str(),
                                  login.hasPassword ? login.password.c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS) {
      reason = "the user name or password cannot be used";
      return false;
    }
    if (!login.caFile.empty() &&
        mosquitto_tls_set(client, login.caFile.c_str(), nullptr, nullptr, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS) {
      reason = "cannot use the CA file named by VELMORA_MQTT_CAFILE (" + login.caFile + ")";
      return false;
    }
    return true;
  }

  void run() {
    // A broker that goes away mid-write must not end the program by SIGPIPE;
    // the write fails and the loop reports the loss instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    auto delay = firstRetryDelay;
    std::string reason;
    if (!applyLogin(reason)) {
      fail(reason);
      reportOutage();
    } else {
      while (!isStopping()) {
        int rc = mosquitto_connect(client, host.c_str(), port, keepAliveSeconds);
        int savedErrno = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
          registerExitHookOnce();
          while (!isStopping()) {
            rc = mosquitto_loop(client, loopWaitMs, 1);
            savedErrno = errno;
            if (rc != MOSQ_ERR_SUCCESS) break;
            std::lock_guard<std::mutex> lock(mutex);
            if (state == State::Up) delay = firstRetryDelay;
          }
          if (isStopping()) break;
        }
        lost(describe(rc, savedErrno));
        reportOutage();
        pause(delay);
        delay = std::min(delay * 2, longestRetryDelay);
      }
    }
    mosquitto_disconnect(client);
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

BrokerConnection::BrokerConnection(const std::string &host, int port, Handlers handlers)
    : shared_(std::make_shared<Shared>()) {
  initLibrary();
  shared_->host = host;
  shared_->port = port;
  shared_->handlers = std::move(handlers);
  shared_->client = mosquitto_new(nullptr, true, shared_.get());
  if (shared_->client == nullptr) {
    shared_->fail("cannot create an MQTT client");
    return;
  }
  mosquitto_threaded_set(shared_->client, true);
  mosquitto_int_option(shared_->client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(shared_->client, &Shared::onConnect);
  mosquitto_disconnect_callback_set(shared_->client, &Shared::onDisconnect);
  mosquitto_publish_callback_set(shared_->client, &Shared::onPublish);
  mosquitto_message_callback_set(shared_->client, &Shared::onMessage);
}

BrokerConnection::BrokerConnection(const std::string &host, int port)
    : BrokerConnection(host, port, Handlers()) {}

BrokerConnection::~BrokerConnection() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (!shared_->thread.joinable()) return;
  shared_->stopping = true;
  shared_->changed.notify_all();
  lock.unlock();
  // Ends a connection that is up at once instead of at the loop's next pass.
  mosquitto_disconnect(shared_->client);
  lock.lock();
  bool finished = shared_->changed.wait_for(lock, stopWait, [&] { return shared_->finished; });
  lock.unlock();
  if (finished) {
    shared_->thread.join();
  } else {
    // The thread holds its own reference to the shared state and cleans up
    // when the lookup or connect it is stuck in returns.
    Tracer::debug("broker \"%s\" port %d: left to close on its own",
                  RemoteTopics::shownName(shared_->host).c_str(), shared_->port);
    shared_->thread.detach();
  }
}

void BrokerConnection::initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

void BrokerConnection::setExitHook(void (*closeAll)()) { exitHook = closeAll; }

void BrokerConnection::start() {
  if (shared_->client == nullptr || shared_->thread.joinable()) return;
  auto shared = shared_;
  shared_->thread = std::thread([shared] { shared->run(); });
}

const std::string &BrokerConnection::host() const { return shared_->host; }

int BrokerConnection::port() const { return shared_->port; }

BrokerConnection::State BrokerConnection::state() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->state;
}

bool BrokerConnection::waitUntilUp(Clock::time_point deadline, std::string &reason) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait_until(lock, deadline,
                              [&] { return shared_->state != State::Connecting; });
  if (shared_->state == State::Up) return true;
  reason = shared_->state == State::Connecting ? "no answer from the broker in time"
                                               : shared_->error;
  return false;
}

std::string BrokerConnection::lastError() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->error;
}

void BrokerConnection::setSubscriptions(const std::set<std::string> &topics) {
  std::vector<std::string> added, removed;
  bool up;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (const std::string &topic : topics)
      if (shared_->topics.count(topic) == 0) added.push_back(topic);
    for (const std::string &topic : shared_->topics)
      if (topics.count(topic) == 0) removed.push_back(topic);
    shared_->topics = topics;
    up = shared_->state == State::Up;
  }
  // While the connection is down, the next connect subscribes to them all.
  if (!up || shared_->client == nullptr) return;
  for (const std::string &topic : removed) mosquitto_unsubscribe(shared_->client, nullptr, topic.c_str());
  for (const std::string &topic : added) mosquitto_subscribe(shared_->client, nullptr, topic.c_str(), 1);
}

bool BrokerConnection::publish(const std::string &topic, const std::string &payload, bool retain,
                               std::string &reason) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->state != State::Up) {
      reason = shared_->error.empty() ? "not connected" : shared_->error;
      return false;
    }
    // Counted before the library sees it, see sendCounted().
    ++shared_->unacknowledged;
  }
  int savedErrno;
  int rc = shared_->sendCounted(topic, payload, retain, savedErrno);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  reason = describe(rc, savedErrno);
  return false;
}

size_t BrokerConnection::unacknowledged() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->unacknowledged;
}

bool BrokerConnection::waitForAcknowledgements(size_t most, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_until(lock, deadline,
                                     [&] { return shared_->unacknowledged <= most; });
}
