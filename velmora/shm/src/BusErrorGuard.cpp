// SPDX-License-Identifier: BSD-3-Clause
#include "BusErrorGuard.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace velmora {

namespace {

struct ActiveGuard {
  sigjmp_buf resume;
  const char *begin;
  const char *end;
};

// Plain pointers with constant initialisation, so the handler reads them
// without any lazy set-up of thread-local storage.
thread_local ActiveGuard *activeGuard = nullptr;

struct sigaction previousAction;

void passOn(int signal, siginfo_t *info, void *context) {
  if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    if (previousAction.sa_flags & SA_SIGINFO)
      previousAction.sa_sigaction(signal, info, context);
    else
      previousAction.sa_handler(signal);
    return;
  }
  // Nobody else wants it: behave as if no handler had ever been installed.
  // A fault repeats its access on return and ends the process then; a bus
  // error sent by another process is delivered again at once.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

void onBusError(int signal, siginfo_t *info, void *context) {
  ActiveGuard *guard = activeGuard;
  if (guard != nullptr && info != nullptr && info->si_code > 0) {
    const char *address = static_cast<const char *>(info->si_addr);
    if (address >= guard->begin && address < guard->end) {
      activeGuard = nullptr;
      siglongjmp(guard->resume, 1);
    }
  }
  passOn(signal, info, context);
}

void installHandler() {
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER: leaving the handler by siglongjmp must not leave SIGBUS
  // blocked, or the next fault would kill the process regardless.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigaction(SIGBUS, &action, &previousAction);
}

}  // namespace

bool BusErrorGuard::run(const void *begin, std::size_t bytes, void (*body)(void *), void *context) {
  static std::once_flag installed;
  std::call_once(installed, installHandler);

  ActiveGuard guard;
  guard.begin = static_cast<const char *>(begin);
  guard.end = guard.begin + bytes;
  // The signal mask is not saved: with SA_NODEFER it never changes here, and
  // saving it would cost a system call on every run.
  if (sigsetjmp(guard.resume, 0) != 0) return false;
  activeGuard = &guard;
  body(context);
  activeGuard = nullptr;
  return true;
}

}  // namespace velmora
