// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

// Waits for what another process does, woken by the kernel when it happens
// rather than by looking again and again.

// Waits until `ready()` holds, asking it again each time something in the
// folder of `path` is written, created, closed or renamed into it, for at
// most `timeoutMs` in all. For what a program writes to a file: its log, its
// standard error, a store it renames into place.
bool waitForFile(const std::string &path, const std::function<bool()> &ready, int timeoutMs);

// Waits until the child process `pid` has ended, for at most `timeoutMs`,
// and reaps it: true with its wait status in `status`; false, leaving it
// running, when it had not ended by then.
bool waitForExit(pid_t pid, int timeoutMs, int &status);
