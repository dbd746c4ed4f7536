// SPDX-License-Identifier: BSD-3-Clause
#include "ReadStall.h"

namespace guardedrun {

bool ReadStallJudge::stalled(const ReadProgress &now) {
  // Memory counts as it grows from one look to the next: a model being
  // built grows again after a buffer was moved and the old one freed.
  const bool grown = now.memory > previousMemory_;
  previousMemory_ = now.memory;
  if (!started_ || grown || now.parsed != last_.parsed || now.position != last_.position) {
    started_ = true;
    last_ = now;
    return false;
  }
  return now.cpuSeconds - last_.cpuSeconds > allowance_.at(now.position);
}

}  // namespace guardedrun
