// SPDX-License-Identifier: BSD-3-Clause
#include "UnderGuard.h"

#include "guardedrun/GuardedRun.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

// Forks first, so that the guard and the work it watches run apart from the test process, which
// only waits and turns the way the fork ended into a number.
int statusUnderGuard(void (*work)(double), double seconds, const guardedrun::StallAllowance &allowance) {
  const pid_t process = fork();
  if (process == 0) {
    guardedrun::setGuardedReadAllowance(allowance);
    const guardedrun::GuardedPart guard = guardedrun::continueInGuardedChild();
    if (guard.inChild()) {
      work(seconds);
      guardedrun::guardedReadFinished();
      // _exit skips the exit handlers and unflushed output that fork copied from the test process.
      _exit(0);
    }
    if (guard.role == guardedrun::GuardedPart::Role::ChildExited) _exit(guard.status);
    _exit(guard.end == guardedrun::GuardedEnd::ReadStalled ? kGuardStalled : kGuardStalled + 1);
  }
  int status = 0;
  while (waitpid(process, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal becomes 128 plus its number, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
