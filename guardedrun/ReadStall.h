// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace guardedrun {

// Telling a read that is stuck from one that is only slow, on looks at the
// reader taken now and then. A reader that uses CPU time without moving on (a
// loop inside the library, a read spinning on a device) is stuck once it has
// done so for longer than its allowance; a waiting reader (a slow pipe) uses
// no CPU time and is never stuck. Moving on is judged on what is parsed, not
// on the bytes pulled in: the count of values the reader reports grows, its
// position in the regular files it reads advances (the model, the files it
// includes, a compressed file as it is decompressed), or the memory it holds
// grows from one look to the next (the model being built, or converted for
// display). Bytes read from a device count for nothing.

// What one look at the reader sees.
struct ReadProgress {
  unsigned long long parsed = 0;    // values the reader says it has parsed
  unsigned long long position = 0;  // in the regular files it has open for reading, summed
  unsigned long long memory = 0;    // resident, kB
  double cpuSeconds = 0.0;          // CPU time used so far
};

// The CPU time a read may use without moving on: a fixed part, and a part
// for every MiB it stands in its files, since a library may work long on a
// big model between two values it parses.
struct StallAllowance {
  double seconds = 5.0;
  double secondsPerMiB = 1.0;

  double at(unsigned long long position) const {
    return seconds + secondsPerMiB * static_cast<double>(position) / (1024.0 * 1024.0);
  }
};

// Judges one reader look by look.
class ReadStallJudge {
public:
  explicit ReadStallJudge(StallAllowance allowance = {}) : allowance_(allowance) {}

  // True once the reader has used more CPU time than its allowance since it
  // last moved on. The first look only starts the count.
  bool stalled(const ReadProgress &now);

private:
  StallAllowance allowance_;
  bool started_ = false;
  ReadProgress last_;  // at the look when it last moved on
  unsigned long long previousMemory_ = 0;
};

}  // namespace guardedrun
