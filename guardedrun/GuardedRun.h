// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "ReadStall.h"

#include <string>

namespace guardedrun {

// Reading a damaged model can bring the library that reads it down: the
// Inventor binary reader has been seen to crash inside a multiple-value field,
// and a huge value count sends it into an endless loop. The programs cannot
// fix the library, but they can keep such a file from ending them with a
// signal, and they can tell that apart from everything else that may end a
// run: a signal from the user, a fault while writing.
//
// continueInGuardedChild splits the process in two at the point where the
// risky work starts. The child is told so and carries on with the rest of the
// program (read, work, write), ending as it always would. The parent waits
// for it and is then told how the child ended, for its main to end the same
// way: with the child's exit status when the child exited.
//
// While it waits the parent
// - passes SIGINT, SIGTERM and SIGHUP on to the child, so that a Ctrl-C or a
//   kill of the program reaches the work (the child also dies with the parent,
//   should the parent be killed outright);
// - watches the reading: a reader that uses CPU time without moving on (a
//   loop inside the library, a read spinning on a device) is ended once it
//   has done so for its allowance: by default five seconds plus one second
//   per MiB it stands in its files (setGuardedReadAllowance). Moving on is
//   judged on what is parsed, not on the bytes pulled in:
//   the count of values the reader reports through guardedReadAdvanced()
//   grows, the child's position in the regular files it has open advances
//   (the model, the files it includes, a compressed file as it is
//   decompressed), or the memory it holds grows (the model being built, or
//   converted for display). A model that takes long to read or convert but
//   keeps advancing is never ended; bytes read from a device count for
//   nothing. The child says that reading (and whatever conversion comes with
//   it) is over by calling guardedReadFinished(); from then on it is not
//   watched.
//
// When the child did not exit by itself, a progress line (Progress.h) it may
// have left drawn is erased, and the parent is told what happened
// (GuardedEnd) and by which signal. The program says so in its own words and
// then ends with a status of its own, or goes on by itself without what the
// child was doing. For GuardedEnd::Stopped it ends by that same signal with
// endGuardedRunBySignal(), as it would have ended without the guard.
//
// The child ignores SIGPIPE and SIGXFSZ, so that a closed pipe or a file-size
// limit shows as an ordinary write error, and leaves no core file. Should the
// process not be able to fork, the work runs unguarded in the process itself
// (the call says "child").
enum class GuardedEnd {
  ReadFailed,   // died by a fault before reading was over
  ReadStalled,  // the read made no progress and was ended
  WriteFailed,  // died by a fault after reading: while working on the model or writing it
  Stopped,      // ended by a signal from outside (Ctrl-C, kill, hang-up)
};

// Which part of the split run the caller of continueInGuardedChild is.
struct GuardedPart {
  enum class Role {
    Child,        // carry on with the work
    ChildExited,  // the parent, once the child exited by itself: end with `status`
    ChildEnded,   // the parent, once the child ended otherwise: `end` says how, by `signal`
  };
  Role role = Role::Child;
  int status = 0;
  GuardedEnd end = GuardedEnd::ReadFailed;
  int signal = 0;

  bool inChild() const { return role == Role::Child; }
};

GuardedPart continueInGuardedChild();

// Ends the process by `signal`, as the signal itself would have ended it,
// after what is buffered for standard output and error has been written.
[[noreturn]] void endGuardedRunBySignal(int signal);

// The allowance the watch of the following continueInGuardedChild calls
// gives a read that uses CPU time without moving on (see ReadStall.h).
void setGuardedReadAllowance(const StallAllowance &allowance);

// Called by the child's reader with the count of values it has parsed so far;
// any change shows the watch that the read moves on. Cheap enough to call for
// every value.
void guardedReadAdvanced(unsigned long long parsed);

// Called by the child once the input has been read, successfully or not.
void guardedReadFinished();

// "SIGTERM" for SIGTERM, for messages.
std::string signalName(int signal);

}  // namespace guardedrun
