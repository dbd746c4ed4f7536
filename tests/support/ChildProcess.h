// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>
#include <string>
#include <vector>

// A program running beside the test: its standard input is a pipe the test
// writes lines to, its standard output a pipe the test reads lines from as
// they come, its standard error a file read at the end.
class ChildProcess {
public:
  // `env` entries (NAME=value) replace inherited ones of the same name.
  ChildProcess(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {});
  // Kills the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool writeLine(const std::string &line);
  void closeInput();
  // The next line of standard output, without its newline; false when none
  // came within `timeoutMs` or the output ended.
  bool readLine(std::string &line, int timeoutMs);
  // Each line read from now on is handed over as `filter` makes it.
  void filterLines(std::function<std::string(const std::string &)> filter) { filter_ = std::move(filter); }
  // True once the output has ended and every whole line of it was read.
  bool outputEnded() const { return out_ < 0 && buffered_.find('\n') == std::string::npos; }
  // Sends `signal` (none when 0) and waits for the end; the exit status, or
  // -1 when it ended by a signal or did not end within `timeoutMs`.
  int finish(int signal, int timeoutMs = 10000);
  // Sends `signal` without waiting (SIGSTOP, SIGCONT).
  void signal(int signal);
  // The process's memory in use (VmRSS), in KiB; 0 when it cannot be read.
  long residentKiB() const;
  // After finish: the signal that ended the program, 0 when it exited (or
  // had to be killed after `timeoutMs`).
  int endSignal() const { return endSignal_; }
  int pid() const { return pid_; }
  std::string errorOutput() const;
  // Waits until standard error holds `text`; false when it did not within
  // `timeoutMs`.
  bool waitForError(const std::string &text, int timeoutMs = 20000) const;
  // Waits until `done` holds of all the standard error written so far.
  bool waitUntilError(const std::function<bool(const std::string &)> &done, int timeoutMs) const;

private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string errPath_;
  std::string buffered_;
  std::function<std::string(const std::string &)> filter_;
  bool ended_ = false;
  int status_ = -1;
  int endSignal_ = 0;
};
