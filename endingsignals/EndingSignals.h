// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace endingsignals {

// segwriter and segreader run until they are asked to end by a signal.
// Ended at once by SIGINT or SIGTERM, they would lose what they had printed
// and not yet flushed (all of it, on a pipe or a file); so the signal only
// notes that the end was asked for, each program looks at the note once a
// pass, and ends there after flushing its output.

// From now on SIGINT and SIGTERM are noted instead of ending the program at
// once. A pause (usleep) they interrupt ends early, so the end is prompt.
void noteEndingSignals();

// Ends the program if SIGINT or SIGTERM came: flushes standard output, then
// raises the signal again with its default action, so the exit status still
// says which signal ended the program.
void endIfSignalled();

}  // namespace endingsignals
