// SPDX-License-Identifier: BSD-3-Clause
#include "AnotherUser.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

bool canActAsAnotherUser() { return geteuid() == 0; }

int runAsAnotherUser(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups first: once the user id is gone, so is the right to change them.
    if (setgroups(0, nullptr) != 0 || setresgid(kAnotherUserId, kAnotherUserId, kAnotherUserId) != 0 ||
        setresuid(kAnotherUserId, kAnotherUserId, kAnotherUserId) != 0 || geteuid() != kAnotherUserId)
      _exit(125);
    umask(0);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
