// SPDX-License-Identifier: BSD-3-Clause
#include "BlockedWriter.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The state letter of a process (R, S, Z...), from /proc; empty when gone.
std::string stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string::size_type close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() ? std::string() : content.substr(close + 2, 1);
}

// The number of the system call a process sits in ("257" for openat).
std::string systemCallOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  in >> number;
  return number;
}

}  // namespace

BlockedWriter::BlockedWriter(const std::string &pipe) : pipe_(pipe) {
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(pipe.c_str(), O_WRONLY);
    const char byte = 'x';
    _exit(fd >= 0 && write(fd, &byte, 1) == 1 ? 0 : 3);
  }
}

BlockedWriter::~BlockedWriter() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool BlockedWriter::blocked() const {
  if (pid_ <= 0) return false;
  const std::string call = systemCallOf(pid_);
  return stateOf(pid_) == "S" && (call == "257" || call == "2");
}

bool BlockedWriter::waitUntilBlocked() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (blocked()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string BlockedWriter::release() {
  const int fd = open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open the pipe: ") + strerror(errno);
  pollfd ready = {fd, POLLIN, 0};
  char byte = 0;
  const bool arrived = poll(&ready, 1, 60000) == 1 && read(fd, &byte, 1) == 1 && byte == 'x';
  close(fd);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  if (WIFSIGNALED(status)) return "the writer was killed by signal " + std::to_string(WTERMSIG(status));
  if (!arrived || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the writer's byte did not arrive";
  return {};
}
