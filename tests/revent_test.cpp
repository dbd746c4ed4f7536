// SPDX-License-Identifier: BSD-3-Clause
#include "ChildProcess.h"
#include "EventLines.h"
#include "RemoteTopics.h"
#include "RunProgram.h"
#include "TestFiles.h"
#include "TestBroker.h"
#include "BrokerConnection.h"
#include <velmora/CommandArgs.h>
#include <velmora/REventClient.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The framework's names these tests use.
using velmora::BrokerConnection;
using velmora::CommandArgs;
using velmora::REventClient;
namespace RemoteTopics = velmora::RemoteTopics;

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

// A listener's lines are read as their payloads, unless a test wants the
// whole line.
std::unique_ptr<ChildProcess> payloadsOf(std::unique_ptr<ChildProcess> process, const std::string &mode) {
  if (mode == "listen") process->filterLines(payloadOfEventLine);
  return process;
}

std::unique_ptr<ChildProcess> eventcat(const std::string &mode, const std::string &host, int port,
                                       const std::string &eventType, const std::vector<std::string> &env = {}) {
  return payloadsOf(std::make_unique<ChildProcess>(EVENTCAT_BIN, on(host, port, {mode, eventType}), env), mode);
}

// Posts numbered probes until the listener prints one: then the link, the
// subscriptions and both connections are in place. What else the listener
// printed meanwhile goes to `others`.
bool waitForFlow(ChildProcess &poster, ChildProcess &listener, int timeoutMs = 20000,
                 std::vector<std::string> *others = nullptr) {
  for (int probe = 0; probe * 100 < timeoutMs; ++probe) {
    poster.writeLine("probe " + std::to_string(probe));
    std::string line;
    while (listener.readLine(line, 100)) {
      if (line.rfind("probe ", 0) == 0) return true;
      if (others != nullptr) others->push_back(line);
    }
  }
  return false;
}

// What the listener prints before the line `end`, probes aside; `end` is
// posted last by the same poster, so whatever was posted before it and is
// going to arrive has arrived by then. A missing `end` is reported as such.
std::vector<std::string> linesUntil(ChildProcess &listener, const std::string &end, int timeoutMs = 30000) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !listener.readLine(line, static_cast<int>(left))) {
      lines.push_back("(no \"" + end + "\" within the time allowed)");
      return lines;
    }
    if (line == end) return lines;
    if (line.rfind("probe ", 0) != 0) lines.push_back(line);
  }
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
  postT->writeLine("end");
  EXPECT_EQ(linesUntil(*listenT, "end"), (Lines{"t1", "t2 with  spaces "}));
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
    auto listener = payloadsOf(
        std::make_unique<ChildProcess>(EVENTCAT_BIN, on(hostA, hosts.port, {"listen", "T", "--trace", "info"})),
        "listen");
    auto poster = eventcat("post", hostB, hosts.port, "T");
    ProgramRun added = linkrelay(c.runsOn, hosts.port, {c.command, c.names, "T", "yes"});
    ASSERT_EQ(added.status, 0) << added.err;
    // The running listener follows the new link without a restart.
    ASSERT_TRUE(waitForFlow(*poster, *listener));
    poster->writeLine("linked");
    poster->writeLine("end");
    EXPECT_EQ(linesUntil(*listener, "end"), Lines{"linked"});

    ProgramRun removed = linkrelay(c.runsOn, hosts.port, {c.command, c.names, "T", "no"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    ASSERT_TRUE(listener->waitForError("link removed")) << listener->errorOutput();
    poster->writeLine("after removal");
    EXPECT_EQ(retainedMessages(hostA, hosts.port, "velmora/#"), (std::map<std::string, std::string>{}));
    // Linked again, the first thing through is a probe: the event posted
    // while there was no link never came.
    ASSERT_EQ(linkrelay(c.runsOn, hosts.port, {c.command, c.names, "T", "yes"}).status, 0);
    Lines before;
    ASSERT_TRUE(waitForFlow(*poster, *listener, 20000, &before));
    EXPECT_EQ(before, Lines{});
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
  // An event sent on, or sent back, would come before the next one through.
  postA->writeLine("end");
  postB->writeLine("end");
  EXPECT_EQ(linesUntil(*listenA, "end"), Lines{"from B"});
  EXPECT_EQ(linesUntil(*listenB, "end"), Lines{"from A"});
  postA->writeLine("end again");
  postB->writeLine("end again");
  EXPECT_EQ(linesUntil(*listenA, "end again"), Lines{});
  EXPECT_EQ(linesUntil(*listenB, "end again"), Lines{});
}

TEST(RemoteEvents, HostileEventTypesStayOneType) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  // What a standard client sees on B's broker: each type in one level.
  // It is subscribed once it shows the retained marker.
  ASSERT_TRUE(publishMessages(hostB, hosts.port, {{"velmora/v1/event/ready/x", "ready"}}, true));
  ChildProcess watcher(MOSQUITTO_SUB_BIN,
                       {"-h", hostB, "-p", std::to_string(hosts.port), "-v", "-t", "velmora/v1/event/#"});
  std::string first;
  ASSERT_TRUE(watcher.readLine(first, 20000));
  ASSERT_EQ(first, "velmora/v1/event/ready/x ready");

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
  for (size_t i = 0; i < hostile.size(); ++i) posters[i]->writeLine("end");
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    EXPECT_EQ(linesUntil(*listeners[i], "end"), Lines{"event of " + hostile[i]});
  }
  const std::vector<std::string> topics = {
      "velmora/v1/event/127.0.0.2/a plain a", "velmora/v1/event/127.0.0.2/a%2Fb event of a/b",
      "velmora/v1/event/127.0.0.2/%23 event of #", "velmora/v1/event/127.0.0.2/%2B event of +",
      "velmora/v1/event/127.0.0.2/caf%C3%A9 event of caf\xc3\xa9"};
  std::vector<std::string> seen;
  std::string line;
  while (seen.size() < 10000 && watcher.readLine(line, 20000)) {
    seen.push_back(line);
    if (std::all_of(topics.begin(), topics.end(),
                    [&](const std::string &topic) { return std::find(seen.begin(), seen.end(), topic) != seen.end(); }))
      break;
  }
  for (const std::string &topic : topics) EXPECT_NE(std::find(seen.begin(), seen.end(), topic), seen.end()) << topic;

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

// Every way of a broker being away ends a link request within the bound the
// caller gives (short here), in a refusal that names the broker and why.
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
    std::vector<std::string> args = on(c.host, c.port, {"revent_test"});
    std::vector<char *> argv;
    for (std::string &word : args) argv.push_back(word.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    CommandArgs::reset();
    ASSERT_TRUE(CommandArgs::init(argc, argv.data()));
    const std::string where = "\"" + c.host + "\" port " + std::to_string(c.port);
    for (const std::string command : {"import", "export"}) {
      testing::internal::CaptureStderr();
      const bool stored = command == "import" ? REventClient::importRemoteEvents("T", c.host, true, 200)
                                              : REventClient::exportRemoteEvents("T", c.host, true, 200);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(stored) << command;
      EXPECT_NE(err.find("remote-event " + command + " of \"T\" with host \"" + c.host + "\" not delivered"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find(where), std::string::npos) << err;
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
  }
  CommandArgs::reset();
}

// An attempt ends once its TCP handshake or the broker's acceptance is
// overdue, and not a moment before; the reason says which.
// The programs wait for a broker that never answers within the default
// bound: a link request and the events posted end in a refusal naming it.
TEST(RemoteEvents, ProgramsGiveUpOnABrokerThatNeverAnswers) {
  SilentListener silent;
  const std::string where = "\"" + hostA + "\" port " + std::to_string(silent.port());
  ProgramRun run = linkrelay(hostA, silent.port(), {"import", hostA, "T", "yes"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("no answer"), std::string::npos) << run.err;
  auto poster = eventcat("post", hostA, silent.port(), "T");
  poster->writeLine("lost");
  poster->closeInput();
  EXPECT_EQ(poster->finish(0), 1);
  EXPECT_NE(poster->errorOutput().find(where), std::string::npos) << poster->errorOutput();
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
    ASSERT_TRUE(broker->start()) << broker->log();
    ASSERT_TRUE(waitForFlow(*poster, *listener));
    poster->writeLine("after restart");
    poster->writeLine("end");
    EXPECT_EQ(linesUntil(*listener, "end"), Lines{"after restart"});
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

// ---- One site broker for every host, and the faults a site meets ----

std::vector<std::string> viaSite(const std::string &identity, const TestBroker &broker, std::vector<std::string> args) {
  args.insert(args.end(),
              {"--revent-host", identity, "--revent-broker", broker.address() + ":" + std::to_string(broker.port())});
  return args;
}

ProgramRun siteLinkrelay(const std::string &identity, const TestBroker &broker, const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {}) {
  RunOptions options;
  options.env = env;
  return runProgram(LINKRELAY_BIN, viaSite(identity, broker, args), options);
}

std::unique_ptr<ChildProcess> siteEventcat(const std::string &mode, const std::string &identity,
                                           const TestBroker &broker, const std::string &eventType,
                                           const std::vector<std::string> &env = {},
                                           const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {mode, eventType};
  args.insert(args.end(), extra.begin(), extra.end());
  return payloadsOf(std::make_unique<ChildProcess>(EVENTCAT_BIN, viaSite(identity, broker, args), env), mode);
}

std::unique_ptr<TestBroker> startedBroker(BrokerOptions options = {}) {
  auto broker = std::make_unique<TestBroker>(options);
  if (!broker->start()) broker.reset();
  return broker;
}

TEST(RemoteEventsSite, OneBrokerCarriesEveryHostsLinksAndEvents) {
  // Host names that resolve nowhere: nothing but the site broker is used.
  auto broker = startedBroker();
  ASSERT_TRUE(broker);
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);
  ASSERT_EQ(siteLinkrelay("hostb", *broker, {"export", "hostc", "T", "yes"}).status, 0);
  auto listenA = siteEventcat("listen", "hosta", *broker, "T", {}, {"--trace", "debug"});
  auto listenC = siteEventcat("listen", "hostc", *broker, "T");
  auto postB = siteEventcat("post", "hostb", *broker, "T");
  auto postC = siteEventcat("post", "hostc", *broker, "T");
  ASSERT_TRUE(waitForFlow(*postB, *listenA));
  ASSERT_TRUE(waitForFlow(*postB, *listenC));

  postC->writeLine("from c, which nobody imports");
  postB->writeLine("b1");
  postB->writeLine("end");
  EXPECT_EQ(linesUntil(*listenA, "end"), Lines{"b1"});
  EXPECT_EQ(linesUntil(*listenC, "end"), Lines{"b1"});
  EXPECT_EQ(retainedMessages(broker->address(), broker->port(), "velmora/v1/link/#"),
            (std::map<std::string, std::string>{{"velmora/v1/link/hosta/T/hostb", "1"},
                                                {"velmora/v1/link/hostc/T/hostb", "1"}}));
  postC->closeInput();
  EXPECT_EQ(postC->finish(0), 0) << postC->errorOutput();
  EXPECT_EQ(listenA->finish(SIGTERM), 0);
  const std::string log = listenA->errorOutput();
  EXPECT_NE(log.find("broker \"127.0.0.1\" port " + std::to_string(broker->port()) + ": connected"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("broker \"host"), std::string::npos) << log;
}

// A second broker joined to `first` by Mosquitto's own bridge, for all of
// velmora's topics both ways, in MQTT 5 so that events keep their numbers.
std::unique_ptr<TestBroker> bridgedTo(const TestBroker &first) {
  BrokerOptions options;
  options.extraConfig = "connection to-first\naddress 127.0.0.1:" + std::to_string(first.port()) +
                        "\ntopic velmora/# both 1\nbridge_protocol_version mqttv50\n";
  return startedBroker(options);
}

TEST(RemoteEventsSite, BridgedBrokersServeHostsAttachedToEither) {
  auto first = startedBroker();
  ASSERT_TRUE(first);
  auto second = bridgedTo(*first);
  ASSERT_TRUE(second);

  struct Case {
    std::string importer, source;
    TestBroker *importerBroker, *sourceBroker;
  };
  const std::vector<Case> cases = {{"hosta", "hostb", first.get(), second.get()},
                                   {"hostb", "hosta", second.get(), first.get()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.importer);
    ASSERT_EQ(siteLinkrelay(c.importer, *c.importerBroker, {"import", c.source, "T", "yes"}).status, 0);
    auto listener = siteEventcat("listen", c.importer, *c.importerBroker, "T");
    auto poster = siteEventcat("post", c.source, *c.sourceBroker, "T");
    ASSERT_TRUE(waitForFlow(*poster, *listener, 30000));
    poster->writeLine("across the bridge");
    poster->writeLine("end");
    EXPECT_EQ(linesUntil(*listener, "end"), Lines{"across the bridge"});
  }
}

// Cuts the broker's port off on the loopback interface, both ways, as a
// partition would; undone when it goes.
class LoopbackCut {
public:
  explicit LoopbackCut(int port) : port_(std::to_string(port)) {}
  ~LoopbackCut() { heal(); }
  static bool possible() {
    return runProgram("/bin/sh", {"-c", "command -v iptables >/dev/null && iptables -w -L INPUT -n >/dev/null 2>&1"})
               .status == 0;
  }
  bool cut() {
    cut_ = rule("-I", "--dport") && rule("-I", "--sport");
    return cut_;
  }
  void heal() {
    if (!cut_) return;
    rule("-D", "--dport");
    rule("-D", "--sport");
    cut_ = false;
  }

private:
  bool rule(const char *action, const char *which) {
    return runProgram("/bin/sh", {"-c", std::string("iptables -w ") + action + " INPUT -i lo -p tcp " + which + " " +
                                            port_ + " -j DROP"})
               .status == 0;
  }
  std::string port_;
  bool cut_ = false;
};

TEST(RemoteEventsSite, NothingIsLostThroughAnOutageLongerThanTheKeepAlive) {
  struct Case {
    std::string name;
    bool partition;  // else the broker stalls
  };
  const std::vector<Case> cases = {{"broker stalled", false}, {"network cut", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.partition && !LoopbackCut::possible()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": iptables cannot be used here\n";
      continue;
    }
    auto broker = startedBroker();
    ASSERT_TRUE(broker);
    ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);
    auto listener = siteEventcat("listen", "hosta", *broker, "T");
    auto poster = siteEventcat("post", "hostb", *broker, "T");
    ASSERT_TRUE(waitForFlow(*poster, *listener));

    // Events before, during and after an outage that lasts until both sides
    // have given their connections up, which takes them the keep-alive and
    // more; during it, one each time neither has yet.
    int sent = 0;
    auto post = [&](int count) {
      for (int i = 0; i < count; ++i) poster->writeLine("e" + std::to_string(sent++));
    };
    const std::string gaveUp = "; trying again", back = ": connected again";
    auto postUntilBothSaid = [&](const std::string &said) {
      auto saidBy = [&](const ChildProcess &side) { return side.errorOutput().find(said) != std::string::npos; };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!saidBy(*poster) || !saidBy(*listener)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        post(1);
        (saidBy(*poster) ? *listener : *poster).waitForError(said, 50);
      }
      return true;
    };
    LoopbackCut cut(broker->port());
    post(20);
    if (c.partition) {
      ASSERT_TRUE(cut.cut());
    } else {
      broker->pause();
    }
    EXPECT_TRUE(postUntilBothSaid(gaveUp)) << poster->errorOutput() << listener->errorOutput();
    if (c.partition) {
      cut.heal();
    } else {
      broker->resume();
    }
    EXPECT_TRUE(postUntilBothSaid(back)) << poster->errorOutput() << listener->errorOutput();
    post(20);
    poster->writeLine("end");

    std::set<std::string> received;
    for (const std::string &line : linesUntil(*listener, "end", 60000)) received.insert(line);
    std::vector<std::string> missing;
    for (int i = 0; i < sent; ++i)
      if (received.count("e" + std::to_string(i)) == 0) missing.push_back("e" + std::to_string(i));
    EXPECT_EQ(missing, Lines{}) << "of " << sent << " posted\n" << listener->errorOutput();
    poster->closeInput();
    EXPECT_EQ(poster->finish(0), 0) << poster->errorOutput();
  }
}

TEST(RemoteEventsSite, AFloodOfJunkLinksCannotSwitchAHostOff) {
  // More retained links than the broker queues for one client (1000 by
  // default), under the prefix of the host that is to go on importing.
  auto broker = startedBroker();
  ASSERT_TRUE(broker);
  std::vector<std::pair<std::string, std::string>> junk;
  for (int i = 0; i < 1500; ++i) junk.push_back({"velmora/v1/link/hosta/junk" + std::to_string(i) + "/nohost", "1"});
  ASSERT_TRUE(publishMessages(broker->address(), broker->port(), junk, true));
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);

  auto listener = siteEventcat("listen", "hosta", *broker, "T");
  auto poster = siteEventcat("post", "hostb", *broker, "T");
  ASSERT_TRUE(waitForFlow(*poster, *listener)) << listener->errorOutput();
}

TEST(RemoteEventsSite, LinksLostByABrokerRestartAreReported) {
  auto broker = startedBroker();  // no persistence: a restart forgets the links
  ASSERT_TRUE(broker);
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);
  auto listener = siteEventcat("listen", "hosta", *broker, "T");
  auto poster = siteEventcat("post", "hostb", *broker, "T");
  ASSERT_TRUE(waitForFlow(*poster, *listener));

  broker->stop();
  ASSERT_TRUE(broker->start()) << broker->log();
  EXPECT_TRUE(listener->waitForError("link(s) of this host fewer than before")) << listener->errorOutput();
  EXPECT_NE(listener->errorOutput().find("\"T\" from \"hostb\""), std::string::npos);
}

TEST(RemoteEventsSite, RetainedAndOversizedEventsAreNotDelivered) {
  auto broker = startedBroker();
  ASSERT_TRUE(broker);
  const std::string topic = RemoteTopics::eventTopic("hostb", "T");
  ASSERT_TRUE(publishMessages(broker->address(), broker->port(), {{topic, "kept on the broker"}}, true));
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);
  auto listener = siteEventcat("listen", "hosta", *broker, "T");
  auto poster = siteEventcat("post", "hostb", *broker, "T");
  Lines before;
  ASSERT_TRUE(waitForFlow(*poster, *listener, 20000, &before));
  EXPECT_EQ(before, Lines{});

  ASSERT_TRUE(publishMessages(broker->address(), broker->port(), {{topic, std::string(256 * 1024 + 1, 'x')}}, false));
  // Clearing the stored event reaches the listener as an empty message
  // published retained: no event either.
  ASSERT_TRUE(publishMessages(broker->address(), broker->port(), {{topic, ""}}, true));
  poster->writeLine("after");
  poster->writeLine("end");
  EXPECT_EQ(linesUntil(*listener, "end"), Lines{"after"});
  EXPECT_NE(listener->errorOutput().find("larger than 262144 bytes are dropped"), std::string::npos)
      << listener->errorOutput();
}

// A site broker of the shipped configuration (its access rules, and its
// plugin that keeps client ids to their logins) with one login per host,
// host "hostX" with the password "pX".
std::unique_ptr<TestBroker> brokerWithShippedRules(const TempDir &dir, const std::vector<std::string> &hosts) {
  const std::string passwords = dir.file("passwords");
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string password = "p" + hosts[i].substr(4);
    if (!(i == 0 ? makePasswordFile(passwords, hosts[i], password) : addPasswordUser(passwords, hosts[i], password)))
      return nullptr;
  }
  BrokerOptions options;
  options.extraConfig = shippedBrokerConfiguration(SHIPPED_BROKER_CONF, ID_OWNER_PLUGIN, passwords, SHIPPED_BROKER_ACL);
  return startedBroker(options);
}

std::vector<std::string> loginOf(const std::string &host) {
  return {"VELMORA_MQTT_USERNAME=" + host, "VELMORA_MQTT_PASSWORD=p" + host.substr(4)};
}

TEST(RemoteEventsSite, EachLoginPublishesOnlyItsOwnHostsEvents) {
  TempDir dir;
  auto broker = brokerWithShippedRules(dir, {"hosta", "hostb", "hostc"});
  ASSERT_TRUE(broker);
  auto login = [](const std::string &user, const std::string &) { return loginOf(user); };
  ASSERT_EQ(siteLinkrelay("hostc", *broker, {"import", "hosta", "T", "yes"}, login("hostc", "pc")).status, 0);
  auto listener = siteEventcat("listen", "hostc", *broker, "T", login("hostc", "pc"));
  auto genuine = siteEventcat("post", "hosta", *broker, "T", login("hosta", "pa"));
  ASSERT_TRUE(waitForFlow(*genuine, *listener));

  // hostb logs in as itself and posts as if it were hosta.
  auto forger = siteEventcat("post", "hosta", *broker, "T", login("hostb", "pb"));
  forger->writeLine("forged");
  forger->closeInput();
  // The broker takes it and drops it; the forger is told, and fails.
  EXPECT_EQ(forger->finish(0), 1);
  EXPECT_NE(forger->errorOutput().find("refused a message: Not authorized"), std::string::npos)
      << forger->errorOutput();
  EXPECT_NE(forger->errorOutput().find("1 event(s) not delivered to other hosts: refused by the broker: "
                                       "Not authorized"),
            std::string::npos)
      << forger->errorOutput();
  genuine->writeLine("genuine");
  genuine->writeLine("end");
  EXPECT_EQ(linesUntil(*listener, "end"), Lines{"genuine"});
}

// Accepts connections on one address and keeps every byte it is sent: a
// machine that a forged link names.
class RecordingListener {
public:
  RecordingListener(const std::string &address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening_ = bind(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 && listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~RecordingListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool listening() const { return listening_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Waits until what was received holds `text`; false when it did not
  // within `timeoutMs`.
  bool waitFor(const std::string &text, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return received_.find(text) != std::string::npos; });
  }

private:
  void serve() {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    while (!stopping_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (i == 0) {
          int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) fds.push_back({client, POLLIN, 0});
          continue;
        }
        char buffer[4096];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.append(buffer, static_cast<size_t>(got));
          arrived_.notify_all();
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string received_;
};

TEST(RemoteEvents, AForgedLinkNeverGetsTheLogin) {
  TempDir dir;
  const std::string secret = "s3cret-Passw0rd";
  ASSERT_TRUE(makePasswordFile(dir.file("passwords"), "velmora", secret));
  BrokerOptions options;
  options.passwordFile = dir.file("passwords");
  options.port = TestBroker::freePort({hostA, hostB});
  auto broker = startedBroker(options);
  ASSERT_TRUE(broker);
  // Someone who may write links names a machine of theirs as a source.
  ASSERT_TRUE(publishMessages(hostA, broker->port(), {{RemoteTopics::linkTopic(hostA, "T", hostB), "1"}}, true,
                              "velmora", secret));
  const std::vector<std::string> login = {"VELMORA_MQTT_USERNAME=velmora", "VELMORA_MQTT_PASSWORD=" + secret};
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool named;  // the site lists the host: then its broker is trusted
  };
  const std::vector<Case> cases = {
      {"not named by the site", {}, false},
      {"named by the site", {"VELMORA_MQTT_SITE_HOSTS=192.0.2.1, " + hostB}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener recorder(hostB, broker->port());
    ASSERT_TRUE(recorder.listening());
    std::vector<std::string> env = login;
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto listener = eventcat("listen", hostA, broker->port(), "T", env);
    if (c.named) {
      EXPECT_TRUE(recorder.waitFor(secret, 20000)) << recorder.received();
    } else {
      EXPECT_TRUE(listener->waitForError("not importing from host \"127.0.0.2\"")) << listener->errorOutput();
      EXPECT_EQ(recorder.received(), "");
    }
    EXPECT_EQ(listener->finish(SIGTERM), 0);
  }
}

// A site broker that queues up to `queue` events for each client, "hosta"
// importing "T" from "hostb", and a listener and a poster whose events flow.
struct FlowingSite {
  std::unique_ptr<TestBroker> broker;
  std::unique_ptr<ChildProcess> listener, poster;
};

bool startFlowingSite(FlowingSite &site, int queue, const std::vector<std::string> &listenerEnv = {},
                      const std::vector<std::string> &posterEnv = {}) {
  BrokerOptions options;
  options.extraConfig = "max_queued_messages " + std::to_string(queue) + "\n";
  site.broker = startedBroker(options);
  if (!site.broker || siteLinkrelay("hosta", *site.broker, {"import", "hostb", "T", "yes"}).status != 0) return false;
  site.listener = siteEventcat("listen", "hosta", *site.broker, "T", listenerEnv);
  site.poster = siteEventcat("post", "hostb", *site.broker, "T", posterEnv);
  return waitForFlow(*site.poster, *site.listener);
}

TEST(RemoteEventsSite, ABurstLargerThanTheOutboxLosesNothingWhileTheBrokerIsUp) {
  // The broker may queue the whole burst for the listener; the poster's
  // outbox (1,000 events here) may not hold it, and must wait rather than drop.
  FlowingSite site;
  ASSERT_TRUE(startFlowingSite(site, 100000, {}, {"VELMORA_REVENT_OUTBOX=1000"}));
  auto &listener = site.listener;
  auto &poster = site.poster;

  const int burst = 5000;
  std::string lines;
  for (int i = 0; i < burst; ++i) lines += "b" + std::to_string(i) + "\n";
  lines += "end";
  ASSERT_TRUE(poster->writeLine(lines));
  const Lines received = linesUntil(*listener, "end", 120000);
  std::set<std::string> distinct(received.begin(), received.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(burst)) << poster->errorOutput();
  EXPECT_EQ(poster->errorOutput().find("outbox is full"), std::string::npos) << poster->errorOutput();
}

// ---- Every event numbered, every loss told ----

// On a site broker: hosta imports hostb's events of T, a listener on hosta
// and a poster on hostb are running, and events flow between them.
bool flowFromBToA(TestBroker &broker, std::unique_ptr<ChildProcess> &listener, std::unique_ptr<ChildProcess> &poster) {
  if (siteLinkrelay("hosta", broker, {"import", "hostb", "T", "yes"}).status != 0) return false;
  listener = siteEventcat("listen", "hosta", broker, "T");
  poster = siteEventcat("post", "hostb", broker, "T");
  return waitForFlow(*poster, *listener);
}

namespace {

// The numbers that a listener's loss reports name, as ranges.
std::vector<std::pair<uint64_t, uint64_t>> numbersReportedLost(const std::string &log) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const std::string marker = " lost (numbers ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    unsigned long long first = 0, last = 0;
    if (std::sscanf(log.c_str() + at + marker.size(), "%llu to %llu", &first, &last) == 2)
      ranges.push_back({first, last});
  }
  return ranges;
}

// Reads a listener's whole lines until an event whose payload begins with
// "end " arrives, posting one such every 200 ms: an event lost at the end of
// a stream is known only by the next one that comes through.
std::vector<HeardEvent> heardUntilEnd(ChildProcess &poster, ChildProcess &listener, int timeoutMs) {
  listener.filterLines(nullptr);
  std::vector<HeardEvent> heard;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    poster.writeLine("end " + std::to_string(round));
    std::string line;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < next && listener.readLine(line, 200)) {
      HeardEvent event;
      if (!parseEventLine(line, event)) continue;
      if (event.payload.rfind("end ", 0) == 0) return heard;
      if (event.payload.rfind("probe ", 0) != 0) heard.push_back(event);
    }
  }
  return heard;
}

// The events `prefix`0 ... `prefix`(posted - 1), posted in a row by one
// poster, so numbered `first`, `first` + 1, ...: those neither heard, nor
// told lost by number. Also checks that what was heard came in order, once.
Lines untold(const std::vector<HeardEvent> &heard, const std::string &log, const std::string &prefix, int posted,
             uint64_t first) {
  const auto lost = numbersReportedLost(log);
  std::set<uint64_t> heardNumbers;
  uint64_t previous = 0;
  for (const HeardEvent &event : heard) {
    if (event.number == "-") {
      ADD_FAILURE() << "heard unnumbered: " << event.payload;
      continue;
    }
    const uint64_t number = std::stoull(event.number);
    EXPECT_GT(number, previous) << "in order, once";
    previous = number;
    heardNumbers.insert(number);
    EXPECT_EQ(event.payload.substr(0, event.payload.find(' ')), prefix + std::to_string(number - first));
  }
  Lines missing;
  for (int i = 0; i < posted; ++i) {
    const uint64_t number = first + i;
    bool told = heardNumbers.count(number) != 0;
    for (const auto &range : lost) told = told || (range.first <= number && number <= range.second);
    if (!told) missing.push_back(prefix + std::to_string(i));
  }
  return missing;
}

}  // namespace

// Waits until the broker has acknowledged all that `poster` (an eventcat
// post) has posted, at least `atLeast` events, as its counters say (asked
// for with SIGUSR1); how many it has posted then, or 0 when that did not
// come within `timeoutMs`.
uint64_t acknowledgedOf(ChildProcess &poster, uint64_t atLeast, int timeoutMs = 120000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string marker = "eventcat: counters: posted ";
  size_t answers = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    poster.signal(SIGUSR1);
    std::string log;
    size_t count = 0, last = std::string::npos;
    // The answer is one more line on its standard error.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    poster.waitUntilError(
        [&](const std::string &output) {
          log = output;
          count = 0;
          for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            ++count;
            last = at;
          }
          return count > answers && log.find('\n', last) != std::string::npos;
        },
        static_cast<int>(std::max<long long>(left.count(), 0)));
    answers = count;
    unsigned long long posted = 0, outbox = 1;
    const size_t outboxAt = last == std::string::npos ? last : log.find(", outbox ", last);
    if (outboxAt == std::string::npos || std::sscanf(log.c_str() + last + marker.size(), "%llu", &posted) != 1 ||
        std::sscanf(log.c_str() + outboxAt + 9, "%llu", &outbox) != 1)
      continue;
    if (posted >= atLeast && outbox == 0) return posted;
  }
  return 0;
}

TEST(RemoteEventsLosses, EveryEventLostWhileAListenerIsAwayIsToldWithItsCount) {
  struct Case {
    std::string name;
    bool brokerCrashes;  // else the broker's queue for the listener overflows
  };
  const std::vector<Case> cases = {{"away longer than the broker's queue", false},
                                   {"the broker crashes meanwhile", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BrokerOptions options;
    options.persistence = true;
    // Saved only when the test says so, as if the crash came between two
    // of the broker's saves.
    options.extraConfig =
        "autosave_interval 3600\nmax_queued_messages " + std::string(c.brokerCrashes ? "1000" : "20") + "\n";
    auto broker = startedBroker(options);
    ASSERT_TRUE(broker);
    ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);
    // The listener that goes away has a name of its own at the broker.
    const std::vector<std::string> named = {"VELMORA_REVENT_ID=listener-a"};
    auto listener = siteEventcat("listen", "hosta", *broker, "T", named);
    auto poster = siteEventcat("post", "hostb", *broker, "T");
    ASSERT_TRUE(waitForFlow(*poster, *listener));
    const uint64_t probes = acknowledgedOf(*poster, 1);
    ASSERT_GT(probes, 0u);
    EXPECT_EQ(listener->finish(SIGKILL), -1);

    const int posted = c.brokerCrashes ? 30 : 100;
    const int saved = c.brokerCrashes ? 10 : 0;  // queued for the listener and saved before the crash
    for (int i = 0; i < posted; ++i) {
      poster->writeLine("e" + std::to_string(i));
      if (i + 1 == saved) {
        // Acknowledged, so queued for the listener.
        ASSERT_GT(acknowledgedOf(*poster, probes + saved), 0u);
        ASSERT_TRUE(broker->saveNow());
      }
    }
    ASSERT_GT(acknowledgedOf(*poster, probes + posted), 0u);
    if (c.brokerCrashes) {
      broker->crash();
      ASSERT_TRUE(broker->start()) << broker->log();
    }
    // Back under its name: what the broker kept for it arrives, and the
    // next event that comes through shows what did not.
    listener = siteEventcat("listen", "hosta", *broker, "T", named);
    const std::vector<HeardEvent> heard = heardUntilEnd(*poster, *listener, 60000);
    ASSERT_FALSE(heard.empty()) << listener->errorOutput();
    ASSERT_EQ(heard.front().payload, "e0");
    if (c.brokerCrashes) {
      EXPECT_EQ(heard.size(), static_cast<size_t>(saved));
    }
    const std::string log = listener->errorOutput();
    EXPECT_EQ(untold(heard, log, "e", posted, std::stoull(heard.front().number)), Lines{}) << log;
    EXPECT_NE(log.find("\"T\" from host \"hostb\" lost (numbers "), std::string::npos) << log;
  }
}

TEST(RemoteEventsRestarts, AListenerRestartedUnderItsDefaultNameGetsWhatCameMeanwhile) {
  struct Case {
    std::string name;
    int queue;    // the broker's queue for the listener
    int backlog;  // the listener's bound, in events
    int posted;   // while the listener is away
  };
  const std::vector<Case> cases = {
      // What a service manager does: SIGTERM, then start again.
      {"a normal restart", 1000, 10000, 30},
      // More kept for it than it may hold: it reads, hands on and reads on.
      {"into a full session", 200, 50, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> bound = {"VELMORA_REVENT_BACKLOG=" + std::to_string(c.backlog)};
    FlowingSite site;
    ASSERT_TRUE(startFlowingSite(site, c.queue, bound));
    auto &broker = site.broker;
    auto &listener = site.listener;
    auto &poster = site.poster;
    const uint64_t probes = acknowledgedOf(*poster, 1);
    ASSERT_GT(probes, 0u);
    EXPECT_EQ(listener->finish(SIGTERM), 0) << listener->errorOutput();

    for (int i = 0; i < c.posted; ++i) poster->writeLine("e" + std::to_string(i) + " " + std::string(100, 'x'));
    ASSERT_GT(acknowledgedOf(*poster, probes + c.posted), 0u);
    listener = siteEventcat("listen", "hosta", *broker, "T", bound);
    const std::vector<HeardEvent> heard = heardUntilEnd(*poster, *listener, 20000);
    const std::string log = listener->errorOutput();
    ASSERT_FALSE(heard.empty()) << log;
    ASSERT_EQ(heard.front().payload.substr(0, 3), "e0 ") << log;
    // Whatever the queue held arrived; the rest was told.
    EXPECT_GE(heard.size(), static_cast<size_t>(std::min(c.posted, c.queue - 1))) << log;
    EXPECT_EQ(untold(heard, log, "e", c.posted, std::stoull(heard.front().number)), Lines{}) << log;
    if (c.posted < c.queue) {
      EXPECT_EQ(log.find(" lost "), std::string::npos) << log;
    }
    EXPECT_EQ(listener->finish(SIGTERM), 0);
    poster->closeInput();
    EXPECT_EQ(poster->finish(0), 0) << poster->errorOutput();
  }
}

TEST(RemoteEventsRestarts, AListenerIsToldOfTheTailOfARunThatEndedWhileItWasAway) {
  FlowingSite site;
  ASSERT_TRUE(startFlowingSite(site, 20));
  auto &broker = site.broker;
  auto &listener = site.listener;
  auto &poster = site.poster;
  const uint64_t probes = acknowledgedOf(*poster, 1);
  ASSERT_GT(probes, 0u);
  EXPECT_EQ(listener->finish(SIGKILL), -1);
  // A run of 100 events, and the poster is gone: nothing more comes.
  const int posted = 100;
  for (int i = 0; i < posted; ++i) poster->writeLine("e" + std::to_string(i));
  poster->closeInput();
  EXPECT_EQ(poster->finish(0), 0) << poster->errorOutput();

  listener = siteEventcat("listen", "hosta", *broker, "T");
  listener->filterLines(nullptr);
  ASSERT_TRUE(listener->waitForError("the tail its mark told", 20000)) << listener->errorOutput();
  std::vector<HeardEvent> heard;
  std::string line;
  while (listener->readLine(line, 500)) {
    HeardEvent event;
    if (parseEventLine(line, event)) heard.push_back(event);
  }
  const std::string log = listener->errorOutput();
  ASSERT_FALSE(heard.empty()) << log;
  ASSERT_EQ(heard.front().payload, "e0") << log;
  EXPECT_EQ(untold(heard, log, "e", posted, std::stoull(heard.front().number)), Lines{}) << log;
  EXPECT_EQ(listener->finish(SIGTERM), 0);
}

TEST(RemoteEventsRestarts, TwoProcessesOfOneRoleNeverFightOverTheirName) {
  FlowingSite site;
  ASSERT_TRUE(startFlowingSite(site, 1000));
  // The same program, user, host and type: the second takes the name, the
  // first is told by the broker, says so once and goes on under its own.
  auto second = siteEventcat("listen", "hosta", *site.broker, "T");
  ASSERT_TRUE(site.listener->waitForError("another process logged in as")) << site.listener->errorOutput();
  // Back under its own name, after it gave up the other.
  ASSERT_TRUE(site.listener->waitUntilError(
      [](const std::string &said) {
        const size_t gaveUp = said.find("another process logged in as");
        return said.find("connected again", gaveUp) != std::string::npos;
      },
      20000))
      << site.listener->errorOutput();
  ASSERT_TRUE(waitForFlow(*site.poster, *second));
  site.poster->writeLine("both");
  site.poster->writeLine("end");
  EXPECT_EQ(linesUntil(*second, "end"), Lines{"both"});
  EXPECT_EQ(linesUntil(*site.listener, "end"), Lines{"both"}) << site.listener->errorOutput();
  const std::string said = site.listener->errorOutput();
  EXPECT_EQ(said.find("another process logged in as"), said.rfind("another process logged in as")) << said;
  // Mosquitto 2.0 says no reason when it closes the first connection: the
  // second is thrown out a few times until the first gives up the name.
  EXPECT_EQ(second->errorOutput().find("another process"), std::string::npos) << second->errorOutput();
  EXPECT_EQ(second->finish(SIGTERM), 0);
  EXPECT_EQ(site.listener->finish(SIGTERM), 0);
}

TEST(RemoteEventsLosses, TheSourceAndNumberReachTheApplicationAndPlainClientsStillCount) {
  auto broker = startedBroker();
  ASSERT_TRUE(broker);
  std::unique_ptr<ChildProcess> listener, poster;
  ASSERT_TRUE(flowFromBToA(*broker, listener, poster));

  listener->filterLines(nullptr);  // whole lines from here on
  std::vector<HeardEvent> heard;
  auto hear = [&](size_t count) {
    std::string line;
    while (heard.size() < count && listener->readLine(line, 30000)) {
      HeardEvent event;
      ASSERT_TRUE(parseEventLine(line, event)) << line;
      if (event.payload.rfind("probe ", 0) != 0) heard.push_back(event);
    }
  };
  poster->writeLine("numbered");
  hear(1);
  const std::string topic = RemoteTopics::eventTopic("hostb", "T");
  ASSERT_TRUE(publishMessages(broker->address(), broker->port(),
                              {{topic, "from a plain client"}, {topic, "two\nlines\tand a \\"}}, false));
  hear(3);
  poster->writeLine("numbered again");
  hear(4);
  ASSERT_EQ(heard.size(), 4u);
  for (const HeardEvent &event : heard) EXPECT_EQ(event.source, "hostb");
  EXPECT_EQ(heard[0].payload, "numbered");
  EXPECT_EQ(heard[1].payload, "from a plain client");
  EXPECT_EQ(heard[1].number, "-");
  EXPECT_EQ(heard[2].payload, "two\nlines\tand a \\");
  EXPECT_EQ(heard[2].number, "-");
  EXPECT_EQ(heard[3].payload, "numbered again");
  // The poster's probes came first, numbered from 1 on.
  ASSERT_NE(heard[0].number, "-");
  EXPECT_GT(std::stoull(heard[0].number), 1u);
  EXPECT_EQ(std::stoull(heard[3].number), std::stoull(heard[0].number) + 1);
  EXPECT_EQ(listener->errorOutput().find("lost"), std::string::npos) << listener->errorOutput();
}

TEST(RemoteEventsLosses, AnApplicationThatFallsBehindKeepsItsMemoryAndIsToldWhatWasLost) {
  BrokerOptions options;
  options.extraConfig = "max_queued_messages 500\n";
  auto broker = startedBroker(options);
  ASSERT_TRUE(broker);
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);
  auto listener = siteEventcat("listen", "hosta", *broker, "T", {"VELMORA_REVENT_BACKLOG=100"});
  auto poster = siteEventcat("post", "hostb", *broker, "T");
  ASSERT_TRUE(waitForFlow(*poster, *listener));
  const uint64_t probes = acknowledgedOf(*poster, 1);
  ASSERT_GT(probes, 0u);
  const long before = listener->residentKiB();

  // Nobody reads the listener's output meanwhile: its application stops
  // in its first write once the pipe is full, and takes nothing more.
  const int posted = 5000;
  const std::string padding(4000, 'x');
  std::string lines;
  for (int i = 0; i < posted; ++i) lines += "b" + std::to_string(i) + " " + padding + "\n";
  ASSERT_TRUE(poster->writeLine(lines + "last"));
  ASSERT_GT(acknowledgedOf(*poster, probes + posted + 1), 0u) << poster->errorOutput();
  ASSERT_TRUE(listener->waitForError("reading from the broker stops")) << listener->errorOutput();
  const long grown = listener->residentKiB() - before;
#if !defined(__SANITIZE_ADDRESS__)
  // What was posted is 20 MB; the process holds a small part of it.
  EXPECT_LT(grown, 10 * 1024) << "KiB grown";
#else
  (void)grown;  // freed memory is held back in quarantine under the sanitizer
#endif

  const std::vector<HeardEvent> heard = heardUntilEnd(*poster, *listener, 120000);
  ASSERT_FALSE(heard.empty()) << listener->errorOutput();
  ASSERT_EQ(heard.front().payload.substr(0, 3), "b0 ");
  std::vector<HeardEvent> bulk = heard;
  if (!bulk.empty() && bulk.back().payload == "last") bulk.pop_back();
  const std::string log = listener->errorOutput();
  EXPECT_EQ(untold(bulk, log, "b", posted, std::stoull(heard.front().number)), Lines{}) << log;
  EXPECT_FALSE(numbersReportedLost(log).empty()) << log;
}

// The documented bound of a receiver's memory; the sanitizers' shadow and
// quarantine add to every process's, far more than the bound itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr long memoryBoundKiB = 400 * 1024;
#else
constexpr long memoryBoundKiB = 100 * 1024;
#endif

// hostx, whose events hosta imports, posts 100,000 events under made-up
// source names and 300 under names of 60 KB: the receiver keeps a bounded
// share of hostx's sources, refuses the long names, and still tells a real
// gap of hostb's.
TEST(RemoteEventsSite, AReceiverUnderASourceFloodStaysBoundedAndStillTellsARealGap) {
  TempDir dir;
  auto broker = brokerWithShippedRules(dir, {"hosta", "hostb", "hostx"});
  ASSERT_TRUE(broker);
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}, loginOf("hosta")).status, 0);
  ASSERT_EQ(siteLinkrelay("hostx", *broker, {"export", "hosta", "T", "yes"}, loginOf("hostx")).status, 0);
  auto listener = siteEventcat("listen", "hosta", *broker, "T", loginOf("hosta"));
  auto poster = siteEventcat("post", "hostx", *broker, "T", loginOf("hostx"));
  ASSERT_TRUE(waitForFlow(*poster, *listener)) << listener->errorOutput();
  ASSERT_TRUE(publishStamped(broker->address(), broker->port(),
                             {{RemoteTopics::eventTopic("hostb", "T"), "real 1", "1 run1 realsource"},
                              {RemoteTopics::eventTopic("hostb", "T"), "real 2", "2 run1 realsource"}},
                             "hostb", "pb", "hostb--real"));
  const long before = listener->residentKiB();

  // In rounds the broker's queue for the listener holds whole, each closed
  // by an event the listener is waited for by.
  const std::string topic = RemoteTopics::eventTopic("hostx", "T");
  auto flood = [&](int round, int count, size_t nameBytes) {
    std::vector<std::vector<std::string>> events;
    for (int i = 0; i < count; ++i) {
      std::string name = "fake" + std::to_string(round) + "-" + std::to_string(i) + "-";
      name.resize(std::max(name.size(), nameBytes), 'n');
      events.push_back({topic, "f", "1 run " + name});
    }
    const std::string end = "round " + std::to_string(round);
    events.push_back({topic, end, std::to_string(round + 1) + " run marker"});
    if (!publishStamped(broker->address(), broker->port(), events, "hostx", "px", "hostx--flood")) return false;
    std::string line;
    while (listener->readLine(line, 60000))
      if (line == end) return true;
    return false;
  };
  for (int round = 0; round < 50; ++round) ASSERT_TRUE(flood(round, 2000, 0)) << "round " << round;
  for (int round = 50; round < 56; ++round) ASSERT_TRUE(flood(round, 50, 60 * 1024)) << "round " << round;
  const long after = listener->residentKiB();
  std::cout << "receiver's memory: " << before << " KiB before, " << after << " KiB after 100,000 sources and 300 "
            << "names of 60 KB\n";
  EXPECT_GT(after, 0);
  EXPECT_LT(after, memoryBoundKiB) << before;
  EXPECT_TRUE(listener->waitForError("carry a number no poster of ours writes")) << listener->errorOutput();

  // hostb's source, numbered 1 and 2 before the flood, 6 after it: three
  // lost, and said.
  ASSERT_TRUE(publishStamped(broker->address(), broker->port(),
                             {{RemoteTopics::eventTopic("hostb", "T"), "real 6", "6 run1 realsource"}}, "hostb", "pb",
                             "hostb--real"));
  EXPECT_TRUE(listener->waitForError("3 event(s) \"T\" from host \"hostb\" lost (numbers 3 to 5"))
      << listener->errorOutput();
}

// ---- Links only their hosts change ----

TEST(RemoteEventsLinks, OnlyAHostsOwnLoginChangesItsLinks) {
  TempDir dir;
  auto broker = brokerWithShippedRules(dir, {"hosta", "hostb", "hostx"});
  ASSERT_TRUE(broker);
  auto login = loginOf;
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}, login("hosta")).status, 0);

  struct Case {
    std::string name, runAs, login;
    std::vector<std::string> args;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"another login removes a host's import", "hosta", "hostx", {"import", "hostb", "T", "no"}, false},
      {"another login adds an import of a third host", "hosta", "hostx", {"import", "hostc", "T", "yes"}, false},
      {"another login exports a third host's events", "hostb", "hostx", {"export", "hosta", "U", "yes"}, false},
      {"a login exports its own events", "hostx", "hostx", {"export", "hosta", "U", "yes"}, true},
      {"a login imports for itself", "hostx", "hostx", {"import", "hostb", "T", "yes"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = siteLinkrelay(c.runAs, *broker, c.args, login(c.login));
    EXPECT_EQ(run.status, c.stored ? 0 : 1) << run.err;
    EXPECT_EQ(run.err.find("refused by the broker") == std::string::npos, c.stored) << run.err;
  }
  // Junk written straight to the broker by another login is refused too.
  std::vector<std::pair<std::string, std::string>> junk;
  for (int i = 0; i < 64; ++i) {
    char source[8];
    std::snprintf(source, sizeof source, "a%02d", i);
    junk.push_back({RemoteTopics::linkTopic("hosta", "T", source), "1"});
  }
  ASSERT_TRUE(publishMessages(broker->address(), broker->port(), junk, true, "hostx", "px", "hostx--junk"));
  // Had they been taken, 64 sources sorting before hostb would leave it
  // beyond the sources a process follows.
  auto listener = siteEventcat("listen", "hosta", *broker, "T", login("hosta"));
  auto poster = siteEventcat("post", "hostb", *broker, "T", login("hostb"));
  EXPECT_TRUE(waitForFlow(*poster, *listener)) << listener->errorOutput();
}

// 30,000 links of 1 KB stored for hosta by hostx, as the shipped rules let
// it (each imports hostx's own events of a type of its making), beyond
// what the broker queues for one client: the real import of hostb's
// events stays followed, and a further import is stored and read back.
TEST(RemoteEventsLinks, ThirtyThousandJunkLinksOfOneLoginLeaveTheRealImportFollowed) {
  TempDir dir;
  auto broker = brokerWithShippedRules(dir, {"hosta", "hostb", "hostx"});
  ASSERT_TRUE(broker);
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}, loginOf("hosta")).status, 0);
  std::vector<std::pair<std::string, std::string>> junk;
  for (int i = 0; i < 30000; ++i) {
    std::string type = "junk" + std::to_string(i) + "-";
    type.resize(1000, 'x');
    junk.push_back({RemoteTopics::linkTopic("hosta", type, "hostx"), "1"});
  }
  ASSERT_TRUE(publishMessages(broker->address(), broker->port(), junk, true, "hostx", "px", "hostx--junk"));

  auto listener = siteEventcat("listen", "hosta", *broker, "T", loginOf("hosta"));
  auto poster = siteEventcat("post", "hostb", *broker, "T", loginOf("hostb"));
  EXPECT_TRUE(waitForFlow(*poster, *listener, 60000)) << listener->errorOutput();
  EXPECT_EQ(listener->errorOutput().find("link"), std::string::npos) << listener->errorOutput();
  // A further import is stored and read back beside them.
  const ProgramRun more = siteLinkrelay("hosta", *broker, {"import", "hostb", "U", "yes"}, loginOf("hosta"));
  EXPECT_EQ(more.status, 0) << more.err;
}

TEST(RemoteEventsLinks, WhatIsNoLinkIsSaidAndManyLinkChangesStallNothing) {
  auto broker = startedBroker();
  ASSERT_TRUE(broker);
  std::unique_ptr<ChildProcess> listener, poster;
  ASSERT_TRUE(flowFromBToA(*broker, listener, poster));

  struct Case {
    std::string topic, payload, said;
  };
  const std::vector<Case> cases = {
      {RemoteTopics::linkTopic("hosta", "T", "hostc"), "0", "1 link(s) of this host stored by host \"hostc\" refused"},
      {RemoteTopics::linkTopic("hosta", "T", "hostd"), "yes", "link(s) of this host stored by host \"hostd\" refused"},
      {"velmora/v1/link/hosta/T/a%2fb", "1", "link topic \"velmora/v1/link/hosta/T/a%2fb\" ignored"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.topic);
    ASSERT_TRUE(publishMessages(broker->address(), broker->port(), {{c.topic, c.payload}}, true));
    EXPECT_TRUE(listener->waitForError(c.said)) << listener->errorOutput();
  }

  // 20,000 link changes of this host (types it does not listen to, whose
  // links it does not read) while events flow: delivery and the keep-alive
  // go on.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 20000; ++i)
    many.push_back({RemoteTopics::linkTopic("hosta", "other" + std::to_string(i), "hostb"), "1"});
  std::thread linker([&] { EXPECT_TRUE(publishMessages(broker->address(), broker->port(), many, true)); });
  for (int i = 0; i < 50; ++i) poster->writeLine("e" + std::to_string(i));
  linker.join();
  poster->writeLine("end");
  Lines expected;
  for (int i = 0; i < 50; ++i) expected.push_back("e" + std::to_string(i));
  EXPECT_EQ(linesUntil(*listener, "end", 60000), expected);
  EXPECT_EQ(listener->errorOutput().find("connection lost"), std::string::npos) << listener->errorOutput();
  EXPECT_EQ(listener->errorOutput().find(" lost ("), std::string::npos) << listener->errorOutput();
}

// ---- A site broker of several nodes ----

TEST(RemoteEventsSite, ProcessesMoveToTheNextNodeAndTellWhatWasLostOnTheWay) {
  auto first = startedBroker();
  ASSERT_TRUE(first);
  auto second = bridgedTo(*first);
  ASSERT_TRUE(second);
  // Every process names both nodes, the first one first.
  const std::string nodes =
      "127.0.0.1:" + std::to_string(first->port()) + ",127.0.0.1:" + std::to_string(second->port());
  auto on = [&](const std::string &host, std::vector<std::string> args) {
    args.insert(args.end(), {"--revent-host", host, "--revent-broker", nodes});
    return args;
  };
  ASSERT_EQ(runProgram(LINKRELAY_BIN, on("hosta", {"import", "hostb", "T", "yes"})).status, 0);
  // The link has crossed to the second node once a listener there sees it.
  {
    auto onSecond = siteEventcat("listen", "hosta", *second, "T");
    auto poster = siteEventcat("post", "hostb", *second, "T");
    ASSERT_TRUE(waitForFlow(*poster, *onSecond, 30000));
  }
  auto listener = payloadsOf(std::make_unique<ChildProcess>(EVENTCAT_BIN, on("hosta", {"listen", "T"})), "listen");
  auto poster = std::make_unique<ChildProcess>(EVENTCAT_BIN, on("hostb", {"post", "T"}));
  ASSERT_TRUE(waitForFlow(*poster, *listener, 30000));

  const int posted = 40;
  for (int i = 0; i < posted; ++i) {
    poster->writeLine("e" + std::to_string(i));
    if (i == posted / 2) first->crash();
  }
  const std::vector<HeardEvent> heard = heardUntilEnd(*poster, *listener, 60000);
  const std::string log = listener->errorOutput();
  ASSERT_FALSE(heard.empty()) << log;
  // The node may go down holding the first events, acknowledged but not yet
  // handed on (a slow listener, a loaded machine): they are then told lost,
  // so the run's numbering is read off the first event heard, whichever it is.
  const std::string &firstHeard = heard.front().payload;
  ASSERT_EQ(firstHeard.rfind("e", 0), 0u) << log;
  const uint64_t firstNumber = std::stoull(heard.front().number) - std::stoull(firstHeard.substr(1));
  EXPECT_EQ(untold(heard, log, "e", posted, firstNumber), Lines{}) << log;
  EXPECT_NE(log.find("port " + std::to_string(second->port()) + " next"), std::string::npos) << log;
  EXPECT_NE(poster->errorOutput().find("port " + std::to_string(second->port()) + " next"), std::string::npos)
      << poster->errorOutput();
}

TEST(RemoteEventsSite, AnOperatorListsAHostsLinksAndReadsAProcesssCounters) {
  auto broker = startedBroker();
  ASSERT_TRUE(broker);
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"}).status, 0);
  ASSERT_EQ(siteLinkrelay("hosta", *broker, {"import", "host c", "U/V", "yes"}).status, 0);
  ASSERT_EQ(siteLinkrelay("hostb", *broker, {"import", "hosta", "T", "yes"}).status, 0);
  RunOptions quiet;
  const ProgramRun listed = runProgram(EVENTCAT_BIN, viaSite("hostz", *broker, {"links", "hosta"}), quiet);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "T\thostb\nU/V\thost c\n");

  auto listener = siteEventcat("listen", "hosta", *broker, "T");
  auto poster = siteEventcat("post", "hostb", *broker, "T");
  ASSERT_TRUE(waitForFlow(*poster, *listener));
  poster->writeLine("one");
  poster->writeLine("end");
  linesUntil(*listener, "end");
  listener->signal(SIGUSR1);
  poster->signal(SIGUSR1);
  EXPECT_TRUE(listener->waitForError("eventcat: counters: posted 0, delivered ")) << listener->errorOutput();
  EXPECT_TRUE(listener->waitForError(", gaps 0, events lost 0, outbox 0, outbox drops 0\n")) << listener->errorOutput();
  EXPECT_TRUE(poster->waitForError("eventcat: counters: posted ")) << poster->errorOutput();
  EXPECT_EQ(listener->finish(SIGTERM), 0);
}

TEST(RemoteEventsLinks, AnImportTheBrokerDoesNotGiveBackFailsClearly) {
  // A broker that stores the link but never hands it to a subscriber of the
  // host's links, as a broker that gives stored messages only to exact-topic
  // subscriptions does: here its access rules keep links from being read.
  TempDir dir;
  const std::string passwords = dir.file("passwords");
  ASSERT_TRUE(makePasswordFile(passwords, "hosta", "pa"));
  const std::string acl = dir.file("acl");
  writeFile(acl, "pattern write velmora/v1/link/%u/#\npattern readwrite velmora/v1/sync/%c\n");
  BrokerOptions options;
  options.passwordFile = passwords;
  options.extraConfig = "acl_file " + acl + "\n";
  auto broker = startedBroker(options);
  ASSERT_TRUE(broker);
  const ProgramRun run = siteLinkrelay("hosta", *broker, {"import", "hostb", "T", "yes"},
                                       {"VELMORA_MQTT_USERNAME=hosta", "VELMORA_MQTT_PASSWORD=pa"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("does not give it back to a subscriber of this host's links"), std::string::npos) << run.err;
}
