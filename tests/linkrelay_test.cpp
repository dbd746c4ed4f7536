#include "RunProgram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string usageText =
    "Usage: ./linkrelay [import|export] [hostname] [eventtype][yes|no] [Other Options]\n"
    "Other Options: \n";

// Collects every connection made to a loopback port, each as the bytes it
// carried up to its end, until stopped.
class Listener {
public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    stop();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

  // The program has ended by now, so any connection it made is queued:
  // one last look after the stop request picks it up.
  std::vector<std::string> stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

private:
  void run() {
    while (true) {
      pollfd watch{fd_, POLLIN, 0};
      bool last = stopping_;
      if (poll(&watch, 1, last ? 0 : 20) > 0) {
        int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) received_.push_back(readAll(connection));
        continue;
      }
      if (last) return;
    }
  }
  static std::string readAll(int connection) {
    std::string data;
    char buffer[4096];
    pollfd watch{connection, POLLIN, 0};
    // Bounded so that a client that never closes cannot hang the test.
    while (poll(&watch, 1, 10000) > 0) {
      ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      data.append(buffer, got);
    }
    close(connection);
    return data;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::string> received_;
};

// The request line the client sends; its encoder writes the keys sorted.
std::string requestLine(const std::string &request, const std::string &eventType,
                        const std::string &host, bool flag) {
  return "{\"eventType\":\"" + eventType + "\",\"flag\":" + (flag ? "true" : "false") +
         ",\"host\":\"" + host + "\",\"request\":\"" + request + "\",\"version\":1}\n";
}

struct Case {
  std::string name;
  std::vector<std::string> args;  // "PORT" stands for the listener's port
  int status;
  std::string stdoutStart;  // what standard output begins with
  std::vector<std::string> requests;
};

TEST(Linkrelay, CommandLineTable) {
  const std::string unknown = "Unknown command: ";
  const std::vector<Case> cases = {
      {"no arguments", {"--revent-port", "PORT"}, 255, usageText, {}},
      {"flag missing", {"import", "127.0.0.1", "t", "--revent-port", "PORT"}, 255, usageText, {}},
      {"option between positionals is not counted",
       {"import", "127.0.0.1", "--revent-port", "PORT", "t"}, 255, usageText, {}},
      {"unknown command", {"fetch", "127.0.0.1", "t", "yes", "--revent-port", "PORT"}, 255,
       unknown + "fetch\n" + usageText, {}},
      {"capitalised import", {"Import", "127.0.0.1", "t", "yes", "--revent-port", "PORT"}, 255,
       unknown + "Import\n" + usageText, {}},
      {"capitalised export", {"EXPORT", "127.0.0.1", "t", "yes", "--revent-port", "PORT"}, 255,
       unknown + "EXPORT\n" + usageText, {}},
      {"import: event type first, host second",
       {"import", "127.0.0.1", "typeB", "yes", "--revent-port", "PORT"}, 0, "",
       {requestLine("import", "typeB", "127.0.0.1", true)}},
      {"export by name", {"export", "localhost", "typeB", "no", "--revent-port", "PORT"}, 0, "",
       {requestLine("export", "typeB", "localhost", false)}},
      {"options first", {"--revent-port", "PORT", "--trace", "0", "export", "127.0.0.1", "t", "yes"},
       0, "", {requestLine("export", "t", "127.0.0.1", true)}},
      {"fifth argument ignored",
       {"import", "127.0.0.1", "t", "yes", "extra", "--revent-port", "PORT"}, 0, "",
       {requestLine("import", "t", "127.0.0.1", true)}},
      {"flag Yes", {"import", "127.0.0.1", "t", "Yes", "--revent-port", "PORT"}, 0, "",
       {requestLine("import", "t", "127.0.0.1", false)}},
      {"flag with trailing blank", {"import", "127.0.0.1", "t", "yes ", "--revent-port", "PORT"}, 0,
       "", {requestLine("import", "t", "127.0.0.1", false)}},
      {"flag y", {"import", "127.0.0.1", "t", "y", "--revent-port", "PORT"}, 0, "",
       {requestLine("import", "t", "127.0.0.1", false)}},
      {"empty flag", {"import", "127.0.0.1", "t", "", "--revent-port", "PORT"}, 0, "",
       {requestLine("import", "t", "127.0.0.1", false)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    std::vector<std::string> args = c.args;
    for (auto &arg : args)
      if (arg == "PORT") arg = std::to_string(listener.port());
    ProgramRun run = runProgram(LINKRELAY_BIN, args);
    std::vector<std::string> received = listener.stop();
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.substr(0, c.stdoutStart.size()), c.stdoutStart) << run.out;
    if (!c.stdoutStart.empty()) {
      // The framework's option list closes the usage text.
      EXPECT_NE(run.out.find("  --revent-port PORT", c.stdoutStart.size()), std::string::npos);
    } else {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(received, c.requests);
  }
}

TEST(Linkrelay, UndeliveredRequestEndsWithStatusOne) {
  int port;
  {
    Listener gone;  // its port is free again once it is gone
    port = gone.port();
  }
  ASSERT_NE(port, 0);
  for (const char *command : {"import", "export"}) {
    SCOPED_TRACE(command);
    ProgramRun run = runProgram(
        LINKRELAY_BIN, {command, "127.0.0.1", "t", "yes", "--revent-port", std::to_string(port)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("host \"127.0.0.1\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
  }
}

}  // namespace
