// SPDX-License-Identifier: BSD-3-Clause
// eventcat's posting side stopped by a signal while its input is still open:
// it posts what it has, waits for the broker to hold it, and ends.

#include "ChildProcess.h"
#include "EventLines.h"
#include "RunProgram.h"
#include "TestBroker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

}  // namespace
