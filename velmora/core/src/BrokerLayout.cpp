// SPDX-License-Identifier: BSD-3-Clause
#include "BrokerLayout.h"

#include <velmora/CommandArgs.h>
#include <velmora/REventClient.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace velmora {

// Decides which broker remote events go to, and holds the checks and lookups needed before
// connecting to one. A configured site broker wins over the per-host layout; otherwise the host
// and port come from this process's own settings. Errors come back as text, with empty meaning
// fine, so a caller has to look at `problem` before using the address. The login check and the
// connection key work on any host name, and resolveAddresses() has the form brokerKey() takes as
// its resolver.
BrokerLayout BrokerLayout::current() {
  BrokerLayout layout;
  const std::string self = CommandArgs::reventHost();
  bool rejected = false;
  std::vector<std::pair<std::string, int>> brokers;
  layout.siteBroker = CommandArgs::reventBrokers(brokers, rejected);
  if (layout.siteBroker) {
    if (rejected || brokers.empty()) {
      layout.problem =
          "the site broker (--revent-broker or VELMORA_MQTT_BROKER) is not HOST[:PORT] "
          "or a list of them";
      return layout;
    }
    layout.brokerHost = brokers.front().first;
    layout.port = brokers.front().second;
    // With a:1, b:2 and c:3 configured, a:1 is the main broker and b:2, c:3 stay here in order; a
    // single broker leaves this empty.
    layout.otherBrokers.assign(brokers.begin() + 1, brokers.end());
    return layout;
  }
  layout.brokerHost = self;
  layout.port = CommandArgs::reventPort();
  if (layout.port <= 0) layout.problem = "no valid --revent-port was given";
  return layout;
}

std::string badHostName(const std::string &host, const char *what) {
  if (host.empty()) return std::string(what) + " is empty";
  // A C string ends at the first NUL, so a lookup through c_str() would see a shorter name than
  // the one checked here.
  if (host.find('\0') != std::string::npos) return std::string(what) + " contains a NUL byte";
  if (host.size() > REventClient::maxNameBytes)
    return std::string(what) + " is longer than " + std::to_string(REventClient::maxNameBytes) + " bytes";
  return {};
}

std::string badEventType(const std::string &eventType) {
  if (eventType.size() > REventClient::maxNameBytes)
    return "the event type is longer than " + std::to_string(REventClient::maxNameBytes) + " bytes";
  return {};
}

bool mayGiveLoginTo(const std::string &host, const std::string &user, const std::string &caFile,
                    const std::string *siteHosts) {
  if (user.empty()) return true;  // nothing to hand out
  if (!caFile.empty()) return true;
  if (siteHosts == nullptr) return false;
  // Commas become blanks in a copy, so "a, b,,c" yields just a, b and c. A host has to equal a
  // whole word: "node1" does not match "node10".
  std::string list = *siteHosts;
  std::replace(list.begin(), list.end(), ',', ' ');
  std::istringstream words(list);
  std::string word;
  while (words >> word)
    if (word == host) return true;
  return false;
}

bool mayGiveLoginTo(const std::string &host) {
  auto variable = [](const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  const char *site = std::getenv("VELMORA_MQTT_SITE_HOSTS");
  const std::string siteHosts = site == nullptr ? std::string() : site;
  // A null pointer keeps an unset list apart from one set to nothing.
  return mayGiveLoginTo(host, variable("VELMORA_MQTT_USERNAME"), variable("VELMORA_MQTT_CAFILE"),
                        site == nullptr ? nullptr : &siteHosts);
}

std::string brokerKey(const std::string &host, int port, const AddressResolver &resolve) {
  const std::vector<std::string> addresses = resolve ? resolve(host) : std::vector<std::string>();
  std::string key;
  if (addresses.empty()) {
    key = host;
    // The cast to unsigned char matters: std::tolower is undefined for negative char values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  } else {
    // The least of them: "localhost" is 127.0.0.1 and ::1, and the broker at
    // 127.0.0.1 is the same one.
    key = *std::min_element(addresses.begin(), addresses.end());
  }
  return key + " port " + std::to_string(port);
}

std::vector<std::string> resolveAddresses(const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  std::vector<std::string> addresses;
  // On failure there is no list to free, and the empty result makes brokerKey() fall back to the
  // name.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo *at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void *address = at->ai_family == AF_INET
                              ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(at->ai_addr)->sin_addr)
                              : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(at->ai_addr)->sin6_addr);
    if ((at->ai_family == AF_INET || at->ai_family == AF_INET6) &&
        inet_ntop(at->ai_family, address, text, sizeof text) != nullptr)
      addresses.push_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace velmora
