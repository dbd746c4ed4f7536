// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <vector>

// Runs a built program as a child process and collects what it printed, so
// that program-level tests can compare output and exit status in-process.
struct ProgramRun {
  std::string out;        // standard output
  std::string err;        // standard error
  int status = -1;        // exit status, -1 when it ended by a signal
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // true when the run was stopped after `timeoutMs`
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value entries; they replace inherited ones of the same name
  std::string workingDirectory;  // empty: the test's own
  int timeoutMs = 60000;         // after this the child gets SIGTERM, then SIGKILL
};

// The argument and environment vectors for execve: the program's name, then
// `args`; the inherited environment with `env` (NAME=value entries) replacing
// entries of the same name. The pointers stay valid as long as the object.
class ExecVectors {
public:
  ExecVectors(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env);
  ExecVectors(const ExecVectors &) = delete;
  ExecVectors &operator=(const ExecVectors &) = delete;
  char *const *argv() { return argv_.data(); }
  char *const *envp() { return envp_.data(); }

private:
  std::vector<std::string> argStrings_, envStrings_;
  std::vector<char *> argv_, envp_;
};

ProgramRun runProgram(const std::string &program, const std::vector<std::string> &args, const RunOptions &options = {});

// A run's status and both its outputs, for a failed expectation's message.
std::string describe(const ProgramRun &run);

// The lines of `text`, without their line ends.
std::vector<std::string> linesOf(const std::string &text);
