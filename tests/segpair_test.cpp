// The test record that segwriter stores and segreader prints, and the two
// programs running side by side on a segment of their own.

#include "RunProgram.h"
#include "TestSegmentRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/mman.h>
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

// The writer never flushes and only ends by a signal, so on a pipe its lines
// would die in the buffer; stdbuf makes standard output line-buffered. Under
// AddressSanitizer stdbuf's preloaded library comes before the runtime, which
// the runtime accepts once told to.
ProgramRun runWriter(RunOptions options) {
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return runProgram(STDBUF_BIN, {"-oL", SEGWRITER_BIN}, options);
}

// The line segreader prints for the record of counter value n.
std::string dataLineFor(std::int32_t n) {
  const TestSegmentRecord r = makeTestSegmentRecord(n);
  std::ostringstream line;
  line << "data: " << r.element[0] << "\t\t" << r.element[1] << "\t\t" << r.element[2] << "\t\t"
       << r.element[3];
  return line.str();
}

ProgramRun runReader(const RunOptions &options) { return runProgram(SEGREADER_BIN, {}, options); }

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

    const std::vector<std::string> head = {"Hello", "\tworld", "init", "createSegment", "got segment",
                                           "waiting for valid getSegment(TestSegment)"};
    std::vector<std::string> written = linesOf(writer.out);
    ASSERT_GT(written.size(), head.size()) << writer.out;
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + head.size()), head);
    for (std::size_t i = head.size(); i < written.size(); ++i)
      EXPECT_EQ(written[i], "write data") << "line " << i;

    std::vector<std::string> printed = linesOf(reader.out);
    std::size_t firstData = 0;
    while (firstData < printed.size() && printed[firstData] == "waiting for valid getSegment(TestSegment)")
      ++firstData;
    EXPECT_GE(firstData, 1u) << reader.out;
    ASSERT_LT(firstData, printed.size()) << reader.out;
    bool sawWriter = false;
    for (std::size_t i = firstData; i < printed.size(); ++i) {
      // The first number names the record; the whole line must be that record's.
      long n = 0;
      ASSERT_EQ(std::sscanf(printed[i].c_str(), "data: %ld", &n), 1) << "line " << i << ": " << printed[i];
      ASSERT_TRUE(n >= INT32_MIN && n <= INT32_MAX) << printed[i];
      EXPECT_EQ(printed[i], dataLineFor(static_cast<std::int32_t>(n))) << "line " << i;
      if (n > 0) sawWriter = true;
    }
    EXPECT_TRUE(sawWriter) << reader.out;
  }
}

}  // namespace
