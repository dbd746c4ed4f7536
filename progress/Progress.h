// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace progress {

// A line that tells the user how far a long read or write has got, drawn on
// the terminal of standard error and redrawn in place (a carriage return, then
// the text, then "erase to the end of the line").
//
// A short job shows nothing: the line appears only once `delay` has passed
// since the job began, and is then redrawn at most once per `interval`, so
// that a fast job costs no output and a slow one no noticeable time. When the
// job is over (or the line goes away) a drawn line is erased, leaving the
// cursor at the start of an empty line, so that whatever the program prints
// next lands where it would have without the line. Where standard error is no
// terminal (a pipe, a file, a log) nothing at all is written.
//
// The clock, the times and the output are parameters, so the drawing is
// decided in-process on a clock the caller moves.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;
using ProgressSink = std::function<void(const std::string &bytes)>;

struct ProgressTiming {
  std::chrono::milliseconds delay{1000};
  std::chrono::milliseconds interval{250};
};

class ProgressLine {
public:
  // `label` names the job ("Reading"); `total` is the size of the whole in
  // bytes, 0 when not known. Nothing is drawn unless `terminal` is true.
  ProgressLine(std::string label, unsigned long long total, bool terminal, ProgressSink sink, ProgressClock now,
               ProgressTiming timing = {});
  ~ProgressLine();
  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;

  // False when nothing will ever be drawn: the caller may then spare itself
  // finding out how far it has got.
  bool active() const { return terminal_ && !finished_; }

  // `done` bytes of the job are through.
  void advanced(unsigned long long done);

  // Erases the line if it was drawn; nothing is drawn afterwards.
  void finished();

private:
  std::string label_;
  unsigned long long total_;
  bool terminal_;
  ProgressSink sink_;
  ProgressClock now_;
  ProgressTiming timing_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawnAt_;
  std::string drawn_;  // the text on the line, empty when none is
  bool finished_ = false;
};

// What the line says: "Reading 45% of 100.0 MiB", or "Writing 12.3 MiB" when
// the whole is not known.
std::string progressText(const std::string &label, unsigned long long done, unsigned long long total);

// The delay the programs wait before they show progress: `milliseconds`, a
// count of milliseconds as text (a value of the environment, say), or the
// production default when it is null or not such a count.
std::chrono::milliseconds progressDelayFrom(const char *milliseconds);

// For the programs' main: from now on the reads and writes of models show
// their progress on standard error, if it is a terminal, after `delay`. The
// decision is made here, once; processes forked later inherit it.
void showProgressOnTerminal(std::chrono::milliseconds delay = ProgressTiming{}.delay);

// A line for one job, drawn on standard error as showProgressOnTerminal
// decided; it never draws when that was not called or found no terminal.
ProgressLine terminalProgress(const std::string &label, unsigned long long total);

// Erases a line that a process which shared our terminal may have left
// behind, ended before it could erase it itself. Nothing happens where no
// progress is shown.
void eraseProgressLeftBehind();

}  // namespace progress
