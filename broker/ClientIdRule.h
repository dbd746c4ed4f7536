// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace velmora {

// Whose a client id is. A login owns every id made of its name, two hyphens
// and a name of the process's own: "hosta--eventcat-0" is hosta's. The
// owner is read off the id at its last "--", so that every id has at most
// one owner whatever the logins are called: login "a" cannot claim
// "a--b--x" (which is "a--b"'s), nor "a---x" (which is "a-"'s). An id with
// no "--" belongs to no login and is left to clients that log in without a
// name.
//
// The broker's session, and the events it queues while a process is away,
// are kept under the client id alone, and logging in under an id already in
// use ends the other connection and takes its session: tying ids to logins
// is what keeps one login from reading or ending another's session.
enum class ClientIdVerdict {
  Allowed,
  NotTheLoginsOwn,      // a named login, an id that is not its name + "--" + more
  OwnedByALogin,        // no login name, an id that a login owns
  NoNameAfterTheLogin,  // the login's name and "--", then nothing
};

// `login` is null for a client that sent no user name.
ClientIdVerdict judgeClientId(const char *login, const std::string &clientId);

const char *describe(ClientIdVerdict verdict);

}  // namespace velmora
