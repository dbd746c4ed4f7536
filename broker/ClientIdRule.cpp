// SPDX-License-Identifier: BSD-3-Clause
#include "ClientIdRule.h"

namespace velmora {

namespace {

// Judges a client id by cutting it at its last separator and comparing what stands before the cut
// with the login, and puts each verdict into words.
constexpr char separator[] = "--";
constexpr size_t separatorLength = sizeof separator - 1;

}  // namespace

ClientIdVerdict judgeClientId(const char *login, const std::string &clientId) {
  const size_t split = clientId.rfind(separator);
  // Settled first, since the compare below must not be given a null pointer.
  if (login == nullptr) return split == std::string::npos ? ClientIdVerdict::Allowed : ClientIdVerdict::OwnedByALogin;
  // The login must equal the whole prefix: for "hosta--x" split is 5, so "hosta" matches and
  // "host" does not.
  if (split == std::string::npos || clientId.compare(0, split, login) != 0) return ClientIdVerdict::NotTheLoginsOwn;
  // For "hosta--", 5 + 2 is the size, 7.
  if (split + separatorLength == clientId.size()) return ClientIdVerdict::NoNameAfterTheLogin;
  return ClientIdVerdict::Allowed;
}

const char *describe(ClientIdVerdict verdict) {
  switch (verdict) {
    case ClientIdVerdict::Allowed:
      return "allowed";
    case ClientIdVerdict::NotTheLoginsOwn:
      return "the client id must be the login's name, \"--\" and a name without \"--\"";
    case ClientIdVerdict::OwnedByALogin:
      return "a client without a login may not use an id with \"--\": such ids are logins' own";
    case ClientIdVerdict::NoNameAfterTheLogin:
      return "the client id has nothing after the login's name and \"--\"";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

}  // namespace velmora
