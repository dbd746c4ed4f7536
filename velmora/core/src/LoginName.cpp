// SPDX-License-Identifier: BSD-3-Clause
#include "LoginName.h"

#include <cstdlib>

namespace velmora {

namespace {

// Makes client ids from a login taken from the environment and a process's name, which is kept or
// rebuilt behind this separator.
const std::string separator = "--";

bool ownPart(const std::string &part) { return !part.empty() && part.find(separator) == std::string::npos; }

}  // namespace

std::string brokerLogin() {
  const char *user = std::getenv("VELMORA_MQTT_USERNAME");
  return user != nullptr ? user : "";
}

std::string underLogin(const std::string &login, const std::string &name) {
  if (login.empty()) return name;
  const std::string prefix = login + separator;
  if (name.compare(0, prefix.size(), prefix) == 0 && ownPart(name.substr(prefix.size()))) return name;
  std::string own;
  // No hyphen leads it either: "login---x" would be login "login-"'s.
  for (char c : name)
    if (c != '-' || (!own.empty() && own.back() != '-')) own += c;
  // A name that is empty or all hyphens leaves nothing: login "bob" with "---" gives "bob--x",
  // while with "a--b" it gives "bob--a-b".
  if (own.empty()) own = "x";
  return prefix + own;
}

}  // namespace velmora
