// SPDX-License-Identifier: BSD-3-Clause
#include "RunProgram.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

ExecVectors::ExecVectors(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &env) {
  argStrings_.push_back(program);
  argStrings_.insert(argStrings_.end(), args.begin(), args.end());
  for (auto &a : argStrings_) argv_.push_back(const_cast<char *>(a.c_str()));
  argv_.push_back(nullptr);

  // The extra entries replace inherited ones of the same name: the first
  // match is the one a program sees.
  auto nameOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
  envStrings_.assign(env.begin(), env.end());
  for (char **e = environ; *e; ++e) {
    const std::string inherited(*e);
    bool replaced = false;
    for (const auto &extra : env) replaced = replaced || nameOf(extra) == nameOf(inherited);
    if (!replaced) envStrings_.push_back(inherited);
  }
  for (auto &e : envStrings_) envp_.push_back(const_cast<char *>(e.c_str()));
  envp_.push_back(nullptr);
}

ProgramRun runProgram(const std::string &program, const std::vector<std::string> &args, const RunOptions &options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  ExecVectors vectors(program, args, options.env);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
    execve(program.c_str(), vectors.argv(), vectors.envp());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  bool outOpen = true, errOpen = true, terminated = false;
  auto killAt = deadline + std::chrono::seconds(2);
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    auto now = std::chrono::steady_clock::now();
    if (!terminated && now >= deadline) {
      kill(pid, SIGTERM);
      terminated = true;
      run.timedOut = true;
    }
    if (terminated && now >= killAt) kill(pid, SIGKILL);
    int ready = poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, n);
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    run.signal = WTERMSIG(wstatus);
  }
  return run;
}

std::string describe(const ProgramRun &run) {
  return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
