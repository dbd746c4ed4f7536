// SPDX-License-Identifier: BSD-3-Clause
#include "Progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <utility>

namespace progress {

namespace {

// Back to the start of the line, and everything from there on cleared: what
// is left of a longer text drawn before, or the whole line when erasing.
const char kReturn[] = "\r";
const char kClearToEnd[] = "\033[K";

// Set once by showProgressOnTerminal, before any fork.
bool onTerminal = false;
ProgressTiming terminalTiming;

void writeToStandardError(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A terminal that went away takes the line with it; the job goes on.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string sizeText(unsigned long long bytes) {
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < sizeof units / sizeof *units) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace

std::string progressText(const std::string &label, unsigned long long done, unsigned long long total) {
  if (total == 0) return label + " " + sizeText(done);
  // A file that grows while it is read would go past the whole.
  const unsigned long long percent =
      done >= total ? 100 : static_cast<unsigned long long>(static_cast<long double>(done) * 100 / total);
  return label + " " + std::to_string(percent) + "% of " + sizeText(total);
}

ProgressLine::ProgressLine(std::string label, unsigned long long total, bool terminal, ProgressSink sink,
                           ProgressClock now, ProgressTiming timing)
    : label_(std::move(label)),
      total_(total),
      terminal_(terminal),
      sink_(std::move(sink)),
      now_(std::move(now)),
      timing_(timing) {
  if (terminal_) start_ = now_();
}

ProgressLine::~ProgressLine() { finished(); }

void ProgressLine::advanced(unsigned long long done) {
  if (!active()) return;
  const auto now = now_();
  if (now - start_ < timing_.delay) return;
  if (!drawn_.empty() && now - drawnAt_ < timing_.interval) return;
  std::string text = progressText(label_, done, total_);
  if (text == drawn_) return;
  sink_(kReturn + text + kClearToEnd);
  drawn_ = std::move(text);
  drawnAt_ = now;
}

void ProgressLine::finished() {
  if (finished_) return;
  finished_ = true;
  if (!drawn_.empty()) sink_(std::string(kReturn) + kClearToEnd);
  drawn_.clear();
}

std::chrono::milliseconds progressDelayFrom(const char *milliseconds) {
  if (!milliseconds || *milliseconds < '0' || *milliseconds > '9') return ProgressTiming{}.delay;
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(milliseconds, &end, 10);
  if (errno != 0 || *end != '\0' || value > 24ULL * 60 * 60 * 1000) return ProgressTiming{}.delay;
  return std::chrono::milliseconds(value);
}

void showProgressOnTerminal(std::chrono::milliseconds delay) {
  onTerminal = isatty(STDERR_FILENO) == 1;
  terminalTiming.delay = delay;
}

ProgressLine terminalProgress(const std::string &label, unsigned long long total) {
  return ProgressLine(label, total, onTerminal, writeToStandardError, std::chrono::steady_clock::now, terminalTiming);
}

void eraseProgressLeftBehind() {
  if (onTerminal) writeToStandardError(std::string(kReturn) + kClearToEnd);
}

}  // namespace progress
