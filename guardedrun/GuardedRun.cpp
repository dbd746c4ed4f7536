// SPDX-License-Identifier: BSD-3-Clause
#include "GuardedRun.h"

#include "progress/Progress.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace guardedrun {

namespace {

const int kPassedOnSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The child's end of the pipe through which it says that reading is over.
int readFinishedPipe = -1;

pid_t guardedChild = 0;
volatile sig_atomic_t signalFromOutside = 0;

void passOnToChild(int signal) {
  signalFromOutside = signal;
  if (guardedChild > 0) kill(guardedChild, signal);
}

void setPassedOnSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kPassedOnSignals) sigaddset(&set, signal);
  sigprocmask(how, &set, nullptr);
}

void setHandlers(void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int signal : kPassedOnSignals) sigaction(signal, &action, nullptr);
}

// Signals the library or the program raise themselves when something goes
// wrong inside them; any other signal came from outside.
bool isFault(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS:
    case SIGXCPU:
    case SIGXFSZ:
      return true;
    default:
      return false;
  }
}

// What the child reports as parsed, in memory that parent and child share.
std::atomic<unsigned long long> *parsedSoFar = nullptr;

// Sums the positions of the child's descriptors that read regular files.
// Whatever cannot be looked at (a descriptor closed meanwhile) counts nothing.
unsigned long long positionInFiles(pid_t child) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(child));
  DIR *fds = opendir(path);
  if (!fds) return 0;
  unsigned long long sum = 0;
  while (const dirent *entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char name[320];
    struct stat st;
    snprintf(name, sizeof name, "/proc/%d/fd/%s", static_cast<int>(child), entry->d_name);
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    snprintf(name, sizeof name, "/proc/%d/fdinfo/%s", static_cast<int>(child), entry->d_name);
    FILE *info = fopen(name, "r");
    if (!info) continue;
    // Only what is open for reading: a log the output goes to moves on as
    // the program writes, not as it reads.
    char line[128];
    unsigned long long position = 0;
    unsigned flags = O_WRONLY;
    while (fgets(line, sizeof line, info)) {
      sscanf(line, "pos: %llu", &position);
      sscanf(line, "flags: %o", &flags);
    }
    fclose(info);
    if ((flags & O_ACCMODE) == O_RDONLY) sum += position;
  }
  closedir(fds);
  return sum;
}

bool progressOf(pid_t child, ReadProgress &progress) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(child));
  FILE *status = fopen(path, "r");
  if (!status) return false;
  bool found = false;
  char line[128];
  while (!found && fgets(line, sizeof line, status)) found = sscanf(line, "VmRSS: %llu", &progress.memory) == 1;
  fclose(status);
  progress.position = positionInFiles(child);
  if (parsedSoFar) progress.parsed = parsedSoFar->load(std::memory_order_relaxed);

  clockid_t clock;
  timespec used;
  if (!found || clock_getcpuclockid(child, &clock) != 0 || clock_gettime(clock, &used) != 0) return false;
  progress.cpuSeconds = static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
  return true;
}

// The allowance the next guarded read is watched with.
StallAllowance stallAllowance;

// Looks at the child now and then, from /proc, and judges what it sees.
class StallWatch {
public:
  explicit StallWatch(pid_t child) : child_(child), judge_(stallAllowance) {}

  bool stalled() {
    ReadProgress now;
    return progressOf(child_, now) && judge_.stalled(now);
  }

private:
  pid_t child_;
  ReadStallJudge judge_;
};

bool readByte(int fd) {
  char byte;
  ssize_t n;
  while ((n = read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

void becomeGuardedChild(pid_t parent, int pipeEnd) {
  // The child must not outlive a parent that was stopped from outside.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  setHandlers(SIG_DFL);
  setPassedOnSignals(SIG_UNBLOCK);
  // A child that dies by a fault is expected here; it must not leave a core
  // file behind in the user's directory.
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  readFinishedPipe = pipeEnd;
}

}  // namespace

GuardedPart continueInGuardedChild() {
  // Whatever is still buffered belongs to the parent's part of the run; were
  // it left in the buffer, the child would print it a second time.
  fflush(stdout);
  fflush(stderr);
  // An inherited "ignore" would let the child vanish without a status.
  signal(SIGCHLD, SIG_DFL);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  if (!parsedSoFar) {
    void *shared = mmap(nullptr, sizeof *parsedSoFar, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) parsedSoFar = new (shared) std::atomic<unsigned long long>(0);
  }
  // Held back until the parent knows whom to pass them to.
  setPassedOnSignals(SIG_BLOCK);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    setPassedOnSignals(SIG_UNBLOCK);
    close(ends[0]);
    close(ends[1]);
    return {};
  }
  if (child == 0) {
    close(ends[0]);
    becomeGuardedChild(parent, ends[1]);
    return {};
  }

  close(ends[1]);
  guardedChild = child;
  signalFromOutside = 0;
  setHandlers(passOnToChild);
  setPassedOnSignals(SIG_UNBLOCK);

  // Until the child says it has read its input (or its end of the pipe
  // closes, because it has ended), it is watched; then simply awaited.
  const int readEnd = ends[0];
  bool readFinished = false;
  bool stalled = false;
  StallWatch watch(child);
  for (;;) {
    pollfd ready = {readEnd, POLLIN, 0};
    if (poll(&ready, 1, 200) > 0) {
      // Either the byte or the end of the pipe: nothing more will come.
      readFinished = readByte(readEnd);
      break;
    }
    if (!stalled && watch.stalled()) {
      stalled = true;
      kill(child, SIGKILL);
    }
  }
  close(readEnd);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  // Not knowing how the child ended, never claim that it succeeded.
  if (waited != child) status = SIGKILL;
  // A child ended from outside may have left its progress line drawn.
  if (!WIFEXITED(status)) progress::eraseProgressLeftBehind();
  setHandlers(SIG_DFL);
  guardedChild = 0;

  GuardedPart part;
  if (WIFEXITED(status)) {
    part.role = GuardedPart::Role::ChildExited;
    part.status = WEXITSTATUS(status);
    return part;
  }

  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const int outside = signalFromOutside;
  part.role = GuardedPart::Role::ChildEnded;
  if (stalled)
    part.end = GuardedEnd::ReadStalled;
  else if (outside != 0 || !isFault(signal))
    part.end = GuardedEnd::Stopped;
  else
    part.end = readFinished ? GuardedEnd::WriteFailed : GuardedEnd::ReadFailed;
  part.signal = outside != 0 ? outside : signal;
  return part;
}

void endGuardedRunBySignal(int signal) {
  fflush(stdout);
  fflush(stderr);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

void setGuardedReadAllowance(const StallAllowance &allowance) { stallAllowance = allowance; }

void guardedReadAdvanced(unsigned long long parsed) {
  if (parsedSoFar) parsedSoFar->store(parsed, std::memory_order_relaxed);
}

void guardedReadFinished() {
  if (readFinishedPipe < 0) return;
  const char byte = 1;
  while (write(readFinishedPipe, &byte, 1) < 0 && errno == EINTR) {
  }
  close(readFinishedPipe);
  readFinishedPipe = -1;
}

std::string signalName(int signal) {
  const char *name = sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace guardedrun
