// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>
#include <sys/types.h>

// A second local user for tests about what other users can do to shared
// objects: the overflow ids (65534, "nobody" on Debian), which own nothing.
constexpr uid_t kAnotherUserId = 65534;

// Only root can become another user; tests skip those cases otherwise.
bool canActAsAnotherUser();

// Runs `body` in a forked child that has dropped to kAnotherUserId (user and
// group, no supplementary groups, umask 0) and returns the child's exit
// status: body's result, 125 when the identity could not be changed, -1
// when the child did not exit normally.
int runAsAnotherUser(const std::function<int()> &body);
