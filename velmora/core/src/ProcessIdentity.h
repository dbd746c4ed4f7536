// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <vector>

namespace velmora {

// What a process is, as far as its remote events go: the program, its
// user, the host it posts as, and the event types it listens to.
struct ProcessRole {
  std::string host, program, user;
  std::vector<std::string> listensTo;  // in any order
};

// A process's name at the MQTT broker (its client id). The broker keeps a
// session under that name while the process is away, so a process that
// comes back under the same name gets what was queued for it meanwhile.
//
// Given (--revent-id, VELMORA_REVENT_ID), the name is taken as it is.
// Otherwise it is made of the process's role, so that it is the same after
// every restart, whatever the order processes start in, and processes of
// different roles never share it. Two processes of one role side by side
// are interchangeable: the second to log in takes the name, and the first,
// told so by the broker, says it once and goes on under a name for this
// run only (runOnlyName), rather than take it back.
struct ProcessIdentity {
  std::string clientId;
  bool given = false;   // named by the user
  std::string problem;  // why the given name cannot be used; clientId is empty then
};

// The name a role gets: readable, limited to letters, digits and '-', and
// ending in a hash of the exact role, so that roles that differ only in
// characters left out never meet.
std::string roleName(const ProcessRole &role);

// The given name, else the role's.
ProcessIdentity processIdentity(const ProcessRole &role);

// This process's program and user, with the host and types given.
ProcessRole thisProcess(const std::string &host, const std::vector<std::string> &listensTo);

// The name to go on with after another process took `clientId`.
std::string runOnlyName(const std::string &clientId, const std::string &run);

}  // namespace velmora
