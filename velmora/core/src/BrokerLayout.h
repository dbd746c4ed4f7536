// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Where this process's remote events go: one site broker for every host, or
// the broker of each host, found at the host's name.
struct BrokerLayout {
  bool siteBroker = false;
  std::string brokerHost;  // the site broker, or this host's own
  int port = 0;
  // A site broker's further nodes, tried in turn.
  std::vector<std::pair<std::string, int>> otherBrokers;
  std::string problem;  // set when no request can be made

  // From the framework's options and environment.
  static BrokerLayout current();
};

// Why a host name cannot name a broker or a source, or empty when it can.
std::string badHostName(const std::string &host, const char *what);
std::string badEventType(const std::string &eventType);

// Credentials are handed only to brokers the site named. In the per-host
// layout a link names the host whose broker is connected to, and anyone
// who can write a link could name their own machine: such a broker gets the
// login only over TLS with a verified certificate, or when the host is in
// the site's list (VELMORA_MQTT_SITE_HOSTS, words apart by blanks or
// commas).
bool mayGiveLoginTo(const std::string &host, const std::string &user, const std::string &caFile,
                    const std::string *siteHosts);
// The same, read from the environment.
bool mayGiveLoginTo(const std::string &host);

// One broker named two ways (127.0.0.1 and localhost) is one broker: a
// connection is kept per key: the least of the addresses the name resolves
// to, and the port. `resolve` gives the addresses, none when the name does not resolve
// (then the name, in lower case, stands for itself).
using AddressResolver = std::function<std::vector<std::string>(const std::string &host)>;
std::string brokerKey(const std::string &host, int port, const AddressResolver &resolve);
// The system's resolver.
std::vector<std::string> resolveAddresses(const std::string &host);

}  // namespace velmora
