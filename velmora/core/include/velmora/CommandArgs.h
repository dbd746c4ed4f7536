// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// The framework's own command-line options. A program hands its argument
// vector over once, right after constructing its application object; the
// options the framework recognises are taken out, so that the program's
// positional arguments are whatever is left, in their original order.
//
// Options:
//   --revent-host NAME   this host's name for remote events; without
//                        --revent-broker its MQTT broker is found there
//                        (default: the machine's host name)
//   --revent-port PORT   port of the MQTT brokers (default 1883)
//   --revent-broker HOST[:PORT][,HOST[:PORT]...]
//                        the site broker this process talks to for every
//                        host's events and links; a list names the nodes of
//                        one site broker (a cluster), tried in turn
//                        (default: the environment variable
//                        VELMORA_MQTT_BROKER, else one broker per host,
//                        found at each host's name)
//   --revent-id ID       this process's name at the broker, so that after a
//                        restart it gets what was queued for it meanwhile
//                        (default: VELMORA_REVENT_ID, else one made of the
//                        host, program and user names)
//   --trace LEVEL        tracer level, 0-3 or error|warning|info|debug
//                        (default: VELMORA_TRACE, else 1)
//
// Each option may also be written as --name=VALUE. A word "--" ends the
// options: it is taken out, and every word after it is left to the program.
class CommandArgs {
public:
  static constexpr int defaultReventPort = 1883;

  // Removes recognised options and their values from argv, lowers argc and
  // keeps argv[argc] a null pointer. An option with a missing or malformed
  // value is reported through the tracer and removed as well, together with
  // the word offered as its value; the returned value is then false. A
  // rejected port leaves the remote-event service without a port, so that no
  // request goes to a port the user did not ask for. Safe to call again.
  static bool init(int &argc, char **argv);

  // One line per option, with its meaning and default, on standard output
  // or the stream given (standard error, for a usage error).
  static void printUsage(std::ostream &out = std::cout);

  // The brokers' port, or 0 after a rejected --revent-port.
  static int reventPort();

  // This host's name as other hosts reach it: --revent-host, else the
  // machine's host name. A rejected --revent-host keeps the previous name.
  static std::string reventHost();

  // The site broker, when --revent-broker or VELMORA_MQTT_BROKER names one:
  // true with its host and port (--revent-port's when it names none), and
  // `rejected` set when the setting cannot be used; then nothing may
  // connect anywhere else in its place. False for one broker per host.
  static bool reventBroker(std::string &host, int &port, bool &rejected);
  // The same for every address of the list, in the order given.
  static bool reventBrokers(std::vector<std::pair<std::string, int>> &brokers, bool &rejected);

  // The process's name at the broker, when --revent-id or VELMORA_REVENT_ID
  // gives one; empty when neither does. `rejected` when the one given is
  // not 1 to maxReventIdBytes letters, digits or '-'.
  static constexpr size_t maxReventIdBytes = 128;
  static std::string reventId(bool &rejected);
  static bool isValidReventId(const std::string &id);

  // Back to the defaults, as before the first init.
  static void reset();
};

}  // namespace velmora
