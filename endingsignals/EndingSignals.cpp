// SPDX-License-Identifier: BSD-3-Clause
#include "EndingSignals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace endingsignals {

namespace {

volatile std::sig_atomic_t endingSignal = 0;

void note(int signal) { endingSignal = signal; }

}  // namespace

void noteEndingSignals() {
  struct sigaction action = {};
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a pause in progress ends at once.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void endIfSignalled() {
  const int signal = endingSignal;
  if (signal == 0) return;
  std::cout.flush();
  std::fflush(nullptr);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  // Blocked or ignored by whoever started us: the signal cannot end the
  // program, so it ends as that signal's default action would have.
  std::_Exit(128 + signal);
}

}  // namespace endingsignals
