// SPDX-License-Identifier: BSD-3-Clause
// The progress line of long reads and writes: when it is drawn, what it says
// and when it is erased, in-process on a clock the test moves; then geoshift
// and graytint at a terminal, with the delay before the line set to nothing,
// against the same runs with their output on pipes.
#include "progress/Progress.h"
#include "RunProgram.h"
#include "TerminalRun.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string ERASE = "\r\033[K";

std::string drawn(const std::string &text) { return "\r" + text + "\033[K"; }

// One thing done to a line at a moment of the test's clock, and what it must
// write then.
struct Step {
  int atMs;
  enum { Advance, Finish } what;
  unsigned long long bytes;
  std::string writes;
};

struct LineCase {
  const char *name;
  const char *label;
  unsigned long long total;
  bool terminal;
  std::vector<Step> steps;
};

TEST(ProgressLine, DrawsAfterTheDelayAtMostOncePerIntervalAndErasesWhenFinished) {
  const auto advance = Step::Advance;
  const auto finish = Step::Finish;
  const std::vector<LineCase> cases = {
      {"before the delay nothing, then the share of the whole",
       "Reading",
       1000,
       true,
       {{0, advance, 10, ""},
        {999, advance, 500, ""},
        {1000, advance, 500, drawn("Reading 50% of 1000 bytes")},
        {1400, finish, 0, ERASE}}},
      {"a whole not known shows the bytes",
       "Writing",
       0,
       true,
       {{1000, advance, 3 * 1024 * 1024, drawn("Writing 3.0 MiB")}, {1300, finish, 0, ERASE}}},
      {"redrawn no sooner than an interval after the last drawing",
       "Reading",
       100,
       true,
       {{1000, advance, 10, drawn("Reading 10% of 100 bytes")},
        {1100, advance, 20, ""},
        {1249, advance, 30, ""},
        {1250, advance, 40, drawn("Reading 40% of 100 bytes")},
        {1300, advance, 50, ""},
        {2000, finish, 0, ERASE}}},
      {"the same text is not drawn again",
       "Reading",
       1000,
       true,
       {{1000, advance, 10, drawn("Reading 1% of 1000 bytes")}, {1500, advance, 11, ""}, {1600, finish, 0, ERASE}}},
      {"a file that grew past its size shows all of it",
       "Reading",
       100,
       true,
       {{1000, advance, 150, drawn("Reading 100% of 100 bytes")}, {1001, finish, 0, ERASE}}},
      {"a job over before the delay leaves nothing",
       "Reading",
       100,
       true,
       {{10, advance, 50, ""}, {999, finish, 0, ""}}},
      {"nothing where there is no terminal",
       "Reading",
       100,
       false,
       {{1000, advance, 50, ""}, {5000, advance, 90, ""}, {6000, finish, 0, ""}}},
      {"nothing after the job is over",
       "Writing",
       0,
       true,
       {{1000, advance, 1, drawn("Writing 1 byte")},
        {1100, finish, 0, ERASE},
        {3000, advance, 2048, ""},
        {4000, finish, 0, ""}}},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    std::string written;
    progress::ProgressLine line(
        c.label, c.total, c.terminal, [&](const std::string &bytes) { written += bytes; }, [&] { return now; },
        progress::ProgressTiming{1000ms, 250ms});
    for (const Step &step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
      now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.atMs);
      written.clear();
      if (step.what == Step::Advance)
        line.advanced(step.bytes);
      else
        line.finished();
      EXPECT_EQ(written, step.writes);
    }
  }
}

TEST(ProgressLine, ALineThatGoesAwayDrawnIsErased) {
  std::string written;
  const auto now = std::chrono::steady_clock::time_point{} + 2s;
  {
    progress::ProgressLine line(
        "Reading", 0, true, [&](const std::string &bytes) { written += bytes; }, [&] { return now; },
        progress::ProgressTiming{0ms, 250ms});
    line.advanced(5);
  }
  EXPECT_EQ(written, drawn("Reading 5 bytes") + ERASE);
}

TEST(ProgressText, SaysTheShareOfTheWholeOrTheBytes) {
  struct Case {
    unsigned long long done, total;
    const char *text;
  };
  const std::vector<Case> cases = {
      {0, 0, "Reading 0 bytes"},
      {1, 0, "Reading 1 byte"},
      {1023, 0, "Reading 1023 bytes"},
      {1024, 0, "Reading 1.0 KiB"},
      {1536, 0, "Reading 1.5 KiB"},
      {5ULL << 30, 0, "Reading 5.0 GiB"},
      {1, 3, "Reading 33% of 3 bytes"},
      {50ULL << 20, 100ULL << 20, "Reading 50% of 100.0 MiB"},
      {(100ULL << 20) - 1, 100ULL << 20, "Reading 99% of 100.0 MiB"},
  };
  for (const Case &c : cases) EXPECT_EQ(progress::progressText("Reading", c.done, c.total), c.text);
}

TEST(ProgressDelay, IsACountOfMillisecondsOrTheDefault) {
  struct Case {
    const char *text;
    long long ms;
  };
  const std::vector<Case> cases = {{nullptr, 1000}, {"", 1000},   {"0", 0},      {"250", 250},
                                   {"abc", 1000},   {"-5", 1000}, {"12x", 1000}, {"99999999999999999999", 1000}};
  for (const Case &c : cases)
    EXPECT_EQ(progress::progressDelayFrom(c.text).count(), c.ms) << (c.text ? c.text : "(none)");
}

// ---------------------------------------------------------------------------
// The programs at a terminal.

// A progress line drawn, or erased (an empty text), on the terminal: a
// carriage return, the text, and "erase to the end of the line". True, with
// the text and the end of the sequence, when one starts at `at`.
bool lineOnTerminal(const std::string &shown, size_t at, std::string &text, size_t &end) {
  if (shown[at] != '\r') return false;
  const size_t clear = shown.find("\033[K", at);
  if (clear == std::string::npos) return false;
  text = shown.substr(at + 1, clear - at - 1);
  end = clear + 3;
  return text.find_first_of("\r\n\033") == std::string::npos;
}

// What reached the terminal with every drawing and erasing of the line taken
// out; a line drawn and not erased before the next text, or at the end, is
// added to `unerased`, the texts drawn to `texts`.
std::string withoutProgress(const std::string &shown, std::vector<std::string> &texts,
                            std::vector<std::string> &unerased) {
  std::string rest;
  std::string onLine;  // the text drawn and not erased yet
  for (size_t at = 0; at < shown.size();) {
    std::string text;
    size_t end = 0;
    if (lineOnTerminal(shown, at, text, end)) {
      onLine = text;
      if (!text.empty()) texts.push_back(text);
      at = end;
      continue;
    }
    if (!onLine.empty()) unerased.push_back(onLine);
    onLine.clear();
    rest += shown[at++];
  }
  if (!onLine.empty()) unerased.push_back(onLine);
  return rest;
}

void putBigEndian(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

void writeCompressed(const std::string &path, const std::string &content) {
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(gzwrite(file, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
  ASSERT_EQ(gzclose(file), Z_OK);
}

struct TerminalCase {
  const char *name;
  const char *program;
  std::string input;  // the file in the run's directory that is read
  bool writes;        // whether the run writes a result (else it fails reading)
};

// Names relative to the run's directory, so that the two runs print the same.
std::vector<std::string> argumentsFor(const TerminalCase &c) {
  if (std::string(c.program) == GEOSHIFT_BIN) return {c.input, "-o", "out.iv"};
  return {c.input, "out.iv"};
}

// geoshift and graytint at a terminal show how far the read and the write have
// got, as a share of the model's file and as bytes, and leave the line erased
// before anything else they print; a reader ended from outside leaves no line
// either, the program that waited for it erasing it. With
// standard error on a pipe they print nothing of it, and what they print and
// write is the same at a terminal as on pipes.
TEST(ProgressOnTerminal, ShownWhileReadingAndWritingAndErasedBeforeWhatFollows) {
  TempDir models;
  const std::string house = readFile(std::string(SAMPLES_DIR) + "/house.iv");
  writeCompressed(models.file("house.iv.gz"), house);
  // A binary model whose ambientColor claims two billion values: the library
  // spins on it without end once it has parsed the values before, and the
  // guarded run ends the reader.
  ASSERT_EQ(
      runProgram(GEOSHIFT_BIN, {std::string(SAMPLES_DIR) + "/house.iv", "-b", "-o", models.file("house.bin")}).status,
      0);
  std::string stalling = readFile(models.file("house.bin"));
  const size_t ambientColor = stalling.find("ambientColor");
  ASSERT_NE(ambientColor, std::string::npos);
  putBigEndian(stalling, ambientColor + (12 + 3) / 4 * 4, 0x7fffffffu);

  const std::vector<TerminalCase> cases = {
      {"geoshift, a text model", GEOSHIFT_BIN, "house.iv", true},
      {"graytint, a text model", GRAYTINT_BIN, "house.iv", true},
      {"geoshift, a compressed model", GEOSHIFT_BIN, "house.iv.gz", true},
      {"graytint, a compressed model", GRAYTINT_BIN, "house.iv.gz", true},
      {"geoshift, a read ended for making no progress", GEOSHIFT_BIN, "stalling.iv", false},
  };
  for (const TerminalCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir atTerminal, onPipes;
    for (const TempDir *dir : {&atTerminal, &onPipes}) {
      writeFile(dir->file("house.iv"), house);
      writeFile(dir->file("house.iv.gz"), readFile(models.file("house.iv.gz")));
      writeFile(dir->file("stalling.iv"), stalling);
    }

    const TerminalRun terminal =
        runOnTerminal(c.program, argumentsFor(c), {{"VELMORA_PROGRESS_DELAY_MS=0"}, atTerminal.path(), 120000});
    const ProgramRun pipes =
        runProgram(c.program, argumentsFor(c), {{"VELMORA_PROGRESS_DELAY_MS=0"}, onPipes.path(), 120000});
    ASSERT_FALSE(terminal.timedOut);
    ASSERT_FALSE(pipes.timedOut);

    std::vector<std::string> texts, unerased;
    const std::string rest = withoutProgress(terminal.shown, texts, unerased);
    EXPECT_TRUE(unerased.empty()) << "left drawn: " << (unerased.empty() ? "" : unerased.front());
    // The read as a share of the model's file, the write in bytes (the
    // texts themselves are checked in-process above).
    bool readShare = false, writeBytes = false;
    for (const std::string &text : texts) {
      readShare = readShare || (text.rfind("Reading ", 0) == 0 && text.find("% of ") != std::string::npos);
      writeBytes = writeBytes || (text.rfind("Writing ", 0) == 0 && text.find('%') == std::string::npos);
    }
    EXPECT_TRUE(readShare) << terminal.shown;
    EXPECT_EQ(writeBytes, c.writes) << terminal.shown;

    EXPECT_EQ(pipes.err.find('\033'), std::string::npos) << pipes.err;
    EXPECT_EQ(pipes.out.find('\033'), std::string::npos) << pipes.out;
    EXPECT_EQ(rest, pipes.out + pipes.err);
    EXPECT_EQ(terminal.status, pipes.status);
    EXPECT_EQ(pipes.status == 0, c.writes) << pipes.out;
    EXPECT_EQ(fileExists(atTerminal.file("out.iv")), fileExists(onPipes.file("out.iv")));
    if (c.writes) {
      EXPECT_EQ(readFile(atTerminal.file("out.iv")), readFile(onPipes.file("out.iv")));
    }
  }
}

}  // namespace
