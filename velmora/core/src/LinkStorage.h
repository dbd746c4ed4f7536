// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "BrokerLink.h"
#include "ImportPlan.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora {

// A connection as the remote-event client makes it (see useBrokerLinks in
// REventClientWiring.h).
std::unique_ptr<BrokerLink> makeBrokerLink(const std::string &host, int port, BrokerLink::Handlers handlers = {},
                                           BrokerLink::Options options = {});

// A process's own marker topic, named after its client id, so that a
// broker's access rules can keep it the process's.
inline std::string syncTopicOf(const std::string &clientId) { return "velmora/v1/sync/" + clientId; }

// Links as the brokers keep them: retained messages, one per link, on the
// importer's broker (the site broker holds them all).
//
// The links `host` holds, as a process of that host would learn them: the
// retained links come on subscribing to them all, and a marker sent behind
// the subscription comes back after them. False with the reason when the
// broker cannot be asked within `waitMs`, or refuses the read.
bool readLinks(const std::string &host, std::vector<Link> &links, int waitMs, std::string *why = nullptr);

// Stores ("import": this host imports `eventType` from `host`; "export":
// `host` imports it from this host) or removes the link; false with a
// tracer error naming the broker and the reason.
bool storeLink(const char *request, const std::string &eventType, const std::string &host, bool flag, int waitMs);

}  // namespace velmora
