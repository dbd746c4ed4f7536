#include "CommandArgs.h"
#include "EventManager.h"
#include "GServiceManager.h"
#include "REventClient.h"
#include "Tracer.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Holds an argument vector the way main receives it: writable, null-ended.
struct Argv {
  explicit Argv(std::vector<std::string> words) : storage(std::move(words)) {
    for (auto &word : storage) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(storage.size());
  }
  std::vector<std::string> remaining() const {
    return std::vector<std::string>(pointers.begin(), pointers.begin() + argc);
  }
  std::vector<std::string> storage;
  std::vector<char *> pointers;
  int argc = 0;
};

TEST(CommandArgs, TakesOutItsOptionsAndKeepsTheRestInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> remaining;
    int port;  // 0: rejected
    bool valid;
    int traceLevel;  // -1: not given
  };
  const std::vector<Case> cases = {
      {{"prog"}, {"prog"}, 9300, true, -1},
      {{"prog", "a", "--revent-port", "1234", "b"}, {"prog", "a", "b"}, 1234, true, -1},
      {{"prog", "--trace", "2", "x", "--revent-port=77", "y"}, {"prog", "x", "y"}, 77, true, 2},
      {{"prog", "--trace=debug", "x"}, {"prog", "x"}, 9300, true, 3},
      {{"prog", "--revent-port", "65535"}, {"prog"}, 65535, true, -1},
      // Not ours: near misses, single dashes and foreign values stay, in order.
      {{"prog", "--unknown", "v", "-revent-port", "5", "--revent-portx", "--trace2", "z"},
       {"prog", "--unknown", "v", "-revent-port", "5", "--revent-portx", "--trace2", "z"},
       9300, true, -1},
      // Missing values: the option goes, the next option is not swallowed.
      {{"prog", "a", "--revent-port"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "--trace", "0", "a"}, {"prog", "a"}, 0, false, 0},
      {{"prog", "--revent-port="}, {"prog"}, 0, false, -1},
      // A value is the whole word: no leading space or plus sign.
      {{"prog", "--revent-port", " 80", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "+80", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port=\t80"}, {"prog"}, 0, false, -1},
      {{"prog", "--trace", " 2", "a"}, {"prog", "a"}, 9300, false, -1},
      {{"prog", "--trace=+2", "a"}, {"prog", "a"}, 9300, false, -1},
      {{"prog", "--trace", "-", "a"}, {"prog", "a"}, 9300, false, -1},
      // "--" ends the options; the words after it are the program's.
      {{"prog", "a", "--", "--trace", "3", "--revent-port=1", "--", "b"},
       {"prog", "a", "--trace", "3", "--revent-port=1", "--", "b"}, 9300, true, -1},
      {{"prog", "--trace", "2", "--"}, {"prog"}, 9300, true, 2},
      {{"prog", "--revent-port", "--", "x"}, {"prog", "x"}, 0, false, -1},
      // Malformed values go with their option.
      {{"prog", "--revent-port", "12ab", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "0", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "65536", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "-5", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--revent-port", "99999999999999999999", "a"}, {"prog", "a"}, 0, false, -1},
      {{"prog", "--trace", "loud", "a"}, {"prog", "a"}, 9300, false, -1},
      {{"prog", "--trace", "4", "a"}, {"prog", "a"}, 9300, false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandArgs::reset();
    Tracer::setLevel(Tracer::Warnings);
    Argv argv(c.args);
    testing::internal::CaptureStderr();
    bool valid = CommandArgs::init(argv.argc, argv.pointers.data());
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(argv.remaining(), c.remaining);
    EXPECT_EQ(argv.pointers[argv.argc], nullptr);
    EXPECT_EQ(CommandArgs::reventPort(), c.port);
    if (c.traceLevel >= 0) {
      EXPECT_EQ(Tracer::level(), c.traceLevel);
    }
    if (c.valid) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(errors.find("[velmora] error: option --"), std::string::npos) << errors;
    }
  }
  CommandArgs::reset();
  Tracer::setLevel(Tracer::Warnings);
}

TEST(CommandArgs, UsageHasOneLinePerOptionWithItsDefault) {
  testing::internal::CaptureStdout();
  CommandArgs::printUsage();
  std::string usage = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(usage.substr(start, end - start));
  ASSERT_EQ(lines.size(), 2u) << usage;
  EXPECT_NE(lines[0].find("--revent-port PORT"), std::string::npos);
  EXPECT_NE(lines[0].find("9300"), std::string::npos);
  EXPECT_NE(lines[1].find("--trace LEVEL"), std::string::npos);
}

TEST(Managers, InitTwiceKeepsWhatWasThere) {
  EventManager::init();
  std::vector<std::string> seen;
  EventManager::subscribe("ping", [&](const std::string &type, const std::string &payload) {
    seen.push_back(type + ":" + payload);
  });
  EventManager::init();
  ASSERT_TRUE(EventManager::post("ping", "1"));
  EXPECT_TRUE(seen.empty()) << "delivered inside post()";
  QCoreApplication::processEvents();
  EXPECT_EQ(seen, std::vector<std::string>{"ping:1"});

  GServiceManager::init();
  GServiceManager::registerService("test-service");
  GServiceManager::init();
  EXPECT_TRUE(GServiceManager::hasService("test-service"));
  REventClient *client = REventClient::instance();
  EXPECT_EQ(REventClient::instance(), client);
  EXPECT_TRUE(GServiceManager::hasService("remote-events"));
}

// Points the client at `port` through the option, as a program would.
void useReventPort(int port) {
  Argv argv({"prog", "--revent-port", std::to_string(port)});
  ASSERT_TRUE(CommandArgs::init(argv.argc, argv.pointers.data()));
}

// Everything one connection to `server` carried, up to its end.
std::string receiveOne(QTcpServer &server) {
  if (!server.waitForNewConnection(10000)) return "<no connection>";
  QTcpSocket *socket = server.nextPendingConnection();
  QByteArray data;
  while (true) {
    data += socket->readAll();
    if (socket->state() == QAbstractSocket::UnconnectedState) break;
    if (!socket->waitForReadyRead(10000)) {
      data += socket->readAll();
      break;
    }
  }
  delete socket;
  return data.toStdString();
}

TEST(REventClient, ListenerReceivesOneLineWithExactlyTheFieldsSent) {
  struct Case {
    bool import;
    std::string eventType;
    std::string host;
    bool flag;
  };
  // The hostile type tries to end the line and start a forged second request.
  const std::string forged =
      "evil\"}\n{\"version\":1,\"request\":\"export\",\"eventType\":\"x\",\"host\":\"h\",\"flag\":true}\n";
  const std::vector<Case> cases = {
      {true, "typeB", "127.0.0.1", true},
      {false, "typeB", "127.0.0.1", false},
      {true, "t", "localhost", false},  // may try ::1 first; the server is on 127.0.0.1
      {false, forged, "127.0.0.1", true},
      {true, "quote\" back\\slash\ttab\r\x01", "127.0.0.1", false},
      {true, "W\xc3\xa4rme \xe2\x82\xac", "127.0.0.1", true},
      {true, "", "127.0.0.1", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.eventType + " @ " + c.host);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    useReventPort(server.serverPort());
    bool delivered = c.import ? REventClient::importRemoteEvents(c.eventType, c.host, c.flag)
                              : REventClient::exportRemoteEvents(c.eventType, c.host, c.flag);
    ASSERT_TRUE(delivered);
    std::string received = receiveOne(server);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.find('\n'), received.size() - 1) << "not exactly one line: " << received;

    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(received), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << received;
    ASSERT_TRUE(document.isObject());
    QJsonObject fields = document.object();
    EXPECT_EQ(fields.size(), 5) << received;
    EXPECT_EQ(fields.value("version").toInt(), 1);
    EXPECT_EQ(fields.value("request").toString().toStdString(), c.import ? "import" : "export");
    EXPECT_EQ(fields.value("eventType").toString().toStdString(), c.eventType);
    EXPECT_EQ(fields.value("host").toString().toStdString(), c.host);
    ASSERT_TRUE(fields.value("flag").isBool());
    EXPECT_EQ(fields.value("flag").toBool(), c.flag);
  }
  CommandArgs::reset();
}

// A loopback port that nobody listens on: bound once, then released.
int refusedPort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
  int port = server.serverPort();
  server.close();
  return port;
}

TEST(REventClient, UndeliverableRequestsFailWithHostAndReason) {
  struct Case {
    std::string name;
    std::string eventType;
    std::string host;
    int port;  // 0: leave the option rejected
    std::string reason;
  };
  const int refused = refusedPort();
  ASSERT_NE(refused, 0);
  const std::vector<Case> cases = {
      {"refused port", "t", "127.0.0.1", refused, "refused"},
      {"unresolvable name", "t", "nonexistent.invalid", refused, "name lookup"},
      {"empty host", "t", "", refused, "empty"},
      {"NUL inside host", "t", std::string("localhost\0.example", 18), refused, "NUL"},
      {"event type not UTF-8", "bad\xff", "127.0.0.1", refused, "UTF-8"},
      {"oversized event type", std::string(70000, 'x'), "127.0.0.1", refused, "longer than"},
      {"rejected port option", "t", "127.0.0.1", 0, "--revent-port"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.port != 0) {
      useReventPort(c.port);
    } else {
      Argv argv({"prog", "--revent-port", "none"});
      testing::internal::CaptureStderr();
      CommandArgs::init(argv.argc, argv.pointers.data());
      testing::internal::GetCapturedStderr();
    }
    testing::internal::CaptureStderr();
    bool delivered = REventClient::importRemoteEvents(c.eventType, c.host, true);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(delivered);
    EXPECT_NE(errors.find("[velmora] error: remote-event import"), std::string::npos) << errors;
    std::string shownHost = c.host.substr(0, c.host.find('\0'));
    EXPECT_NE(errors.find("host \"" + shownHost), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
  }
  CommandArgs::reset();
}

// A listener whose accept queue is full drops new connection attempts
// without answering, like a host that has gone silent.
TEST(REventClient, SilentServiceEndsWithinTheBound) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  // Fill the queue; none of these is ever accepted.
  std::vector<QTcpSocket *> fillers;
  for (int i = 0; i < 4; ++i) {
    auto *filler = new QTcpSocket;
    filler->connectToHost(QHostAddress::LocalHost, port);
    filler->waitForConnected(200);
    fillers.push_back(filler);
  }

  useReventPort(port);
  testing::internal::CaptureStderr();
  bool delivered = REventClient::exportRemoteEvents("t", "127.0.0.1", false);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(delivered);
  EXPECT_NE(errors.find("host \"127.0.0.1\""), std::string::npos) << errors;
  for (QTcpSocket *filler : fillers) delete filler;
  close(listener);
  CommandArgs::reset();
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
