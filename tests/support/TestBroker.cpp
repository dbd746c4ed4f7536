// SPDX-License-Identifier: BSD-3-Clause
#include "TestBroker.h"
#include "Waits.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

bool bindable(const std::string &address, int port, int &chosen) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  socklen_t length = sizeof where;
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&where), length) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length) == 0;
  if (ok) chosen = ntohs(where.sin_port);
  close(fd);
  return ok;
}

bool accepts(const std::string &address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0;
  close(fd);
  return ok;
}

int run(const std::vector<std::string> &command) {
  ProgramRun result = runProgram(command[0], {command.begin() + 1, command.end()});
  return result.status;
}

}  // namespace

TestBroker::TestBroker(BrokerOptions options) : options_(std::move(options)) {
  if (options_.port == 0) options_.port = freePort({options_.address});
}

TestBroker::~TestBroker() { stop(); }

int TestBroker::freePort(const std::vector<std::string> &addresses) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = 0;
    if (!bindable(addresses[0], 0, port)) return 0;
    bool everywhere = true;
    for (size_t i = 1; i < addresses.size() && everywhere; ++i) {
      int same = 0;
      everywhere = bindable(addresses[i], port, same);
    }
    if (everywhere) return port;
  }
  return 0;
}

bool TestBroker::start() {
  if (pid_ > 0) return true;
  const passwd *user = getpwuid(getuid());
  std::string config = "listener " + std::to_string(options_.port) + " " + options_.address + "\n";
  // The broker runs as whoever runs the test, so it can read the files here.
  config += "user " + std::string(user != nullptr ? user->pw_name : "root") + "\n";
  if (!options_.passwordFile.empty()) {
    config += "allow_anonymous false\npassword_file " + options_.passwordFile + "\n";
  } else {
    config += "allow_anonymous true\n";
  }
  if (!options_.certFile.empty()) config += "certfile " + options_.certFile + "\nkeyfile " + options_.keyFile + "\n";
  if (options_.persistence) config += "persistence true\npersistence_location " + dir_.path() + "/\n";
  config += options_.extraConfig;
  writeFile(dir_.file("broker.conf"), config);

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int log = open(dir_.file("broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, 1);
    dup2(log, 2);
    execl(MOSQUITTO_BIN, MOSQUITTO_BIN, "-c", dir_.file("broker.conf").c_str(), nullptr);
    _exit(127);
  }
  // The broker logs as it opens its listeners and once it runs; it ends,
  // or logs an error, when it cannot.
  bool up = false, ended = false;
  auto settled = [&] {
    int status = 0;
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    up = !ended && accepts(options_.address, options_.port);
    return up || ended || log().find("Error") != std::string::npos;
  };
  waitForFile(dir_.file("broker.log"), settled, 5000);
  if (up) return true;
  if (ended) pid_ = -1;
  stop();
  return false;
}

void TestBroker::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a paused broker cannot act on SIGTERM
  kill(pid_, SIGTERM);
  int status = 0;
  if (waitForExit(pid_, 5000, status)) {
    pid_ = -1;
    return;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void TestBroker::crash() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool TestBroker::saveNow() {
  if (pid_ <= 0 || !options_.persistence) return false;
  const std::string store = dir_.file("mosquitto.db");
  struct stat before {};
  const bool existed = stat(store.c_str(), &before) == 0;
  kill(pid_, SIGUSR1);
  // The store is written to a new file and renamed over the old one: a new
  // inode is the sign it has been written.
  return waitForFile(
      store,
      [&] {
        struct stat now {};
        return stat(store.c_str(), &now) == 0 && (!existed || now.st_ino != before.st_ino);
      },
      20000);
}

void TestBroker::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TestBroker::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string TestBroker::log() const { return readFile(dir_.file("broker.log")); }

TwoHosts::TwoHosts(bool persistence) {
  // Another test may take the port between choosing and binding it.
  for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
    port = TestBroker::freePort({"127.0.0.1", "127.0.0.2"});
    BrokerOptions options;
    options.port = port;
    options.persistence = persistence;
    options.address = "127.0.0.1";
    a = std::make_unique<TestBroker>(options);
    options.address = "127.0.0.2";
    b = std::make_unique<TestBroker>(options);
    if (!a->start() || !b->start()) {
      a.reset();
      b.reset();
    }
  }
}

namespace {

struct Reader {
  std::mutex mutex;
  std::condition_variable changed;
  std::string marker;
  std::string filter;
  bool connected = false, failed = false, done = false;
  std::map<std::string, std::string> messages;
};

}  // namespace

std::map<std::string, std::string> retainedMessages(const std::string &address, int port, const std::string &filter) {
  mosquitto_lib_init();
  Reader reader;
  reader.filter = filter;
  reader.marker = "velmora-test/marker/" + std::to_string(std::random_device{}());
  mosquitto *client = mosquitto_new(nullptr, true, &reader);
  mosquitto_connect_callback_set(client, [](mosquitto *m, void *self, int rc) {
    auto *r = static_cast<Reader *>(self);
    if (rc == 0) {
      mosquitto_subscribe(m, nullptr, r->filter.c_str(), 1);
      mosquitto_subscribe(m, nullptr, r->marker.c_str(), 1);
      // Queued behind the retained messages the subscription brings.
      mosquitto_publish(m, nullptr, r->marker.c_str(), 0, nullptr, 1, false);
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    (rc == 0 ? r->connected : r->failed) = true;
    r->changed.notify_all();
  });
  mosquitto_message_callback_set(client, [](mosquitto *, void *self, const mosquitto_message *m) {
    auto *r = static_cast<Reader *>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->marker == m->topic) {
      r->done = true;
    } else if (m->retain) {
      r->messages[m->topic] = std::string(static_cast<const char *>(m->payload), m->payloadlen);
    }
    r->changed.notify_all();
  });
  std::map<std::string, std::string> result;
  if (mosquitto_connect(client, address.c_str(), port, 10) == MOSQ_ERR_SUCCESS &&
      mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS) {
    std::unique_lock<std::mutex> lock(reader.mutex);
    if (reader.changed.wait_for(lock, std::chrono::seconds(5), [&] { return reader.done || reader.failed; }) &&
        reader.done) {
      result = reader.messages;
    } else {
      result[""] = "cannot read the broker";
    }
    lock.unlock();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
  } else {
    result[""] = "cannot connect to the broker";
  }
  mosquitto_destroy(client);
  return result;
}

bool makePasswordFile(const std::string &path, const std::string &user, const std::string &password) {
  return run({MOSQUITTO_PASSWD_BIN, "-b", "-c", path, user, password}) == 0;
}

bool addPasswordUser(const std::string &path, const std::string &user, const std::string &password) {
  return run({MOSQUITTO_PASSWD_BIN, "-b", path, user, password}) == 0;
}

namespace {

struct Publisher {
  std::mutex mutex;
  std::condition_variable changed;
  size_t acknowledged = 0;
};

}  // namespace

namespace {

// Publishes (topic, payload[, stamp]) at QoS 1 and waits for every
// acknowledgement; in MQTT 5 with the stamp as a user property when
// `stamped`.
bool publishAll(const std::string &address, int port, const std::vector<std::vector<std::string>> &messages,
                bool retain, bool stamped, const std::string &user, const std::string &password,
                const std::string &clientId) {
  mosquitto_lib_init();
  Publisher publisher;
  mosquitto *client = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, &publisher);
  if (stamped) mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (!user.empty()) mosquitto_username_pw_set(client, user.c_str(), password.c_str());
  // The library looks each acknowledgement up in its list of messages in
  // flight: a bounded window keeps a long run of messages from costing the
  // square of its length.
  mosquitto_max_inflight_messages_set(client, 100);
  mosquitto_publish_v5_callback_set(client, [](mosquitto *, void *self, int, int, const mosquitto_property *) {
    auto *p = static_cast<Publisher *>(self);
    std::lock_guard<std::mutex> lock(p->mutex);
    ++p->acknowledged;
    p->changed.notify_all();
  });
  bool ok = mosquitto_connect(client, address.c_str(), port, 10) == MOSQ_ERR_SUCCESS &&
            mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS;
  for (size_t i = 0; ok && i < messages.size(); ++i) {
    const std::vector<std::string> &m = messages[i];
    mosquitto_property *properties = nullptr;
    if (stamped && m.size() > 2)
      mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "velmora-seq", m[2].c_str());
    ok = mosquitto_publish_v5(client, nullptr, m[0].c_str(), static_cast<int>(m[1].size()), m[1].data(), 1, retain,
                              properties) == MOSQ_ERR_SUCCESS;
    mosquitto_property_free_all(&properties);
  }
  if (ok) {
    std::unique_lock<std::mutex> lock(publisher.mutex);
    ok = publisher.changed.wait_for(lock, std::chrono::seconds(120),
                                    [&] { return publisher.acknowledged >= messages.size(); });
  }
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  return ok;
}

}  // namespace

bool publishMessages(const std::string &address, int port,
                     const std::vector<std::pair<std::string, std::string>> &messages, bool retain,
                     const std::string &user, const std::string &password, const std::string &clientId) {
  std::vector<std::vector<std::string>> all;
  all.reserve(messages.size());
  for (const auto &m : messages) all.push_back({m.first, m.second});
  return publishAll(address, port, all, retain, false, user, password, clientId);
}

bool publishStamped(const std::string &address, int port, const std::vector<std::vector<std::string>> &messages,
                    const std::string &user, const std::string &password, const std::string &clientId) {
  return publishAll(address, port, messages, false, true, user, password, clientId);
}

std::string shippedBrokerConfiguration(const std::string &confFile, const std::string &pluginFile,
                                       const std::string &passwordFile, const std::string &aclFile) {
  std::ifstream in(confFile);
  std::ostringstream out;
  std::string line;
  auto replace = [&line](const std::string &from, const std::string &to) {
    const size_t at = line.find(from);
    if (at != std::string::npos) line.replace(at, from.size(), to);
  };
  while (std::getline(in, line)) {
    if (line.rfind("listener", 0) == 0) continue;
    replace("/etc/mosquitto/passwd", passwordFile);
    replace("/etc/mosquitto/velmora.acl", aclFile);
    replace("/usr/lib/velmora/velmora_id_owner.so", pluginFile);
    out << line << "\n";
  }
  return out.str();
}

bool makeCertificates(const std::string &dir, const std::string &commonName) {
  writeFile(dir + "/server.ext", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n");
  return run({OPENSSL_BIN, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj", "/CN=" + commonName}) == 0 &&
         run({OPENSSL_BIN, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"}) == 0 &&
         run({OPENSSL_BIN, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile",
              dir + "/server.ext"}) == 0;
}
