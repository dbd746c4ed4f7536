// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/CommandArgs.h>
#include <velmora/EventManager.h>
#include <velmora/GServiceManager.h>
#include "ProcessIdentity.h"
#include <velmora/REventClient.h>
#include <velmora/Tracer.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// The framework's names these tests use.
using velmora::CommandArgs;
using velmora::EventManager;
using velmora::GServiceManager;
using velmora::ProcessIdentity;
using velmora::processIdentity;
using velmora::REventClient;
using velmora::Tracer;

namespace {

// Hands `args` to the framework's options as a program's main would; what
// they say of a bad value on standard error is left unread.
void initOptionsQuietly(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, which is taken by value so that init may
  // rearrange the words without touching the caller's table.
  std::vector<char *> argv;
  for (std::string &word : args) argv.push_back(word.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  testing::internal::CaptureStderr();
  // The result is dropped: callers judge the options by what the getters give afterwards.
  CommandArgs::init(argc, argv.data());
  testing::internal::GetCapturedStderr();
}

// Holds an argument vector the way main receives it: writable, null-ended.
struct Argv {
  // The words must be in `storage` before their addresses are taken. A short string keeps its
  // characters inside itself, so a copied Argv would still point into the one it was copied from.
  explicit Argv(std::vector<std::string> words) : storage(std::move(words)) {
    for (auto &word : storage) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(storage.size());
  }
  // Reads up to the current `argc`, which init lowers as it takes options out, so this gives what
  // the program itself would see.
  std::vector<std::string> remaining() const {
    return std::vector<std::string>(pointers.begin(), pointers.begin() + argc);
  }
  std::vector<std::string> storage;
  std::vector<char *> pointers;
  int argc = 0;
};

// Runs each row through init and checks the words left, the port, the trace level and the error
// text together. For "prog --trace 2 x --revent-port=77 y", the words left are "prog x y", the
// port is 77 and the level is 2.
TEST(CommandArgs, TakesOutItsOptionsAndKeepsTheRestInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> remaining;
    int port;  // 0: rejected
    bool valid;
    int traceLevel;  // -1: not given
  };
  // A port that was never given reads 1883, while a rejected one reads 0, so the two can be told
  // apart. A bad trace value makes init fail but leaves the port at 1883. One bad option does not
  // stop the parsing: after a "--revent-port" without its value, "--trace 0" still takes effect.
  const std::vector<Case> cases = {
      {{"prog"}, {"prog"}, 1883, true, -1},
      {{"prog", "a", "--revent-port", "1234", "b"}, {"prog", "a", "b"}, 1234, true, -1},
      {{"prog", "--trace", "2", "x", "--revent-port=77", "y"}, {"prog", "x", "y"}, 77, true, 2},
      {{"prog", "--trace=debug", "x"}, {"prog", "x"}, 1883, true, 3},
      {{"prog", "--revent-port", "65535"}, {"prog"}, 65535, true, -1},
      // Not ours: near misses, single dashes and foreign values stay, in order.
      {{"prog", "--unknown", "v", "-revent-port", "5", "--revent-portx", "--trace2", "z"},
       {"prog", "--unknown", "v", "-revent-port", "5", "--revent-portx", "--trace2", "z"},
       1883,
       true,
       -1},
      // Missing values: the option goes, the next option is not swallowed.
      {{"prog", "a", "--revent-port"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "--trace", "0", "a"}, {"prog", "a"}, 0, false, 0},
      {{"prog", "--revent-port="}, {"prog"}, 0, false, -1},
      // A value is the whole word: no leading space or plus sign.
      {{"prog", "--revent-port", " 80", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "+80", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port=\t80"}, {"prog"}, 0, false, -1},
      {{"prog", "--trace", " 2", "a"}, {"prog", "a"}, 1883, false, -1},
      {{"prog", "--trace=+2", "a"}, {"prog", "a"}, 1883, false, -1},
      {{"prog", "--trace", "-", "a"}, {"prog", "a"}, 1883, false, -1},
      // "--" ends the options; the words after it are the program's.
      {{"prog", "a", "--", "--trace", "3", "--revent-port=1", "--", "b"},
       {"prog", "a", "--trace", "3", "--revent-port=1", "--", "b"},
       1883,
       true,
       -1},
      {{"prog", "--trace", "2", "--"}, {"prog"}, 1883, true, 2},
      {{"prog", "--revent-port", "--", "x"}, {"prog", "x"}, 0, false, -1},
      // Malformed values go with their option.
      {{"prog", "--revent-port", "12ab", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "0", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "65536", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "-5", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "99999999999999999999", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--trace", "loud", "a"}, {"prog", "a"}, 1883, false, -1},
      {{"prog", "--trace", "4", "a"}, {"prog", "a"}, 1883, false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The options and the trace level are static and outlive a row; without this, a port from one
    // row would show up in the next.
    CommandArgs::reset();
    Tracer::setLevel(Tracer::Warnings);
    Argv argv(c.args);
    testing::internal::CaptureStderr();
    bool valid = CommandArgs::init(argv.argc, argv.pointers.data());
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(argv.remaining(), c.remaining);
    // The shortened vector must still end in a null pointer, as main's does, for code that walks
    // it without argc.
    EXPECT_EQ(argv.pointers[argv.argc], nullptr);
    EXPECT_EQ(CommandArgs::reventPort(), c.port);
    // Rows with -1 leave the level unchecked.
    if (c.traceLevel >= 0) {
      EXPECT_EQ(Tracer::level(), c.traceLevel);
    }
    // Good options must be silent, and a failure must name an option on standard error.
    if (c.valid) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(errors.find("[velmora] error: option --"), std::string::npos) << errors;
    }
  }
  // Leaves the defaults behind for the tests that run after this one.
  CommandArgs::reset();
  Tracer::setLevel(Tracer::Warnings);
}

TEST(CommandArgs, UsageHasOneLinePerOptionWithItsDefault) {
  testing::internal::CaptureStdout();
  CommandArgs::printUsage();
  std::string usage = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  // Only text ended by a newline counts as a line, so a last line without one would be missing
  // from the count below.
  for (size_t start = 0, end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(usage.substr(start, end - start));
  // An assertion that ends the test, because the checks below index the lines directly.
  ASSERT_EQ(lines.size(), 5u) << usage;
  EXPECT_NE(lines[0].find("--revent-host NAME"), std::string::npos);
  EXPECT_NE(lines[0].find("host name"), std::string::npos);
  EXPECT_NE(lines[1].find("--revent-port PORT"), std::string::npos);
  EXPECT_NE(lines[1].find("1883"), std::string::npos);
  // The space at the end pins where the placeholder stops.
  EXPECT_NE(lines[2].find("--revent-broker HOST[:PORT][,...] "), std::string::npos);
  EXPECT_NE(lines[2].find("VELMORA_MQTT_BROKER"), std::string::npos);
  EXPECT_NE(lines[3].find("--revent-id ID"), std::string::npos);
  EXPECT_NE(lines[3].find("VELMORA_REVENT_ID"), std::string::npos);
  EXPECT_NE(lines[4].find("--trace LEVEL"), std::string::npos);
}

// Checks where the broker comes from: the option wins over the environment variable as a whole, so
// "site" beside "envsite:2000" gives port 1883, not 2000. A port written with the host is used;
// without one, --revent-port counts, and then 1883.
TEST(CommandArgs, SiteBrokerFromTheOptionOrTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char *environment;  // VELMORA_MQTT_BROKER, or none
    bool named;
    bool rejected;
    std::string host;
    int port;
    std::vector<std::string> others = {};  // further nodes, as host:port
  };
  // An empty variable counts as unset, but an empty option is an error. An IPv6 address needs
  // brackets only when a port follows: "::1" is all host, "[::1]:7" is host "::1" and port 7. One
  // empty entry in a list, even after a last comma, rejects the whole list.
  const std::vector<Case> cases = {
      {{"prog"}, nullptr, false, false, "", 0},
      // The nodes of one site broker, tried in turn.
      {{"prog", "--revent-broker", "a:1,b,[::1]:3"}, nullptr, true, false, "a", 1, {"b:1883", "::1:3"}},
      {{"prog"}, "a,b:2", true, false, "a", 1883, {"b:2"}},
      {{"prog", "--revent-broker", "a:1,,b"}, nullptr, true, true, "", 0},
      {{"prog", "--revent-broker", "a:1,"}, nullptr, true, true, "", 0},
      {{"prog"}, "", false, false, "", 0},
      {{"prog", "--revent-broker", "site"}, nullptr, true, false, "site", 1883},
      {{"prog", "--revent-broker=site:1884"}, nullptr, true, false, "site", 1884},
      {{"prog", "--revent-broker", "site", "--revent-port", "99"}, nullptr, true, false, "site", 99},
      {{"prog", "--revent-broker", "[::1]:7"}, nullptr, true, false, "::1", 7},
      {{"prog", "--revent-broker", "::1"}, nullptr, true, false, "::1", 1883},
      {{"prog"}, "envsite:2000", true, false, "envsite", 2000},
      {{"prog", "--revent-broker", "site"}, "envsite:2000", true, false, "site", 1883},
      // Unusable: said, and nothing else is used in its place.
      {{"prog", "--revent-broker", "site:"}, nullptr, true, true, "", 0},
      {{"prog", "--revent-broker", "site:0"}, nullptr, true, true, "", 0},
      {{"prog", "--revent-broker", "site:x"}, nullptr, true, true, "", 0},
      {{"prog", "--revent-broker="}, nullptr, true, true, "", 0},
      {{"prog", "--revent-broker", "[::1"}, nullptr, true, true, "", 0},
      {{"prog"}, ":5", true, true, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.environment ? c.environment : "(unset)"));
    CommandArgs::reset();
    // Set or cleared for each row, so that neither the row before nor the shell running the test
    // decides the result.
    if (c.environment != nullptr) {
      setenv("VELMORA_MQTT_BROKER", c.environment, 1);
    } else {
      unsetenv("VELMORA_MQTT_BROKER");
    }
    initOptionsQuietly(c.args);
    std::string host;
    int port = 0;
    bool rejected = false;
    // A rejected value still counts as named, which lets a caller tell a broken setting from none
    // at all.
    EXPECT_EQ(CommandArgs::reventBroker(host, port, rejected), c.named);
    EXPECT_EQ(rejected, c.rejected);
    // The empty host and port 0 in the other rows are fillers and are not compared.
    if (c.named && !c.rejected) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      std::vector<std::pair<std::string, int>> brokers;
      ASSERT_TRUE(CommandArgs::reventBrokers(brokers, rejected));
      std::vector<std::string> others;
      // Starts at 1 because host and port above already cover the first node. For "a:1,b,[::1]:3"
      // this leaves "b:1883" and "::1:3", with the brackets gone.
      for (size_t i = 1; i < brokers.size(); ++i)
        others.push_back(brokers[i].first + ":" + std::to_string(brokers[i].second));
      EXPECT_EQ(others, c.others);
    }
  }
  unsetenv("VELMORA_MQTT_BROKER");
  CommandArgs::reset();
}

TEST(CommandArgs, ReventHostDefaultsToTheMachinesName) {
  char machine[256] = {};
  // One byte is held back, so the zero-filled buffer stays terminated even when the name is cut
  // short.
  ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string host;
    bool valid;
  };
  // A name is taken byte for byte, even with a UTF-8 letter, '/' and '#'. An empty or missing
  // value makes init fail, yet the host still reads as the machine's name, unlike a rejected port,
  // which reads 0.
  const std::vector<Case> cases = {
      {{"prog", "a"}, machine, true},
      {{"prog", "--revent-host", "hostA", "a"}, "hostA", true},
      {{"prog", "--revent-host=h\xc3\xa9/#"}, "h\xc3\xa9/#", true},
      {{"prog", "--revent-host="}, machine, false},
      {{"prog", "--revent-host"}, machine, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandArgs::reset();
    Argv argv(c.args);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CommandArgs::init(argv.argc, argv.pointers.data()), c.valid);
    // The text is not needed, but the capture has to end before the next row starts another.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(CommandArgs::reventHost(), c.host);
  }
  CommandArgs::reset();
}

TEST(Managers, InitTwiceKeepsWhatWasThere) {
  EventManager::init();
  std::vector<std::string> seen;
  EventManager::subscribe(
      "ping", [&](const std::string &type, const std::string &payload) { seen.push_back(type + ":" + payload); });
  // The second init comes between subscribing and posting, so a subscription it dropped would show
  // as a missing delivery.
  EventManager::init();
  ASSERT_TRUE(EventManager::post("ping", "1"));
  // post only queues the event; the handler runs once the event loop is turned below.
  EXPECT_TRUE(seen.empty()) << "delivered inside post()";
  QCoreApplication::processEvents();
  // Comparing the whole list also catches an event delivered twice.
  EXPECT_EQ(seen, std::vector<std::string>{"ping:1"});

  GServiceManager::init();
  GServiceManager::registerService("test-service");
  GServiceManager::init();
  EXPECT_TRUE(GServiceManager::hasService("test-service"));
  REventClient *client = REventClient::instance();
  // One client serves the whole process, so a second call must give the same pointer.
  EXPECT_EQ(REventClient::instance(), client);
  EXPECT_TRUE(GServiceManager::hasService("remote-events"));
}

TEST(ProcessIdentity, AGivenNameIsTakenAsItIs) {
  // The first row counts on the variable being unset, whatever the shell passed in.
  unsetenv("VELMORA_REVENT_ID");
  const velmora::ProcessRole role{"host.a", "eventcat", "root", {"T"}};
  struct Case {
    std::vector<std::string> args;
    const char *environment;
    std::string clientId;  // empty: a problem is said
    bool given;
  };
  // With no name given, the id is the one roleName builds from the role. The option wins over the
  // variable. An unusable name is not replaced by the role's: the id stays empty and `given` is
  // false.
  const std::vector<Case> cases = {
      {{"prog"}, nullptr, velmora::roleName(role), false},
      {{"prog", "--revent-id", "listener-1"}, nullptr, "listener-1", true},
      {{"prog"}, "from-env", "from-env", true},
      {{"prog", "--revent-id=opt"}, "from-env", "opt", true},
      {{"prog", "--revent-id", "no spaces"}, nullptr, "", false},
      {{"prog"}, "a/b", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back() + (c.environment ? std::string(" env ") + c.environment : ""));
    CommandArgs::reset();
    if (c.environment) setenv("VELMORA_REVENT_ID", c.environment, 1);
    initOptionsQuietly(c.args);
    const ProcessIdentity identity = processIdentity(role);
    EXPECT_EQ(identity.clientId, c.clientId);
    EXPECT_EQ(identity.given, c.given);
    // A problem is said exactly when there is no id, so a caller may test either one.
    EXPECT_EQ(identity.problem.empty(), !c.clientId.empty()) << identity.problem;
    unsetenv("VELMORA_REVENT_ID");
  }
  CommandArgs::reset();
}

}  // namespace

// The application object has to exist before the tests run, because the Managers test turns its
// event loop to get a posted event delivered.
int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
