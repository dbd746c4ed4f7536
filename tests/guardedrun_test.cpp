// SPDX-License-Identifier: BSD-3-Clause
// The guard's rule that tells a stuck read from a slow one, in-process, look
// by look. The guard at work on a reading process, and the programs' runs on
// models whose read never ends, are in the robustness tests.

#include "guardedrun/ReadStall.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The judgement itself, look by look: CPU time used since the reader last
// moved on, against the allowance at its position in its files.
TEST(ReadStallJudge, StuckOnlyWhenCPUTimeIsSpentWithoutMovingOn) {
  const guardedrun::StallAllowance standard;  // what the programs use
  guardedrun::StallAllowance tight;
  tight.seconds = 1.0;
  tight.secondsPerMiB = 0.5;
  const unsigned long long MiB = 1024 * 1024;
  struct Look {
    guardedrun::ReadProgress progress;  // parsed, position, memory (kB), CPU seconds
    bool stalled;
  };
  struct Case {
    const char *name;
    guardedrun::StallAllowance allowance;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"the first look only starts the count", standard, {{{0, 0, 100, 500.0}, false}}},
      {"spinning past five seconds",
       standard,
       {{{7, 0, 100, 1.0}, false}, {{7, 0, 100, 5.9}, false}, {{7, 0, 100, 6.1}, true}}},
      {"a second per MiB read",
       standard,
       {{{0, 2 * MiB, 100, 0.0}, false}, {{0, 2 * MiB, 100, 6.9}, false}, {{0, 2 * MiB, 100, 7.1}, true}}},
      {"waiting uses no CPU time",
       standard,
       {{{0, 0, 100, 1.0}, false}, {{0, 0, 100, 1.0}, false}, {{0, 0, 100, 1.0}, false}}},
      {"values parsed move it on",
       tight,
       {{{1, 0, 100, 0.0}, false},
        {{2, 0, 100, 0.9}, false},
        {{3, 0, 100, 1.8}, false},
        {{3, 0, 100, 2.7}, false},
        {{3, 0, 100, 2.9}, true}}},
      {"a position in the files moves it on",
       tight,
       {{{0, 10, 100, 0.0}, false}, {{0, 20, 100, 0.9}, false}, {{0, 30, 100, 1.8}, false}, {{0, 30, 100, 2.9}, true}}},
      {"memory that grows moves it on",
       tight,
       {{{0, 0, 100, 0.0}, false}, {{0, 0, 200, 0.9}, false}, {{0, 0, 300, 1.8}, false}, {{0, 0, 300, 2.9}, true}}},
      {"memory that shrinks does not",
       tight,
       {{{0, 0, 300, 0.0}, false}, {{0, 0, 200, 0.9}, false}, {{0, 0, 100, 1.1}, true}}},
      {"memory that grows again after shrinking does",
       tight,
       {{{0, 0, 300, 0.0}, false},
        {{0, 0, 200, 0.5}, false},
        {{0, 0, 250, 0.9}, false},
        {{0, 0, 250, 1.8}, false},
        {{0, 0, 250, 2.0}, true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    guardedrun::ReadStallJudge judge(c.allowance);
    for (size_t i = 0; i < c.looks.size(); ++i)
      EXPECT_EQ(judge.stalled(c.looks[i].progress), c.looks[i].stalled) << "look " << i;
  }
}

}  // namespace
