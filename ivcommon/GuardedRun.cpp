#include "GuardedRun.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void limitCpuTime(const char *inputPath) {
  struct stat st;
  if (stat(inputPath, &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct rlimit limit;
  limit.rlim_cur = 5 + (static_cast<rlim_t>(st.st_size) >> 17);  // 8 s per MiB
  limit.rlim_max = limit.rlim_cur + 5;  // SIGXCPU first, SIGKILL should it be caught
  setrlimit(RLIMIT_CPU, &limit);
}

// A child that dies by a signal is expected here; it must not leave a core
// file behind in the user's directory.
void suppressCoreFile() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

void continueInGuardedChild(const char *inputPath, int (*reportFailure)(void *userData),
                            void *userData) {
  // Whatever is still buffered belongs to the parent's part of the run; were
  // it left in the buffer, the child would print it a second time.
  fflush(stdout);
  fflush(stderr);
  // An inherited "ignore" would let the child vanish without a status.
  signal(SIGCHLD, SIG_DFL);

  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // The child must not outlive a parent that was stopped from outside.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    suppressCoreFile();
    limitCpuTime(inputPath);
    return;
  }

  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == child && WIFEXITED(status)) exit(WEXITSTATUS(status));
  exit(reportFailure(userData));
}
