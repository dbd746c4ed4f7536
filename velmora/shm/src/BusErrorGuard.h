// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>

namespace velmora {

// Shared memory lives in a file that other processes can shrink at any
// moment (ftruncate, `truncate -s 0`), and a full tmpfs cannot back a page
// that was never written. Touching such a page raises SIGBUS, which would
// end the whole process. Code run through BusErrorGuard::run that faults
// inside the range it names is abandoned instead, and run returns false.
//
// The code given may be left half-way, so it must own nothing that needs
// destroying (no strings, no locks of this process, no tracer calls) and
// should only load and store within the range. A bus error anywhere else,
// or outside a guarded run, goes to whatever handled SIGBUS before (the
// default: the process ends, as it would without the guard).
//
// The handler is installed on first use and stays for the rest of the
// process; a program that installs its own SIGBUS handler afterwards turns
// the guard off.
class BusErrorGuard {
public:
  // Runs body(context); false when it was abandoned after a bus error at an
  // address within [begin, begin + bytes). Guarded runs do not nest.
  static bool run(const void *begin, std::size_t bytes, void (*body)(void *), void *context);

  // The same for any callable, such as a lambda with captures.
  template <typename Body>
  static bool run(const void *begin, std::size_t bytes, Body &body) {
    return run(
        begin, bytes, [](void *context) { (*static_cast<Body *>(context))(); }, &body);
  }
};

}  // namespace velmora
