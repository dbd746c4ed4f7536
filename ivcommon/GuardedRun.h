#pragma once

// Reading a damaged model can bring the Inventor library down: its binary
// reader has been seen to crash inside a multiple-value field, and a huge
// value count sends it into an endless loop. The tools cannot fix the
// library, but they can keep such a file from ending them with a signal.
//
// continueInGuardedChild splits the process in two at the point where the
// risky work starts. The child returns from the call and carries on with the
// rest of the program (read, work, write), ending as it always would. The
// parent never returns: it waits for the child and ends with the child's exit
// status. When the child was ended by a signal instead, the parent calls
// `reportFailure(userData)` and ends with the status that returns (a function
// that exits by itself is fine too).
//
// The child is given a CPU-time allowance so that an endless loop also ends
// in a signal: five seconds plus eight per megabyte of `inputPath`, some
// hundred times what reading and writing a model of that size takes, so that
// even a run under a profiler stays within it. Inputs that
// are not regular files (pipes, devices) have no size to judge by and get no
// allowance. Should the process not be able to fork, the work runs unguarded
// in the process itself.
void continueInGuardedChild(const char *inputPath, int (*reportFailure)(void *userData),
                            void *userData);
