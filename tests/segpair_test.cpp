// SPDX-License-Identifier: BSD-3-Clause
// The test record that segwriter stores and segreader prints, and the two
// programs running side by side on a segment of their own.

#include "AnotherUser.h"
#include "RunProgram.h"
#include <velmora/ShmManager.h>
#include "TestSegmentRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(TestSegmentRecord, ElementsWrapModulo2To32) {
  struct Case {
    std::int32_t n;
    std::int32_t square, cube;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {2, 4, 8},
      {3, 9, 27},
      {2048, 4194304, 0},                       // 2^33 leaves nothing in the low 32 bits
      {1290, 1664100, 2146689000},              // the last cube that fits
      {1291, 1666681, -2143282125},             // 2151685171 - 2^32
      {46340, 2147395600, 214822976},           // the last square that fits
      {46341, -2147479015, -1932785795},        // 2147488281 - 2^32
      {2147483647, 1, 2147483647},              // (2^31 - 1)^2 = 1, (2^31 - 1)^3 = 2^31 - 1 mod 2^32
      {-2147483647 - 1, 0, 0},                  // (-2^31)^2 = 2^62
      {-1, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    TestSegmentRecord record = makeTestSegmentRecord(c.n);
    EXPECT_EQ(record.element[0], c.n);
    EXPECT_EQ(record.element[1], c.square);
    EXPECT_EQ(record.element[2], c.cube);
    EXPECT_EQ(record.element[3], c.cube);
  }
}

TEST(TestSegmentRecord, CounterWrapsAfterTheLargestValue) {
  EXPECT_EQ(nextTestSegmentCounter(0), 1);
  EXPECT_EQ(nextTestSegmentCounter(2147483646), 2147483647);
  EXPECT_EQ(nextTestSegmentCounter(2147483647), -2147483647 - 1);
  EXPECT_EQ(nextTestSegmentCounter(-1), 0);
}

TEST(TestSegmentRecord, LaidOutAsFourNativeIntegers) {
  TestSegmentRecord record = makeTestSegmentRecord(3);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&record);
  // Little-endian on the machines this runs on: 3, 9, 27, 27.
  const unsigned char expected[16] = {3, 0, 0, 0, 9, 0, 0, 0, 27, 0, 0, 0, 27, 0, 0, 0};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 16),
            std::vector<unsigned char>(expected, expected + 16));
}

// Whole lines only: a program stopped by a signal may leave half a line.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The writer never flushes, nor does the reader while it waits, and both
// only end by a signal, so on a pipe their lines would die in the buffer;
// stdbuf makes standard output line-buffered. Under AddressSanitizer
// stdbuf's preloaded library comes before the runtime, which the runtime
// accepts once told to.
ProgramRun runLineBuffered(const char *program, RunOptions options) {
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return runProgram(STDBUF_BIN, {"-oL", program}, options);
}

ProgramRun runWriter(const RunOptions &options) { return runLineBuffered(SEGWRITER_BIN, options); }
ProgramRun runReader(const RunOptions &options) { return runLineBuffered(SEGREADER_BIN, options); }

// The line segreader prints for the record of counter value n.
std::string dataLineFor(std::int32_t n) {
  const TestSegmentRecord r = makeTestSegmentRecord(n);
  std::ostringstream line;
  line << "data: " << r.element[0] << "\t\t" << r.element[1] << "\t\t" << r.element[2] << "\t\t"
       << r.element[3];
  return line.str();
}

const std::string kWaiting = "waiting for valid getSegment(TestSegment)";

// The writer's lines: the greeting and set-up, one or more waiting passes,
// then "write data" once per record (none when it never got a segment).
void expectWriterLines(const std::string &out, bool wrote) {
  const std::vector<std::string> head = {"Hello", "\tworld", "init", "createSegment"};
  const std::vector<std::string> lines = linesOf(out);
  ASSERT_GT(lines.size(), head.size() + 1) << out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  std::size_t i = head.size();
  std::size_t passes = 0;
  for (; i + 1 < lines.size() && lines[i] == "got segment" && lines[i + 1] == kWaiting; i += 2) ++passes;
  EXPECT_GE(passes, 1u) << out;
  if (!wrote) {
    EXPECT_LE(lines.size() - i, 1u) << out;  // at most a pass cut short by the end
    if (i < lines.size()) {
      EXPECT_EQ(lines[i], "got segment");
    }
    return;
  }
  ASSERT_LT(i, lines.size()) << out;
  for (; i < lines.size(); ++i) EXPECT_EQ(lines[i], "write data") << "line " << i;
}

// The reader's lines: one or more waiting passes, then one data line per
// read, each the whole of one record (none when it never got a segment).
// Returns the highest counter value seen.
long expectReaderLines(const std::string &out, bool read) {
  const std::vector<std::string> lines = linesOf(out);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] == kWaiting) ++i;
  EXPECT_GE(i, 1u) << out;
  if (!read) {
    EXPECT_EQ(i, lines.size()) << out;
    return -1;
  }
  EXPECT_LT(i, lines.size()) << out;
  long highest = -1;
  for (; i < lines.size(); ++i) {
    // The first number names the record; the whole line must be that record's.
    long n = 0;
    EXPECT_EQ(std::sscanf(lines[i].c_str(), "data: %ld", &n), 1) << "line " << i << ": " << lines[i];
    EXPECT_TRUE(n >= INT32_MIN && n <= INT32_MAX) << lines[i];
    EXPECT_EQ(lines[i], dataLineFor(static_cast<std::int32_t>(n))) << "line " << i;
    if (n > highest) highest = n;
  }
  return highest;
}

TEST(SegPair, RunSideBySideWhicheverStartsFirst) {
  struct Case {
    const char *label;
    bool writerFirst;
  } cases[] = {{"writer-first", true}, {"reader-first", false}};

  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string prefix = "vtest-segpair-" + std::to_string(getpid()) + "-" + c.label + "-";
    const std::string segment = "/" + prefix + "velmora-9200-TestSegment";
    RunOptions first, second;
    first.env = second.env = {"VELMORA_SHM_PREFIX=" + prefix};
    first.timeoutMs = 2500;
    second.timeoutMs = 2000;

    ProgramRun writer, reader;
    std::thread firstRun([&] {
      if (c.writerFirst) writer = runWriter(first);
      else reader = runReader(first);
    });
    usleep(300000);  // let the first one get going
    if (c.writerFirst) reader = runReader(second);
    else writer = runWriter(second);
    firstRun.join();

    // The segment has the documented system-wide name.
    EXPECT_TRUE(fileExists("/dev/shm" + segment)) << segment;
    shm_unlink(segment.c_str());

    // Neither ends on its own, and neither complains.
    EXPECT_TRUE(writer.timedOut);
    EXPECT_TRUE(reader.timedOut);
    EXPECT_EQ(writer.err, "");
    EXPECT_EQ(reader.err, "");

    expectWriterLines(writer.out, true);
    EXPECT_GT(expectReaderLines(reader.out, true), 0) << reader.out;
  }
}

// What can go wrong with the segment while the two run: each says so on
// standard error once, even with the tracer at errors only, keeps its
// standard output as always and keeps running.
TEST(SegPair, TroubleIsReportedOnceAndBothKeepRunning) {
  enum When { Before, While };
  struct Case {
    const char *label;
    When when;
    // Done to the segment's system name, before both start or while they run.
    void (*act)(const std::string &systemName);
    const char *report;  // part of the one line each program reports
    bool served;         // whether the programs get a segment at all
    bool needsAnotherUser;
  } cases[] = {
      {"undersized", Before,
       [](const std::string &) { ASSERT_TRUE(ShmManager::createSegment("TestSegment", 8, 0)); },
       "lies outside the 8-byte segment", true, false},
      {"removed", While, [](const std::string &systemName) { ASSERT_EQ(shm_unlink(systemName.c_str()), 0); },
       "no longer usable: it was removed", true, false},
      {"truncated", While,
       [](const std::string &systemName) { ASSERT_EQ(truncate(("/dev/shm" + systemName).c_str(), 0), 0); },
       "no longer usable", true, false},
      {"squatted", Before,
       [](const std::string &systemName) {
         ASSERT_EQ(runAsAnotherUser([&] {
                     if (!ShmManager::createSegment("TestSegment", 16, 0)) return 1;
                     return chmod(("/dev/shm" + systemName).c_str(), 0666) == 0 ? 0 : 2;
                   }),
                   0);
       },
       "refused: it is a regular file owned by uid 65534", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsAnotherUser && !canActAsAnotherUser()) {
      std::printf("[  SKIPPED ] the \"%s\" case: only root can act as another user here\n", c.label);
      continue;
    }
    const std::string prefix = "vtest-segpair-" + std::to_string(getpid()) + "-" + c.label + "-";
    setenv("VELMORA_SHM_PREFIX", prefix.c_str(), 1);
    ASSERT_TRUE(ShmManager::init("localhost", 9200));
    const std::string systemName = ShmManager::systemName("TestSegment");

    if (c.when == Before) c.act(systemName);
    RunOptions options;
    options.env = {"VELMORA_SHM_PREFIX=" + prefix, "VELMORA_TRACE=0"};
    options.timeoutMs = 1800;
    ProgramRun writer, reader;
    std::thread writing([&] { writer = runWriter(options); });
    std::thread reading([&] { reader = runReader(options); });
    if (c.when == While) {
      usleep(800000);
      c.act(systemName);
    }
    writing.join();
    reading.join();
    shm_unlink(systemName.c_str());

    for (const ProgramRun *run : {&writer, &reader}) {
      EXPECT_TRUE(run->timedOut) << "ended on its own, status " << run->status << ", signal " << run->signal;
      const std::vector<std::string> reports = linesOf(run->err);
      ASSERT_EQ(reports.size(), 1u) << run->err;
      EXPECT_EQ(reports[0].rfind("[velmora] error: shared memory: ", 0), 0u) << reports[0];
      EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
    }
    expectWriterLines(writer.out, c.served);
    expectReaderLines(reader.out, c.served);
  }
  unsetenv("VELMORA_SHM_PREFIX");
}

}  // namespace
