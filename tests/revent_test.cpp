// SPDX-License-Identifier: BSD-3-Clause
#include "ChildProcess.h"
#include <velmora/RemoteTopics.h>
#include "RunProgram.h"
#include "TestBroker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string hostA = "127.0.0.1";
const std::string hostB = "127.0.0.2";

std::vector<std::string> on(const std::string &host, int port, std::vector<std::string> args) {
  args.insert(args.end(), {"--revent-host", host, "--revent-port", std::to_string(port)});
  return args;
}

ProgramRun linkrelay(const std::string &host, int port, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}) {
  RunOptions options;
  options.env = env;
  return runProgram(LINKRELAY_BIN, on(host, port, args), options);
}

std::unique_ptr<ChildProcess> eventcat(const std::string &mode, const std::string &host, int port,
                                       const std::string &eventType,
                                       const std::vector<std::string> &env = {}) {
  return std::make_unique<ChildProcess>(EVENTCAT_BIN, on(host, port, {mode, eventType}), env);
}

// Posts numbered probes until the listener prints one: then the link, the
// subscriptions and both connections are in place.
bool waitForFlow(ChildProcess &poster, ChildProcess &listener, int timeoutMs = 10000) {
  for (int probe = 0; probe * 100 < timeoutMs; ++probe) {
    poster.writeLine("probe " + std::to_string(probe));
    std::string line;
    while (listener.readLine(line, 100))
      if (line.rfind("probe ", 0) == 0) return true;
  }
  return false;
}

// What the listener prints within `ms`, probes left over from waitForFlow
// aside.
std::vector<std::string> linesWithin(ChildProcess &listener, int ms) {
  std::vector<std::string> lines;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !listener.readLine(line, static_cast<int>(left))) break;
    if (line.rfind("probe ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(RemoteTopics, EveryNameIsOneLevelAndComesBackUnchanged) {
  struct Case {
    std::string text;
    std::string level;
  };
  const std::vector<Case> cases = {
      {"typeB", "typeB"},
      {"a/b", "a%2Fb"},
      {"#", "%23"},
      {"+", "%2B"},
      {"%41", "%2541"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf%C3%A9%20%E2%9C%93"},
      {"", ""},
      {"-._~", "-._~"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(RemoteTopics::encodeLevel(c.text), c.level);
    std::string back;
    ASSERT_TRUE(RemoteTopics::decodeLevel(c.level, back));
    EXPECT_EQ(back, c.text);
  }
  // Only what the encoder writes is read back: one spelling per name.
  for (const std::string bad : {"a/b", "%", "%2", "%zz", "%2f", "%41", "+", "#", " "}) {
    std::string text;
    EXPECT_FALSE(RemoteTopics::decodeLevel(bad, text)) << bad;
  }
  EXPECT_EQ(RemoteTopics::eventTopic("host/A", "#"), "velmora/v1/event/host%2FA/%23");
  EXPECT_EQ(RemoteTopics::linkTopic("A", "a/b", "B+"), "velmora/v1/link/A/a%2Fb/B%2B");
  std::string eventType, source;
  ASSERT_TRUE(RemoteTopics::parseLinkTopic("velmora/v1/link/A/a%2Fb/B%2B", "A", eventType, source));
  EXPECT_EQ(eventType, "a/b");
  EXPECT_EQ(source, "B+");
  EXPECT_FALSE(RemoteTopics::parseLinkTopic("velmora/v1/link/A/a/b/B", "A", eventType, source));
  EXPECT_FALSE(RemoteTopics::parseLinkTopic("velmora/v1/link/AB/t/B", "A", eventType, source));
}

TEST(RemoteEvents, ImportLinkBringsThatTypeFromThatHostOnly) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  ASSERT_EQ(linkrelay(hostA, hosts.port, {"import", hostB, "T", "yes"}).status, 0);

  auto listenT = eventcat("listen", hostA, hosts.port, "T");
  auto listenU = eventcat("listen", hostA, hosts.port, "U");
  auto postT = eventcat("post", hostB, hosts.port, "T");
  auto postU = eventcat("post", hostB, hosts.port, "U");
  auto postTHere = eventcat("post", hostA, hosts.port, "T");
  ASSERT_TRUE(waitForFlow(*postT, *listenT));

  postT->writeLine("t1");
  postU->writeLine("u1");
  postTHere->writeLine("from A itself");
  postT->writeLine("t2 with  spaces ");
  EXPECT_EQ(linesWithin(*listenT, 1000), (Lines{"t1", "t2 with  spaces "}));
  EXPECT_EQ(linesWithin(*listenU, 10), Lines{});

  for (auto *poster : {postT.get(), postU.get(), postTHere.get()}) {
    poster->closeInput();
    EXPECT_EQ(poster->finish(0), 0) << poster->errorOutput();
  }
  EXPECT_EQ(listenT->finish(SIGTERM), 0);
  EXPECT_EQ(listenU->finish(SIGINT), 0);
  EXPECT_EQ(listenT->errorOutput(), "");
}

TEST(RemoteEvents, LinksSetFromEitherSideAndRemovedByNo) {
  struct Case {
    const char *command;
    std::string runsOn;  // import: the importer; export: the exporter
    std::string names;
  };
  const std::vector<Case> cases = {{"import", hostA, hostB}, {"export", hostB, hostA}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    TwoHosts hosts;
    ASSERT_TRUE(hosts.ok());
    auto listener = eventcat("listen", hostA, hosts.port, "T");
    auto poster = eventcat("post", hostB, hosts.port, "T");
    ProgramRun added = linkrelay(c.runsOn, hosts.port, {c.command, c.names, "T", "yes"});
    ASSERT_EQ(added.status, 0) << added.err;
    // The running listener follows the new link without a restart.
    ASSERT_TRUE(waitForFlow(*poster, *listener));
    poster->writeLine("linked");
    EXPECT_EQ(linesWithin(*listener, 1000), Lines{"linked"});

    ProgramRun removed = linkrelay(c.runsOn, hosts.port, {c.command, c.names, "T", "no"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    linesWithin(*listener, 10);
    poster->writeLine("after removal");
    EXPECT_EQ(linesWithin(*listener, 1000), Lines{});
    EXPECT_EQ(retainedMessages(hostA, hosts.port, "velmora/#"), (std::map<std::string, std::string>{}));
  }
}

TEST(RemoteEvents, HostsImportingFromEachOtherSeeEachEventOnce) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  ASSERT_EQ(linkrelay(hostA, hosts.port, {"import", hostB, "T", "yes"}).status, 0);
  ASSERT_EQ(linkrelay(hostB, hosts.port, {"import", hostA, "T", "yes"}).status, 0);
  auto listenA = eventcat("listen", hostA, hosts.port, "T");
  auto listenB = eventcat("listen", hostB, hosts.port, "T");
  auto postA = eventcat("post", hostA, hosts.port, "T");
  auto postB = eventcat("post", hostB, hosts.port, "T");
  ASSERT_TRUE(waitForFlow(*postB, *listenA));
  ASSERT_TRUE(waitForFlow(*postA, *listenB));

  postA->writeLine("from A");
  postB->writeLine("from B");
  // Long enough for an event sent on, or sent back, to arrive as well.
  EXPECT_EQ(linesWithin(*listenA, 1500), Lines{"from B"});
  EXPECT_EQ(linesWithin(*listenB, 10), Lines{"from A"});
}

TEST(RemoteEvents, HostileEventTypesStayOneType) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  // What a standard client sees on B's broker: each type in one level.
  ChildProcess watcher(MOSQUITTO_SUB_BIN, {"-h", hostB, "-p", std::to_string(hosts.port), "-v",
                                           "-t", "velmora/v1/event/#"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::vector<std::string> hostile = {"a/b", "#", "+", "caf\xc3\xa9"};
  for (const std::string &type : hostile)
    ASSERT_EQ(linkrelay(hostA, hosts.port, {"import", hostB, type, "yes"}).status, 0) << type;
  std::vector<std::unique_ptr<ChildProcess>> listeners, posters;
  for (const std::string &type : hostile) {
    listeners.push_back(eventcat("listen", hostA, hosts.port, type));
    posters.push_back(eventcat("post", hostB, hosts.port, type));
  }
  auto postA = eventcat("post", hostB, hosts.port, "a");
  for (size_t i = 0; i < hostile.size(); ++i) ASSERT_TRUE(waitForFlow(*posters[i], *listeners[i]));

  postA->writeLine("plain a");
  for (size_t i = 0; i < hostile.size(); ++i) posters[i]->writeLine("event of " + hostile[i]);
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    EXPECT_EQ(linesWithin(*listeners[i], i == 0 ? 1000 : 10), Lines{"event of " + hostile[i]});
  }
  const std::vector<std::string> topics = {
      "velmora/v1/event/127.0.0.2/a plain a", "velmora/v1/event/127.0.0.2/a%2Fb event of a/b",
      "velmora/v1/event/127.0.0.2/%23 event of #", "velmora/v1/event/127.0.0.2/%2B event of +",
      "velmora/v1/event/127.0.0.2/caf%C3%A9 event of caf\xc3\xa9"};
  std::vector<std::string> seen;
  for (const std::string &line : linesWithin(watcher, 500)) seen.push_back(line);
  for (const std::string &topic : topics)
    EXPECT_NE(std::find(seen.begin(), seen.end(), topic), seen.end()) << topic;

  // Too long to be one level with room to spare: refused, never shortened.
  const std::string longest(1024, 'x');
  const std::string tooLong(1025, 'x');
  EXPECT_EQ(linkrelay(hostA, hosts.port, {"import", hostB, longest, "yes"}).status, 0);
  ProgramRun refused = linkrelay(hostA, hosts.port, {"import", hostB, tooLong, "yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("longer than 1024 bytes"), std::string::npos) << refused.err;
  auto postLong = eventcat("post", hostB, hosts.port, tooLong);
  postLong->writeLine("x");
  postLong->closeInput();
  EXPECT_EQ(postLong->finish(0), 1);
  EXPECT_NE(postLong->errorOutput().find("longer than 1024 bytes"), std::string::npos);
}

// A TCP listener that accepts and never answers: a broker that hangs.
class SilentListener {
public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(RemoteEvents, BrokerAwayFailsWithinTheBound) {
  SilentListener silent;
  const int closed = TestBroker::freePort({hostA});
  struct Case {
    std::string name;
    std::string host;
    int port;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nobody listens", hostA, closed, "refused"},
      {"no answer", hostA, silent.port(), "no answer"},
      {"name unknown", "no-such-host.invalid", closed, "ookup"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = "\"" + c.host + "\" port " + std::to_string(c.port);
    for (const char *command : {"import", "export"}) {
      auto start = std::chrono::steady_clock::now();
      ProgramRun run = linkrelay(c.host, c.port, {command, c.host, "T", "yes"});
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(run.status, 1) << command;
      EXPECT_LT(took, std::chrono::milliseconds(3500)) << command;
      EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    auto poster = eventcat("post", c.host, c.port, "T");
    poster->writeLine("lost");
    poster->closeInput();
    EXPECT_EQ(poster->finish(0), 1);
    EXPECT_NE(poster->errorOutput().find(where), std::string::npos) << poster->errorOutput();
  }
}

TEST(RemoteEvents, ApplicationsReconnectAfterBrokerRestartsAndLinksStay) {
  TwoHosts hosts(true);
  ASSERT_TRUE(hosts.ok());
  ASSERT_EQ(linkrelay(hostA, hosts.port, {"import", hostB, "T", "yes"}).status, 0);
  auto listener = eventcat("listen", hostA, hosts.port, "T");
  auto poster = eventcat("post", hostB, hosts.port, "T");
  ASSERT_TRUE(waitForFlow(*poster, *listener));

  // A's broker holds the link, B's the events: each goes away in turn.
  for (TestBroker *broker : {hosts.a.get(), hosts.b.get()}) {
    SCOPED_TRACE(broker->address());
    broker->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(broker->start()) << broker->log();
    ASSERT_TRUE(waitForFlow(*poster, *listener));
    poster->writeLine("after restart");
    EXPECT_EQ(linesWithin(*listener, 1000), Lines{"after restart"});
  }
  EXPECT_EQ(listener->finish(SIGTERM), 0);
}

// A linkrelay run under some environment, and the exit status it must end with.
struct EnvCase {
  std::string name;
  std::vector<std::string> env;
  int status;
};

TEST(RemoteEvents, PasswordFileBrokerWantsItsUser) {
  TempDir dir;
  const std::string secret = "s3cret-Passw0rd";
  ASSERT_TRUE(makePasswordFile(dir.file("passwords"), "velmora", secret));
  writeFile(dir.file("password"), secret + "\n");
  BrokerOptions options;
  options.passwordFile = dir.file("passwords");
  TestBroker broker(options);
  ASSERT_TRUE(broker.start()) << broker.log();

  const std::vector<EnvCase> cases = {
      {"no credentials", {}, 1},
      {"wrong password", {"VELMORA_MQTT_USERNAME=velmora", "VELMORA_MQTT_PASSWORD=guess"}, 1},
      {"password", {"VELMORA_MQTT_USERNAME=velmora", "VELMORA_MQTT_PASSWORD=" + secret}, 0},
      {"password file", {"VELMORA_MQTT_USERNAME=velmora", "VELMORA_MQTT_PASSWORD_FILE=" + dir.file("password")}, 0},
  };
  for (const EnvCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("VELMORA_TRACE=3");  // even the chattiest level never shows it
    ProgramRun run = linkrelay(hostA, broker.port(), {"import", hostB, "T", "yes"}, env);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find("not authorised"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find(secret), std::string::npos);
  }
}

TEST(RemoteEvents, TlsListenerWithTheTestsOwnAuthority) {
  TempDir dir, other;
  ASSERT_TRUE(makeCertificates(dir.path(), "velmora test authority"));
  ASSERT_TRUE(makeCertificates(other.path(), "another authority"));
  BrokerOptions options;
  options.certFile = dir.file("server.crt");
  options.keyFile = dir.file("server.key");
  options.port = TestBroker::freePort({hostA, hostB});
  TestBroker broker(options);
  ASSERT_TRUE(broker.start()) << broker.log();
  options.address = hostB;
  TestBroker brokerB(options);
  ASSERT_TRUE(brokerB.start()) << brokerB.log();

  const std::vector<EnvCase> cases = {
      {"the broker's authority", {"VELMORA_MQTT_CAFILE=" + dir.file("ca.crt")}, 0},
      {"plain connection", {}, 1},
      {"another authority", {"VELMORA_MQTT_CAFILE=" + other.file("ca.crt")}, 1},
      {"no such CA file", {"VELMORA_MQTT_CAFILE=" + dir.file("missing.crt")}, 1},
  };
  for (const EnvCase &c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = linkrelay(hostA, broker.port(), {"import", hostB, "T", "yes"}, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
  }

  // Events cross between the two TLS brokers, and both programs end cleanly.
  const std::vector<std::string> env = {"VELMORA_MQTT_CAFILE=" + dir.file("ca.crt")};
  auto listener = eventcat("listen", hostA, broker.port(), "T", env);
  auto poster = eventcat("post", hostB, broker.port(), "T", env);
  ASSERT_TRUE(waitForFlow(*poster, *listener));
  poster->closeInput();
  EXPECT_EQ(poster->finish(0), 0) << poster->errorOutput();
  EXPECT_EQ(listener->finish(SIGTERM), 0) << listener->errorOutput();
}

}  // namespace
