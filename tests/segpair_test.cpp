// SPDX-License-Identifier: BSD-3-Clause
// The test record that segwriter stores and segreader prints, and the two
// programs running side by side on a segment of their own.

#include "AnotherUser.h"
#include "ChildProcess.h"
#include "RunProgram.h"
#include "TestFiles.h"
#include <velmora/ShmManager.h>
#include "CounterRecord.h"
#include "WriterWatch.h"
#include <velmora/ShMem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The framework's names these tests use.
using velmora::ShMem;
using velmora::ShmManager;

namespace {

TEST(CounterRecord, ElementsWrapModulo2To32) {
  struct Case {
    std::int32_t n;
    std::int32_t square, cube;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {2, 4, 8},
      {3, 9, 27},
      {2048, 4194304, 0},                 // 2^33 leaves nothing in the low 32 bits
      {1290, 1664100, 2146689000},        // the last cube that fits
      {1291, 1666681, -2143282125},       // 2151685171 - 2^32
      {46340, 2147395600, 214822976},     // the last square that fits
      {46341, -2147479015, -1932785795},  // 2147488281 - 2^32
      {2147483647, 1, 2147483647},        // (2^31 - 1)^2 = 1, (2^31 - 1)^3 = 2^31 - 1 mod 2^32
      {-2147483647 - 1, 0, 0},            // (-2^31)^2 = 2^62
      {-1, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    CounterRecord record = makeCounterRecord(c.n);
    EXPECT_EQ(record.element[0], c.n);
    EXPECT_EQ(record.element[1], c.square);
    EXPECT_EQ(record.element[2], c.cube);
    EXPECT_EQ(record.element[3], c.cube);
  }
}

TEST(CounterRecord, CounterWrapsAfterTheLargestValue) {
  EXPECT_EQ(nextCounter(0), 1);
  EXPECT_EQ(nextCounter(2147483646), 2147483647);
  EXPECT_EQ(nextCounter(2147483647), -2147483647 - 1);
  EXPECT_EQ(nextCounter(-1), 0);
}

TEST(CounterRecord, LaidOutAsFourNativeIntegers) {
  CounterRecord record = makeCounterRecord(3);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&record);
  // Little-endian on the machines this runs on: 3, 9, 27, 27.
  const unsigned char expected[16] = {3, 0, 0, 0, 9, 0, 0, 0, 27, 0, 0, 0, 27, 0, 0, 0};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 16), std::vector<unsigned char>(expected, expected + 16));
}

// Whole lines only: a program stopped by a signal may leave half a line.
std::vector<std::string> wholeLinesOf(const std::string &text) {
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

// Generous: the programs make ten passes a second, but the machine may be
// loaded and the sanitizers slow.
constexpr int kPatienceMs = 60000;

// One of the two programs running beside the test, its lines read as they
// come and kept for the checks at the end.
class Running {
public:
  // Line-buffered through stdbuf, unless `asItIs`: then the program's
  // output is buffered as the program itself leaves it.
  Running(const char *program, std::vector<std::string> env, bool asItIs = false) {
    if (asItIs) {
      process_ = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, env);
      return;
    }
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    process_ = std::make_unique<ChildProcess>(STDBUF_BIN, std::vector<std::string>{"-oL", program}, env);
  }

  // Reads lines until one satisfies `wanted`; false when none did within
  // the bound or the output ended.
  bool waitForLine(const std::function<bool(const std::string &)> &wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->readLine(line, 100)) {
        if (process_->outputEnded()) return false;
        continue;
      }
      out_ += line + "\n";
      if (wanted(line)) return true;
    }
    return false;
  }
  // `count` more lines: as many more passes of the program.
  bool waitForPasses(int count) {
    return waitForLine([&count](const std::string &) { return --count <= 0; });
  }
  // Waits until standard error holds `text`, reading the output meanwhile.
  bool waitForReport(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_->errorOutput().find(text) != std::string::npos) return true;
      std::string line;
      if (process_->readLine(line, 50)) out_ += line + "\n";
    }
    return false;
  }
  // Stops the program; true when it was still running until then. The rest
  // of its output is read.
  bool stop(int signal = SIGTERM) {
    const bool ranOn = process_->finish(signal, kPatienceMs) == -1;
    std::string line;
    while (process_->readLine(line, kPatienceMs)) out_ += line + "\n";
    return ranOn;
  }
  // After stop: the signal that ended the program (0: it exited).
  int endSignal() const { return process_->endSignal(); }
  int pid() const { return process_->pid(); }
  const std::string &out() const { return out_; }
  std::string err() const { return process_->errorOutput(); }

private:
  std::unique_ptr<ChildProcess> process_;
  std::string out_;
};

bool isDataLine(const std::string &line) { return line.rfind("data: ", 0) == 0; }
bool isDataLineAfterTheFirst(const std::string &line) {
  long n = 0;
  return std::sscanf(line.c_str(), "data: %ld", &n) == 1 && n > 0;
}

// The line segreader prints for the record of counter value n.
std::string dataLineFor(std::int32_t n) {
  const CounterRecord r = makeCounterRecord(n);
  std::ostringstream line;
  line << "data: " << r.element[0] << "\t\t" << r.element[1] << "\t\t" << r.element[2] << "\t\t" << r.element[3];
  return line.str();
}

const std::string kWaiting = "waiting for valid getSegment(TestSegment)";

// The writer's lines: the greeting and set-up, one or more waiting passes,
// then "write data" once per record (none when it never got a segment).
void expectWriterLines(const std::string &out, bool wrote) {
  const std::vector<std::string> head = {"Hello", "\tworld", "init", "createSegment"};
  const std::vector<std::string> lines = wholeLinesOf(out);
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
  const std::vector<std::string> lines = wholeLinesOf(out);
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
    // The reader's quiet bound far off: a writer slow to start on a busy
    // machine is not what this looks at.
    const std::vector<std::string> env = {"VELMORA_SHM_PREFIX=" + prefix, "SEGREADER_QUIET_MS=3600000"};

    // The second starts once the first is under way: the writer writing, or
    // the reader waiting for a segment.
    std::unique_ptr<Running> writer, reader;
    if (c.writerFirst) {
      writer = std::make_unique<Running>(SEGWRITER_BIN, env);
      ASSERT_TRUE(writer->waitForLine([](const std::string &l) { return l == "write data"; })) << writer->out();
      reader = std::make_unique<Running>(SEGREADER_BIN, env);
    } else {
      reader = std::make_unique<Running>(SEGREADER_BIN, env);
      ASSERT_TRUE(reader->waitForLine([](const std::string &l) { return l == kWaiting; })) << reader->out();
      writer = std::make_unique<Running>(SEGWRITER_BIN, env);
    }
    // The reader follows the writer's counter.
    EXPECT_TRUE(reader->waitForLine(isDataLineAfterTheFirst)) << reader->out();
    EXPECT_TRUE(writer->waitForLine([](const std::string &l) { return l == "write data"; })) << writer->out();

    // Neither has ended on its own, and neither complains. The reader is
    // stopped first: it would say that the writer is gone.
    EXPECT_TRUE(reader->stop());
    EXPECT_TRUE(writer->stop());
    EXPECT_EQ(writer->err(), "");
    EXPECT_EQ(reader->err(), "");

    // The segment has the documented system-wide name.
    EXPECT_TRUE(fileExists("/dev/shm" + segment)) << segment;
    shm_unlink(segment.c_str());

    expectWriterLines(writer->out(), true);
    EXPECT_GT(expectReaderLines(reader->out(), true), 0) << reader->out();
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
      {"undersized", Before, [](const std::string &) { ASSERT_TRUE(ShmManager::createSegment("TestSegment", 8, 0)); },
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
    const std::vector<std::string> env = {"VELMORA_SHM_PREFIX=" + prefix, "VELMORA_TRACE=0",
                                          "SEGREADER_QUIET_MS=3600000"};
    Running writer(SEGWRITER_BIN, env);
    Running reader(SEGREADER_BIN, env);
    if (c.when == While) {
      // Both are at work on the segment when the trouble comes.
      ASSERT_TRUE(writer.waitForLine([](const std::string &l) { return l == "write data"; })) << writer.out();
      ASSERT_TRUE(reader.waitForLine(isDataLine)) << reader.out();
      c.act(systemName);
    }
    // Each reports it, then goes on for a good many passes, any of which
    // could have said it again.
    for (Running *run : {&writer, &reader}) {
      EXPECT_TRUE(run->waitForReport(c.report)) << run->err();
      EXPECT_TRUE(run->waitForPasses(10)) << run->out();
    }
    EXPECT_TRUE(reader.stop()) << "the reader ended on its own";
    EXPECT_TRUE(writer.stop()) << "the writer ended on its own";
    shm_unlink(systemName.c_str());

    for (const Running *run : {&writer, &reader}) {
      const std::vector<std::string> reports = wholeLinesOf(run->err());
      ASSERT_EQ(reports.size(), 1u) << run->err();
      EXPECT_EQ(reports[0].rfind("[velmora] error: shared memory: ", 0), 0u) << reports[0];
      EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
    }
    expectWriterLines(writer.out(), c.served);
    expectReaderLines(reader.out(), c.served);
  }
  unsetenv("VELMORA_SHM_PREFIX");
}

// Settings that can never work are said once, and both programs end at once
// with status 1 instead of running on without a segment.
TEST(SegPair, SettingsThatCanNeverWorkEndBothPrograms) {
  struct Case {
    const char *label;
    std::string prefix;
  } cases[] = {
      {"prefix with a slash", "a/b"},
      {"prefix longer than 64 characters", std::string(65, 'p')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    for (const char *program : {SEGWRITER_BIN, SEGREADER_BIN}) {
      SCOPED_TRACE(program);
      RunOptions options;
      options.env = {"VELMORA_SHM_PREFIX=" + c.prefix};
      options.timeoutMs = kPatienceMs;
      const ProgramRun run = runLineBuffered(program, options);
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "[velmora] error: shared memory: VELMORA_SHM_PREFIX \"" + c.prefix +
                             "\" refused: at most 64 characters without '/'\n");
      // The writer's greeting comes before the settings are read.
      EXPECT_EQ(run.out, program == std::string(SEGWRITER_BIN) ? "Hello\n\tworld\n" : "");
    }
  }
}

// SIGINT and SIGTERM end each program after it has flushed what it printed,
// on a pipe too, where nothing was flushed before; the status still names
// the signal. The writer runs with its output buffered as it leaves it; by
// the time the reader prints record n, the writer has written n + 1 records
// and will say so.
TEST(SegPair, SignalsEndBothWithTheirLinesFlushed) {
  struct Case {
    const char *label;
    int signal;
    bool stopWriter;  // else the reader
  } cases[] = {{"writer-SIGTERM", SIGTERM, true},
               {"writer-SIGINT", SIGINT, true},
               {"reader-SIGTERM", SIGTERM, false},
               {"reader-SIGINT", SIGINT, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string prefix = "vtest-segpair-" + std::to_string(getpid()) + "-" + c.label + "-";
    const std::vector<std::string> env = {"VELMORA_SHM_PREFIX=" + prefix, "SEGREADER_QUIET_MS=3600000"};
    Running writer(SEGWRITER_BIN, env, c.stopWriter);
    Running reader(SEGREADER_BIN, env, !c.stopWriter);
    long seen = -1;
    ASSERT_TRUE(reader.waitForLine([&seen](const std::string &line) {
      return std::sscanf(line.c_str(), "data: %ld", &seen) == 1 && seen >= 3;
    })) << reader.out();

    Running &stopped = c.stopWriter ? writer : reader;
    Running &other = c.stopWriter ? reader : writer;
    EXPECT_TRUE(stopped.stop(c.signal)) << "it ended on its own";
    EXPECT_EQ(stopped.endSignal(), c.signal);
    EXPECT_TRUE(other.stop());
    shm_unlink(("/" + prefix + "velmora-9200-TestSegment").c_str());

    if (c.stopWriter) {
      expectWriterLines(writer.out(), true);
      const std::vector<std::string> lines = wholeLinesOf(writer.out());
      EXPECT_GE(std::count(lines.begin(), lines.end(), "write data"), seen + 1) << writer.out();
    } else {
      // Whole lines to the last, the data line seen among them.
      EXPECT_GE(expectReaderLines(reader.out(), true), seen) << reader.out();
      EXPECT_EQ(reader.out().back(), '\n');
    }
    EXPECT_EQ(stopped.err(), "");
  }
}

// A reader refuses a segment whose writer declares another record layout,
// rather than print its bytes as the test record: it says so and ends.
TEST(SegPair, ReaderRefusesAnotherRecordLayout) {
  struct Case {
    const char *label;
    ShMem::RecordLayout layout;
  } cases[] = {{"another-version", {kCounterRecordLayout + 1, 16}}, {"another-size", {kCounterRecordLayout, 24}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string prefix = "vtest-segpair-" + std::to_string(getpid()) + "-" + c.label + "-";
    setenv("VELMORA_SHM_PREFIX", prefix.c_str(), 1);
    ASSERT_TRUE(ShmManager::init("localhost", 9200));
    ASSERT_TRUE(ShmManager::createSegment("TestSegment", 16, 0));
    ShMem *segment = ShmManager::getSegment("TestSegment", 100000);
    ASSERT_NE(segment, nullptr);
    ASSERT_TRUE(segment->declareWriter(c.layout));

    RunOptions options;
    options.env = {"VELMORA_SHM_PREFIX=" + prefix};
    options.timeoutMs = kPatienceMs;
    const ProgramRun run = runProgram(SEGREADER_BIN, {}, options);
    shm_unlink(ShmManager::systemName("TestSegment").c_str());
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "segreader: TestSegment refused: its writer (process " + std::to_string(getpid()) +
                           ") writes records of layout " + std::to_string(c.layout.version) + " (" +
                           std::to_string(c.layout.bytes) + " bytes); this reader reads layout " +
                           std::to_string(kCounterRecordLayout) + " (16 bytes)\n");
    // Waiting passes only: not one record printed from the foreign bytes.
    expectReaderLines(run.out, false);
  }
  unsetenv("VELMORA_SHM_PREFIX");
}

// The reader says once that the writer is gone when its process has ended,
// and once that a writer is back when another one writes.
TEST(SegPair, ReaderReportsAWriterGoneAndOneBack) {
  const std::string prefix = "vtest-segpair-" + std::to_string(getpid()) + "-gone-";
  // The quiet bound far off: only the writer's end tells it gone here.
  const std::vector<std::string> env = {"VELMORA_SHM_PREFIX=" + prefix, "SEGREADER_QUIET_MS=3600000"};
  auto first = std::make_unique<Running>(SEGWRITER_BIN, env);
  Running reader(SEGREADER_BIN, env);
  ASSERT_TRUE(reader.waitForLine(isDataLineAfterTheFirst)) << reader.out();
  const int firstPid = first->pid();
  ASSERT_TRUE(first->stop(SIGKILL));
  const std::string gone = "segreader: no writer on TestSegment: process " + std::to_string(firstPid) + " has ended";
  EXPECT_TRUE(reader.waitForReport(gone)) << reader.err();
  // Said once, whatever the number of reads since.
  EXPECT_TRUE(reader.waitForPasses(5)) << reader.out();

  Running second(SEGWRITER_BIN, env);
  const std::string back = "segreader: a writer is back on TestSegment (process " + std::to_string(second.pid()) + ")";
  EXPECT_TRUE(reader.waitForReport(back)) << reader.err();
  EXPECT_TRUE(reader.waitForPasses(5)) << reader.out();
  EXPECT_TRUE(reader.stop());
  EXPECT_TRUE(second.stop());
  shm_unlink(("/" + prefix + "velmora-9200-TestSegment").c_str());

  EXPECT_EQ(wholeLinesOf(reader.err()), (std::vector<std::string>{gone, back}));
  expectReaderLines(reader.out(), true);
}

// When the segment's writer counts as gone and back, from what each read
// sees; the clock is the caller's.
TEST(WriterWatch, GoneOnceWhenItsProcessEndsOrTheRecordStaysTheSame) {
  using Change = WriterWatch::Change;
  using ms = std::chrono::milliseconds;
  struct Look {
    int atMs;
    int process;
    bool exists, changed;
    Change expected;
  };
  struct Case {
    const char *label;
    std::vector<Look> looks;
    const char *reason;  // after the last Gone
  } cases[] = {
      {"writing",
       {{100, 7, true, true, Change::None}, {1000, 7, true, true, Change::None}, {1900, 7, true, false, Change::None}},
       ""},
      {"process ended",
       {{100, 7, true, true, Change::None},
        {200, 7, false, false, Change::Gone},
        {300, 7, false, false, Change::None},
        {5000, 7, false, false, Change::None}},
       "process 7 has ended"},
      {"quiet for the bound",
       {{100, 7, true, true, Change::None},
        {1099, 7, true, false, Change::None},
        {1100, 7, true, false, Change::Gone},
        {3000, 7, true, false, Change::None}},
       "nothing written for 1000 ms"},
      {"never a writer",
       {{999, 0, false, false, Change::None}, {1000, 0, false, false, Change::Gone}},
       "nothing written for 1000 ms"},
      {"back when the record changes",
       {{100, 7, false, false, Change::Gone},
        {200, 8, true, false, Change::None},
        {300, 8, true, true, Change::Back},
        {400, 8, true, true, Change::None},
        {500, 8, false, false, Change::Gone}},
       "process 8 has ended"},
      {"a change from a process that has ended is no return",
       {{100, 7, false, true, Change::Gone}, {200, 7, false, true, Change::None}},
       "process 7 has ended"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const WriterWatch::Clock::time_point start{};
    WriterWatch watch(ms(1000), start);
    for (const Look &look : c.looks) {
      SCOPED_TRACE(look.atMs);
      EXPECT_EQ(watch.look(look.process, look.exists, look.changed, start + ms(look.atMs)), look.expected);
    }
    EXPECT_EQ(watch.reason(), c.reason);
  }
}

}  // namespace
