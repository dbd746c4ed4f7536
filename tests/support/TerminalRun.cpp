// SPDX-License-Identifier: BSD-3-Clause
#include "TerminalRun.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

TerminalRun runOnTerminal(const std::string &program, const std::vector<std::string> &args, const RunOptions &options) {
  TerminalRun run;
  int master = -1, slave = -1;
  struct termios raw;
  cfmakeraw(&raw);
  raw.c_cflag |= CS8 | CREAD | CLOCAL;
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return run;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  ExecVectors vectors(program, args, options.env);
  const pid_t pid = fork();
  if (pid == 0) {
    // A session of its own with the terminal as its controlling one, as a
    // login shell would give it.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    execve(program.c_str(), vectors.argv(), vectors.envp());
    _exit(127);
  }
  close(slave);
  if (pid < 0) {
    close(master);
    return run;
  }

  // The terminal's other end reads the output until every process that had
  // the terminal open has closed it (EIO), or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd ready = {master, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.shown.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!run.timedOut && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}
