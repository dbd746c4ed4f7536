// SPDX-License-Identifier: BSD-3-Clause
#include "Waits.h"

#include <chrono>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string folderOf(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool waitForFile(const std::string &path, const std::function<bool()> &ready, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Watched before the first look, so that nothing written after it is missed.
  if (watch >= 0)
    inotify_add_watch(watch, folderOf(path).c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  bool done = ready();
  while (!done && Clock::now() < deadline) {
    pollfd changed = {watch, POLLIN, 0};
    // Without a watch (none left to this user), the bound paces the looks.
    const int wait = watch >= 0 ? millisecondsLeft(deadline) : 20;
    if (poll(&changed, watch >= 0 ? 1 : 0, wait) > 0) {
      char events[4096];
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    done = ready();
  }
  if (watch >= 0) close(watch);
  return done;
}

bool waitForExit(pid_t pid, int timeoutMs, int &status) {
  if (waitpid(pid, &status, WNOHANG) == pid) return true;
  // A descriptor of the process turns readable when it ends.
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) {
    // A kernel without process descriptors: the bound paces the looks.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
      poll(nullptr, 0, 10);
    }
    return false;
  }
  pollfd ended = {process, POLLIN, 0};
  const bool inTime = poll(&ended, 1, timeoutMs) > 0;
  close(process);
  return inTime && waitpid(pid, &status, 0) == pid;
}
