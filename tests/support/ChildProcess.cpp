// SPDX-License-Identifier: BSD-3-Clause
#include "ChildProcess.h"

#include "RunProgram.h"
#include "TestFiles.h"
#include "Waits.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const std::vector<std::string> &env) {
  char errTemplate[] = "/tmp/velmora-child-err-XXXXXX";
  int errFd = mkstemp(errTemplate);
  int inPipe[2], outPipe[2];
  if (errFd < 0 || pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot set up a child process");
  errPath_ = errTemplate;

  ExecVectors vectors(program, args, env);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errFd, 2);
    execve(program.c_str(), vectors.argv(), vectors.envp());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errFd);
  in_ = inPipe[1];
  out_ = outPipe[0];
  // A program that ended early must not take the test down by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (!ended_) finish(SIGKILL, 5000);
  closeInput();
  if (out_ >= 0) close(out_);
  unlink(errPath_.c_str());
}

bool ChildProcess::writeLine(const std::string &line) {
  if (in_ < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool ChildProcess::readLine(std::string &line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      if (filter_) line = filter_(line);
      return true;
    }
    if (out_ < 0) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd watch{out_, POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(buffer, n);
  }
}

int ChildProcess::finish(int signal, int timeoutMs) {
  if (ended_) return status_;
  if (signal != 0) kill(pid_, signal);
  int wstatus = 0;
  if (!waitForExit(pid_, timeoutMs, wstatus)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wstatus, 0);
    ended_ = true;
    return status_ = -1;
  }
  ended_ = true;
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  endSignal_ = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  return status_;
}

std::string ChildProcess::errorOutput() const { return readFile(errPath_); }

bool ChildProcess::waitForError(const std::string &text, int timeoutMs) const {
  return waitUntilError([&](const std::string &output) { return output.find(text) != std::string::npos; }, timeoutMs);
}

bool ChildProcess::waitUntilError(const std::function<bool(const std::string &)> &done, int timeoutMs) const {
  return waitForFile(
      errPath_, [&] { return done(errorOutput()); }, timeoutMs);
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0 && !ended_) kill(pid_, signal);
}

long ChildProcess::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
