// SPDX-License-Identifier: BSD-3-Clause
#include "BacklogGate.h"

namespace velmora {

// Weighs the summed load against both bounds, remembering holding_ between calls so that a load
// between half and full changes nothing.
BacklogGate::BacklogGate(size_t maxEvents, size_t maxBytes) : maxEvents_(maxEvents), maxBytes_(maxBytes) {}

BacklogGate::Decision BacklogGate::decide(Load application, Load early, bool linksKnown) {
  Decision decision;
  decision.load = {application.events + early.events, application.bytes + early.bytes};
  const Load &load = decision.load;
  // With maxEvents_ 10, 11 events stop reading, 6 to 10 keep it stopped, and 5 resume it once
  // bytes allow.
  if (!holding_ && (load.events > maxEvents_ || load.bytes > maxBytes_)) {
    holding_ = true;
    decision.change = Change::Stopped;
  } else if (holding_ && load.events <= maxEvents_ / 2 && load.bytes <= maxBytes_ / 2) {
    holding_ = false;
    decision.change = Change::Resumed;
  }
  decision.hold = holding_;
  decision.linksNeededElsewhere = holding_ && !linksKnown && early.events > 0;
  return decision;
}

}  // namespace velmora
