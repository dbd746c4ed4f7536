// SPDX-License-Identifier: BSD-3-Clause
#include "ChildProcess.h"
#include "ClientIdRule.h"
#include "EventLines.h"
#include "TestBroker.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using velmora::ClientIdVerdict;
using velmora::judgeClientId;

namespace {

// ---- The rule, in-process ----

TEST(ClientIdRule, AnIdBelongsToTheLoginBeforeItsLastDoubleHyphen) {
  struct Case {
    const char *login;  // nullptr: no user name sent
    std::string clientId;
    ClientIdVerdict expected;
  } cases[] = {
      {"hosta", "hosta--eventcat-root-hosta-5f3a9c01de-0", ClientIdVerdict::Allowed},
      {"hosta", "hosta--velmora-00c0ffee12345678", ClientIdVerdict::Allowed},
      {"host.example", "host.example--listener", ClientIdVerdict::Allowed},
      {"bridge", "bridge--velmora-site", ClientIdVerdict::Allowed},
      // Another login's id, however it is dressed up.
      {"hostb", "hosta--eventcat-root-hosta-5f3a9c01de-0", ClientIdVerdict::NotTheLoginsOwn},
      {"host", "hosta--x", ClientIdVerdict::NotTheLoginsOwn},
      {"hosta-long", "hosta--x", ClientIdVerdict::NotTheLoginsOwn},
      {"HOSTA", "hosta--x", ClientIdVerdict::NotTheLoginsOwn},
      // A prefix of another login cannot claim that login's ids: "a--b--x"
      // is login "a--b"'s, "a---x" is login "a-"'s.
      {"a", "a--b--x", ClientIdVerdict::NotTheLoginsOwn},
      {"a--b", "a--b--x", ClientIdVerdict::Allowed},
      {"a", "a---x", ClientIdVerdict::NotTheLoginsOwn},
      {"a-", "a---x", ClientIdVerdict::Allowed},
      // Ids that name no login are not a login's to take.
      {"hosta", "eventcat-root-hosta-5f3a9c01de-0", ClientIdVerdict::NotTheLoginsOwn},
      {"hosta", "hosta", ClientIdVerdict::NotTheLoginsOwn},
      {"hosta", "hosta-x", ClientIdVerdict::NotTheLoginsOwn},
      {"hosta", "", ClientIdVerdict::NotTheLoginsOwn},
      {"hosta", "hosta--", ClientIdVerdict::NoNameAfterTheLogin},
      {"", "--x", ClientIdVerdict::Allowed},
      // Without a login only ids that no login owns.
      {nullptr, "eventcat-root-hosta-5f3a9c01de-0", ClientIdVerdict::Allowed},
      {nullptr, "hosta--listener", ClientIdVerdict::OwnedByALogin},
      {nullptr, "--x", ClientIdVerdict::OwnedByALogin},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(judgeClientId(c.login, c.clientId), c.expected)
        << "login " << (c.login != nullptr ? c.login : "(none)") << ", id \"" << c.clientId << "\"";
  }
}

// ---- The plugin in a broker started from the shipped configuration ----

const std::string listenerId = "hosta--listener";

// The shipped velmora.conf with its installed paths pointed at this build
// and this test's files.
std::string shippedConfiguration(const std::string &passwordFile, const std::string &aclFile = SHIPPED_BROKER_ACL) {
  return shippedBrokerConfiguration(SHIPPED_BROKER_CONF, ID_OWNER_PLUGIN, passwordFile, aclFile);
}

// What a login got when it asked for a client id: the broker's answer to
// CONNECT (-1 when none came), and the events it was handed.
struct SessionAttempt {
  int reasonCode = -1;
  bool sessionPresent = false;
  std::vector<std::string> received;
};

struct AttemptState {
  std::mutex mutex;
  std::condition_variable changed;
  SessionAttempt result;
  bool answered = false;
};

// Logs in as `user` under `clientId` without a clean start, as a taker of a
// session would, and keeps what comes within `collectMs` of the answer.
SessionAttempt attemptSession(const TestBroker &broker, const std::string &user, const std::string &password,
                              const std::string &clientId, int collectMs) {
  mosquitto_lib_init();
  AttemptState state;
  mosquitto *client = mosquitto_new(clientId.c_str(), false, &state);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_username_pw_set(client, user.c_str(), password.c_str());
  mosquitto_connect_with_flags_callback_set(client, [](mosquitto *, void *self, int rc, int flags) {
    auto *s = static_cast<AttemptState *>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->result.reasonCode = rc;
    s->result.sessionPresent = (flags & 1) != 0;
    s->answered = true;
    s->changed.notify_all();
  });
  mosquitto_message_callback_set(client, [](mosquitto *, void *self, const mosquitto_message *m) {
    auto *s = static_cast<AttemptState *>(self);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->result.received.emplace_back(static_cast<const char *>(m->payload), m->payloadlen);
  });
  SessionAttempt result;
  if (mosquitto_connect(client, broker.address().c_str(), broker.port(), 10) == MOSQ_ERR_SUCCESS &&
      mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS) {
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.changed.wait_for(lock, std::chrono::seconds(20), [&] { return state.answered; }) &&
        state.result.reasonCode == 0) {
      // Queued events follow the answer at once; what a taker would get
      // has come by then.
      state.changed.wait_for(lock, std::chrono::milliseconds(collectMs));
    }
    result = state.result;
    lock.unlock();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, true);
  }
  mosquitto_destroy(client);
  return result;
}

std::vector<std::string> viaBroker(const TestBroker &broker, const std::string &host, std::vector<std::string> args) {
  args.insert(args.end(),
              {"--revent-host", host, "--revent-broker", broker.address() + ":" + std::to_string(broker.port())});
  return args;
}

std::unique_ptr<ChildProcess> eventcat(const TestBroker &broker, const std::string &mode, const std::string &host,
                                       const std::string &id, const std::string &password) {
  auto process = std::make_unique<ChildProcess>(
      EVENTCAT_BIN, viaBroker(broker, host, {mode, "greeting", "--revent-id", id}),
      std::vector<std::string>{"VELMORA_MQTT_USERNAME=" + host, "VELMORA_MQTT_PASSWORD=" + password});
  if (mode == "listen") process->filterLines(payloadOfEventLine);
  return process;
}

// Lines the listener prints until it prints `end`; probes aside.
std::vector<std::string> linesUntil(ChildProcess &listener, const std::string &end) {
  std::vector<std::string> lines;
  std::string line;
  while (listener.readLine(line, 30000)) {
    if (line == end) return lines;
    if (line.rfind("probe", 0) != 0) lines.push_back(line);
  }
  lines.push_back("(no \"" + end + "\" within the time allowed)");
  return lines;
}

bool waitForFlow(ChildProcess &poster, ChildProcess &listener) {
  for (int probe = 0; probe < 200; ++probe) {
    poster.writeLine("probe " + std::to_string(probe));
    std::string line;
    while (listener.readLine(line, 100))
      if (line.rfind("probe ", 0) == 0) return true;
  }
  return false;
}

TEST(ShippedBroker, AnotherLoginCannotTakeAListenersSessionAndItKeepsItsEvents) {
  TempDir dir;
  const std::string passwords = dir.file("passwords");
  ASSERT_TRUE(makePasswordFile(passwords, "hosta", "pa"));
  ASSERT_TRUE(addPasswordUser(passwords, "hostb", "pb"));
  BrokerOptions options;
  options.extraConfig = shippedConfiguration(passwords);
  TestBroker broker(options);
  ASSERT_TRUE(broker.start()) << broker.log();
  ASSERT_NE(broker.log().find("velmora_id_owner"), std::string::npos) << broker.log();

  // hosta imports hostb's greetings; the link is set under one of hosta's ids.
  ASSERT_TRUE(publishMessages(broker.address(), broker.port(), {{"velmora/v1/link/hosta/greeting/hostb", "1"}}, true,
                              "hosta", "pa", "hosta--setup"));
  auto listener = eventcat(broker, "listen", "hosta", listenerId, "pa");
  auto poster = eventcat(broker, "post", "hostb", "hostb--poster", "pb");
  ASSERT_TRUE(waitForFlow(*poster, *listener)) << listener->errorOutput() << broker.log();

  // While the listener is there: hostb asks for its id and is turned away,
  // and the listener's connection stays.
  const SessionAttempt whileThere = attemptSession(broker, "hostb", "pb", listenerId, 500);
  EXPECT_EQ(whileThere.reasonCode, MQTT_RC_NOT_AUTHORIZED);
  poster->writeLine("still here");
  poster->writeLine("end 1");
  EXPECT_EQ(linesUntil(*listener, "end 1"), std::vector<std::string>{"still here"});

  // While it is away: the broker queues its events, and hostb, asking for
  // its id, gets neither the session nor the events.
  ASSERT_EQ(listener->finish(SIGTERM), 0) << listener->errorOutput();
  for (int i = 1; i <= 10; ++i) poster->writeLine("queued " + std::to_string(i));
  poster->writeLine("end 2");
  poster->closeInput();
  ASSERT_EQ(poster->finish(0, 30000), 0) << poster->errorOutput();
  const SessionAttempt whileAway = attemptSession(broker, "hostb", "pb", listenerId, 2000);
  EXPECT_EQ(whileAway.reasonCode, MQTT_RC_NOT_AUTHORIZED);
  EXPECT_FALSE(whileAway.sessionPresent);
  EXPECT_EQ(whileAway.received, std::vector<std::string>{});

  // The listener comes back to every event queued for it.
  auto back = eventcat(broker, "listen", "hosta", listenerId, "pa");
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) expected.push_back("queued " + std::to_string(i));
  EXPECT_EQ(linesUntil(*back, "end 2"), expected) << back->errorOutput();
  EXPECT_EQ(broker.log().find("already connected, closing old connection"), std::string::npos) << broker.log();
  EXPECT_NE(broker.log().find("refused client id \"hosta--listener\" of login \"hostb\""), std::string::npos)
      << broker.log();
}

// Two brokers of the shipped configuration, the first joined to the second
// by the shipped bridge.conf: the bridge logs in under an id of its own
// login's, so the second broker's plugin lets it in, and events cross. The
// second broker's rules give the bridge's login all of velmora/#, as
// bridge.conf asks.
TEST(ShippedBroker, TheShippedBridgeLogsInUnderAnIdOfItsLogin) {
  TempDir dir;
  const std::string passwords = dir.file("passwords");
  ASSERT_TRUE(makePasswordFile(passwords, "hosta", "pa"));
  ASSERT_TRUE(addPasswordUser(passwords, "hostb", "pb"));
  ASSERT_TRUE(addPasswordUser(passwords, "bridge", "change-me"));
  const std::string rules = dir.file("velmora.acl");
  writeFile(rules, readFile(SHIPPED_BROKER_ACL) + "user bridge\ntopic readwrite velmora/#\n");
  BrokerOptions second;
  second.address = "127.0.0.2";
  second.extraConfig = shippedConfiguration(passwords, rules);
  TestBroker b(second);
  ASSERT_TRUE(b.start()) << b.log();
  std::string bridge = readFile(SHIPPED_BRIDGE_CONF);
  const std::string placeholder = "other-broker.example:1883";
  ASSERT_NE(bridge.find(placeholder), std::string::npos);
  bridge.replace(bridge.find(placeholder), placeholder.size(), b.address() + ":" + std::to_string(b.port()));
  BrokerOptions first;
  first.extraConfig = shippedConfiguration(passwords) + bridge;
  TestBroker a(first);
  ASSERT_TRUE(a.start()) << a.log();

  ASSERT_TRUE(publishMessages(b.address(), b.port(), {{"velmora/v1/link/hosta/greeting/hostb", "1"}}, true, "hosta",
                              "pa", "hosta--setup"));
  auto listener = eventcat(b, "listen", "hosta", listenerId, "pa");
  auto poster = eventcat(a, "post", "hostb", "hostb--poster", "pb");
  ASSERT_TRUE(waitForFlow(*poster, *listener)) << b.log();
  EXPECT_NE(b.log().find("as bridge--velmora-site"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("refused client id"), std::string::npos) << b.log();
}

}  // namespace
