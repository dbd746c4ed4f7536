// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "RunProgram.h"

#include <string>
#include <vector>

// Runs a built program with its standard output and standard error on a
// pseudo-terminal (standard input is /dev/null), as a user at a terminal runs
// it, and collects every byte that reached the terminal, in order. The
// terminal is raw, so the bytes are the program's own (no newline becomes a
// carriage return and a newline on the way).
struct TerminalRun {
  std::string shown;      // what reached the terminal
  int status = -1;        // exit status, -1 when it ended by a signal
  bool timedOut = false;  // true when the run was stopped after `timeoutMs`
};

TerminalRun runOnTerminal(const std::string &program, const std::vector<std::string> &args,
                          const RunOptions &options = {});
