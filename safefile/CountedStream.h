// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdio>
#include <functional>

namespace safefile {

// A write-only stream on the open descriptor `fd`, which it owns from now on
// (fclose closes it; so does a failed open). Returns null when it cannot be
// made.
//
// The Inventor binary writer asks the stream for its position before every
// value it pads, and on a plain FILE each such question is an lseek. This
// stream keeps count of what it has written instead, so the position costs
// nothing, and its position is the count: the model is laid out as from the
// start of a file whatever the descriptor is (a pipe, a terminal, a file
// already written to), where a plain FILE would answer with the descriptor's
// offset, or with an error on a pipe, and pad the values wrongly. It writes in
// blocks of 1 MiB and takes no lock per call (only one thread writes a scene).
//
// Errors are the descriptor's: a write that fails (a full disk, /dev/full, a
// file-size limit, a reader that went away) or a close that fails leaves the
// stream in error with errno set, as a plain FILE would, and later writes are
// not attempted.
//
// `written`, when given, is told the count of bytes written after each block
// that reached the descriptor, for a progress line.
FILE *openCountedStream(int fd, std::function<void(unsigned long long)> written = {});

}  // namespace safefile
