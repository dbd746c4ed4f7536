// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "RunProgram.h"
#include "TestFiles.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A private MQTT broker for one test: a mosquitto process started from a
// configuration generated in a directory of its own, listening on one
// loopback address. 127.0.0.1 and 127.0.0.2 stand for two hosts; both
// listen on the same port, as the brokers of real hosts would.
struct BrokerOptions {
  std::string address = "127.0.0.1";
  int port = 0;              // 0: a free port
  std::string passwordFile;  // when set, only its users get in
  std::string certFile;      // with keyFile: the listener speaks TLS
  std::string keyFile;
  bool persistence = false;  // retained messages survive a restart
  std::string extraConfig;   // further lines of mosquitto's configuration
};

class TestBroker {
public:
  explicit TestBroker(BrokerOptions options);
  ~TestBroker();
  TestBroker(const TestBroker &) = delete;
  TestBroker &operator=(const TestBroker &) = delete;

  // Starts the broker and waits until it listens; false when it did not.
  bool start();
  void stop();
  bool running() const { return pid_ > 0; }
  // Stalls the broker as a hung machine would (SIGSTOP), and lets it go on.
  void pause();
  void resume();
  // Ends the broker as a crash would (SIGKILL): nothing is saved on the way.
  void crash();
  // Has the broker write its store now (SIGUSR1), as it does every
  // autosave_interval; true once the store file is there.
  bool saveNow();

  const std::string &address() const { return options_.address; }
  int port() const { return options_.port; }
  std::string log() const;

  // A port free on every one of `addresses`, or 0.
  static int freePort(const std::vector<std::string> &addresses);

private:
  BrokerOptions options_;
  TempDir dir_;
  int pid_ = -1;
};

// Brokers for the two "hosts" 127.0.0.1 (A) and 127.0.0.2 (B) on one port.
struct TwoHosts {
  explicit TwoHosts(bool persistence = false);
  bool ok() const { return a && b && a->running() && b->running(); }
  int port = 0;
  std::unique_ptr<TestBroker> a, b;
};

// The retained messages under `filter` on a broker, topic to payload, read
// with an ordinary MQTT client; empty with an error entry "" when the broker
// cannot be read.
std::map<std::string, std::string> retainedMessages(const std::string &address, int port, const std::string &filter);

// The shipped broker configuration at `confFile` for a test broker: its
// listener left out (the test broker opens its own) and its installed
// paths pointed at this build's plugin and this test's files.
std::string shippedBrokerConfiguration(const std::string &confFile, const std::string &pluginFile,
                                       const std::string &passwordFile, const std::string &aclFile);

// A password file in mosquitto's format holding one user.
bool makePasswordFile(const std::string &path, const std::string &user, const std::string &password);
// Adds a user to such a file.
bool addPasswordUser(const std::string &path, const std::string &user, const std::string &password);

// Publishes the messages (topic, payload) at QoS 1, retained or not, with an
// ordinary MQTT client under an optional login and client id (else one the
// library makes up); true once the broker has acknowledged them all.
bool publishMessages(const std::string &address, int port,
                     const std::vector<std::pair<std::string, std::string>> &messages, bool retain,
                     const std::string &user = "", const std::string &password = "", const std::string &clientId = "");

// The same, in MQTT 5, each message (not retained) carrying the user
// property "velmora-seq" with the value given beside it (topic, payload,
// stamp), as a poster of remote events sends them.
bool publishStamped(const std::string &address, int port, const std::vector<std::vector<std::string>> &messages,
                    const std::string &user, const std::string &password, const std::string &clientId);

// A certificate authority and a server certificate for 127.0.0.1 and
// 127.0.0.2 signed by it, written into `dir` as ca.crt, server.crt and
// server.key.
bool makeCertificates(const std::string &dir, const std::string &commonName);
