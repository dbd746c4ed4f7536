// SPDX-License-Identifier: BSD-3-Clause
// eventcat's posting side stopped by a signal while its input is still open:
// it posts what it has, waits for the broker to hold it, and ends; its
// listening side ended by a count of events or by a time without one.

#include "ChildProcess.h"
#include "EventLines.h"
#include "RunProgram.h"
#include "TestBroker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string hostA = "127.0.0.1";
const std::string hostB = "127.0.0.2";

// Generous bounds: a loaded machine, the sanitizers.
constexpr int kPatienceMs = 30000;

std::vector<std::string> on(const std::string &host, int port, std::vector<std::string> args) {
  args.insert(args.end(), {"--revent-host", host, "--revent-port", std::to_string(port)});
  return args;
}

// Posts numbered probes until the listener prints one: then the link, the
// subscriptions and both connections are in place.
bool waitForFlow(ChildProcess &poster, ChildProcess &listener) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  for (int probe = 0; std::chrono::steady_clock::now() < deadline; ++probe) {
    poster.writeLine("probe " + std::to_string(probe));
    std::string line;
    while (listener.readLine(line, 100))
      if (line.rfind("probe ", 0) == 0) return true;
  }
  return false;
}

// Reads the listener's lines, probes aside, until all of `wanted` came.
std::set<std::string> awaitLines(ChildProcess &listener, const std::set<std::string> &wanted) {
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  std::string line;
  while (seen != wanted && std::chrono::steady_clock::now() < deadline)
    if (listener.readLine(line, 100) && line.rfind("probe ", 0) != 0) seen.insert(line);
  return seen;
}

TEST(EventcatPost, StopSignalPostsWhatItHasAndEndsWithZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    TwoHosts hosts;
    ASSERT_TRUE(hosts.ok());
    const ProgramRun link = runProgram(LINKRELAY_BIN, on(hostA, hosts.port, {"import", hostB, "T", "yes"}));
    ASSERT_EQ(link.status, 0) << link.err;

    ChildProcess listener(EVENTCAT_BIN, on(hostA, hosts.port, {"listen", "T"}));
    listener.filterLines(payloadOfEventLine);
    ChildProcess poster(EVENTCAT_BIN, on(hostB, hosts.port, {"post", "T"}));
    ASSERT_TRUE(waitForFlow(poster, listener));

    // The input stays open: only the signal can end the run.
    ASSERT_TRUE(poster.writeLine("first"));
    ASSERT_TRUE(poster.writeLine("second"));
    EXPECT_EQ(poster.finish(signal, kPatienceMs), 0) << poster.errorOutput();
    EXPECT_EQ(poster.errorOutput(), "");
    EXPECT_EQ(awaitLines(listener, {"first", "second"}), (std::set<std::string>{"first", "second"}));
    EXPECT_EQ(listener.finish(SIGTERM), 0);
  }
}

// An operator's quick check: a listener told to end after three events
// prints three and ends with 0, though more keep coming; one whose broker
// carries nothing ends after its --timeout with 27, unless a count ends it
// first.
TEST(EventcatListen, CountAndTimeoutEndTheListener) {
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  const ProgramRun link = runProgram(LINKRELAY_BIN, on(hostA, hosts.port, {"import", hostB, "T", "yes"}));
  ASSERT_EQ(link.status, 0) << link.err;
  const struct {
    std::vector<std::string> limits;
    bool post;  // events keep coming while the listener runs
    size_t lines;
    int status;
  } cases[] = {
      {{"--count", "3"}, true, 3, 0},
      {{"--count=2", "--timeout", "60"}, true, 2, 0},
      {{"--timeout", "0.5"}, false, 0, 27},
      {{"--timeout=1", "--count", "5"}, false, 0, 27},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"listen", "T"};
    args.insert(args.end(), c.limits.begin(), c.limits.end());
    SCOPED_TRACE(args[2] + " " + (args.size() > 3 ? args[3] : ""));
    ChildProcess listener(EVENTCAT_BIN, on(hostA, hosts.port, args));
    std::unique_ptr<ChildProcess> poster;
    if (c.post) poster = std::make_unique<ChildProcess>(EVENTCAT_BIN, on(hostB, hosts.port, {"post", "T"}));
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (int event = 0; !listener.outputEnded() && std::chrono::steady_clock::now() < deadline; ++event) {
      if (poster) poster->writeLine("event " + std::to_string(event));
      std::string line;
      while (listener.readLine(line, 100)) lines.push_back(line);
    }
    EXPECT_EQ(listener.finish(0, kPatienceMs), c.status) << listener.errorOutput();
    EXPECT_EQ(lines.size(), c.lines);
    for (const std::string &line : lines) EXPECT_EQ(payloadOfEventLine(line).rfind("event ", 0), 0u) << line;
  }
}

// Limits that cannot be kept are a wrong command line, said before anything
// is heard.
TEST(EventcatListen, WrongLimitsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char *said;
  } cases[] = {
      {{"listen", "T", "--count", "0"}, "eventcat: --count takes a whole number of events from 1 up, not \"0\""},
      {{"listen", "T", "--count", "2x"}, "eventcat: --count takes a whole number of events from 1 up, not \"2x\""},
      {{"listen", "T", "--count"}, "eventcat: --count takes a whole number of events from 1 up, not \"\""},
      {{"listen", "T", "--timeout", "0"}, "eventcat: --timeout takes a number of seconds above 0, not \"0\""},
      {{"listen", "T", "--timeout=-1"}, "eventcat: --timeout takes a number of seconds above 0, not \"-1\""},
      {{"listen", "T", "--timeout", "nan"}, "eventcat: --timeout takes a number of seconds above 0, not \"nan\""},
      {{"post", "T", "--count", "1"}, "eventcat: --count and --timeout are listen's alone"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.said);
    const ProgramRun run = runProgram(EVENTCAT_BIN, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.said);
    EXPECT_NE(run.err.find("Usage: eventcat listen|post TYPE"), std::string::npos) << run.err;
  }
}

}  // namespace
