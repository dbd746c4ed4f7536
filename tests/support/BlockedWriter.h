// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <sys/types.h>

// A process blocked opening a named pipe for writing, as a writer waiting
// for its reader is. Once a reader opens the pipe, it writes one byte and
// ends; should that reader be gone by then, the write kills it (SIGPIPE).
// Whether a program opened the pipe for reading is then read off the writer
// itself, deterministically: asleep in its open, where nothing but a reader
// wakes it, it was never let go on; once let go on, it never sleeps there
// again.
class BlockedWriter {
public:
  explicit BlockedWriter(const std::string &pipe);
  ~BlockedWriter();
  BlockedWriter(const BlockedWriter &) = delete;
  BlockedWriter &operator=(const BlockedWriter &) = delete;

  // Asleep in its open now.
  bool blocked() const;
  // Waits (with a generous bound) until the writer has come to its open.
  bool waitUntilBlocked() const;
  // Opens the pipe for reading, so that the writer goes on: its byte must
  // arrive and it must end well. Empty when it did, else what happened.
  std::string release();

private:
  std::string pipe_;
  pid_t pid_ = 0;
};
