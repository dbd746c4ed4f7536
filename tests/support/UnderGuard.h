// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "guardedrun/ReadStall.h"

// The status statusUnderGuard gives when the guard ended the work as a
// stuck read, and one above it for any other end the guard saw.
constexpr int kGuardStalled = 42;

// Runs `work(seconds)` as the guarded part of a forked process of its own,
// watched with `allowance`, as a program runs its read; returns that
// process's status: the work's own (0 when it returned), or kGuardStalled
// when the guard ended it.
int statusUnderGuard(void (*work)(double), double seconds, const guardedrun::StallAllowance &allowance);
