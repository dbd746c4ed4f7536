// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace velmora {

// A process's name at the MQTT broker (its client id). The broker keeps a
// session under that name while the process is away, so a process that
// comes back under the same name gets what was queued for it meanwhile, and
// a process that crashes and starts again, however often, leaves one
// session, not one per start.
//
// Given (--revent-id, VELMORA_REVENT_ID), the name is taken as it is.
// Otherwise it is made of the host, program and user names, which stay the
// same across restarts, and a slot: the first of this machine's processes
// of that host, program and user to start gets slot 0, a second one running
// beside it slot 1, and so on, so that two of them never share a name (the
// broker would end one session for the other). A slot is held by a lock on
// a file in the user's runtime folder, which the kernel releases when the
// process ends, however it ends.
struct ProcessIdentity {
  std::string clientId;
  bool given = false;   // named by the user
  std::string problem;  // why no identity could be had; clientId is empty then
};

ProcessIdentity processIdentity(const std::string &host);

// The part of a made-up name before its slot: readable, limited to letters,
// digits and '-', and ending in a hash of the exact names, so that names
// that differ only in characters left out never meet.
std::string identityStem(const std::string &host, const std::string &program, const std::string &user);

}  // namespace velmora
