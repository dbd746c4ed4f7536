// SPDX-License-Identifier: BSD-3-Clause
// The guard's rule that tells a stuck read from a slow one, look by look,
// and the guard at work on a process whose guarded part stands for a read.
// The programs' runs on models whose read never ends are in the robustness
// tests.

#include "UnderGuard.h"
#include "guardedrun/GuardedRun.h"
#include "guardedrun/ReadStall.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

double cpuSeconds() {
  timespec used;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
}

// Work that stands for a read, each for a given time of CPU, several times
// the allowance without progress the guard is given below.
void convertGrowingTheModel(double seconds) {
  std::vector<std::vector<char>> model;
  const double start = cpuSeconds();
  while (cpuSeconds() - start < seconds) {
    const double slice = cpuSeconds();
    while (cpuSeconds() - slice < 0.01) {
    }
    model.emplace_back(64 * 1024, 'x');
  }
}

void parseDecompressedValues(double seconds) {
  unsigned long long parsed = 0;
  const double start = cpuSeconds();
  while (cpuSeconds() - start < seconds) guardedrun::guardedReadAdvanced(++parsed);
}

void readFromADevice(double seconds) {
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  char buffer[4096];
  const double start = cpuSeconds();
  while (cpuSeconds() - start < seconds && read(zero, buffer, sizeof buffer) > 0) {
  }
  close(zero);
}

// The guard judges a read on what it parses, not on the bytes it pulls in,
// as it sees the reading process: a conversion that builds the model, or a
// slow decompressor whose values keep coming, reads no byte for longer than
// the allowance and is let be; a read spinning on a device pulls bytes
// without end and is ended. The programs' runs on a model whose read never
// ends (in the robustness tests) show the default allowance at work.
TEST(GuardedRead, JudgedOnWhatItParses) {
  struct Case {
    const char *name;
    void (*work)(double);
    double seconds;
    int status;
  };
  const Case cases[] = {
      {"conversion that builds the model", convertGrowingTheModel, 0.8, 0},
      {"values parsed from a slow decompressor", parseDecompressedValues, 0.8, 0},
      {"read spinning on a device", readFromADevice, 60.0, kGuardStalled},
  };
  guardedrun::StallAllowance small;
  small.seconds = 0.2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusUnderGuard(c.work, c.seconds, small), c.status);
  }
}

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
