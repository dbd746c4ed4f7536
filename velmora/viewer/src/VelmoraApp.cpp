// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/VelmoraApp.h>

namespace velmora {

VelmoraApp::VelmoraApp(int argc, char **argv) : argc_(argc), argv_(argv) {}

VelmoraApp::~VelmoraApp() = default;

int VelmoraApp::run() {
  framesRun_ = 0;
  if (!startRun()) return 1;
  bool reachedLimit = false;
  while (!isDone()) {
    // Zero means no limit; with frameLimit_ 3, the pass starting at framesRun_ 2 is told it is the
    // last.
    const bool last = frameLimit_ != 0 && framesRun_ + 1 == frameLimit_;
    runPass(last);
    ++framesRun_;
    if (last) {
      reachedLimit = true;
      break;
    }
  }
  // reachedLimit stays false when isDone() ended the loop, even before any pass.
  return endRun(reachedLimit) ? 0 : 1;
}

}  // namespace velmora
