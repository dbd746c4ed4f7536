// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "BrokerLink.h"

namespace velmora {

// The connections the remote-event client makes from now on come from
// `factory` (BrokerConnection unless set): its tests hand it fakes. Set
// before the client's first use.
void useBrokerLinks(BrokerLinkFactory factory);

}  // namespace velmora
