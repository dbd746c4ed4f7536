// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/CommandArgs.h>

#include <velmora/Tracer.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

namespace velmora {

namespace {

// Takes the remote-event and trace options off a program's command line and keeps what they set in
// the variables below, for the getters to hand out. init() looks each word up in the options
// table, calls the matching apply function and closes the gaps in argv, so the program is left
// with its own words. For port, broker and id, a bad value leaves a mark (port 0 or a rejected
// flag), and the getters pass that on instead of falling back to a default or the environment. The
// getters read the variables at each call, so init() has to run before them.
int reventPortSetting = CommandArgs::defaultReventPort;
std::string reventHostSetting;  // empty: the machine's host name
// The site broker: given, rejected (an error said once, no connection to
// any other broker made in its place), or neither.
std::vector<std::pair<std::string, int>> reventBrokerList;
bool reventBrokerGiven = false;
bool reventBrokerRejected = false;
std::string reventIdSetting;
bool reventIdRejected = false;

// Both parsers accept the whole word or nothing: "93x0" or "" is no number,
// and neither is " 93" or "+93", which strtol would take.
bool parseInteger(const std::string &text, long low, long high, long &value) {
  if (text.empty()) return false;
  // For a negative number the digit check looks past the sign: "-5" passes on its '5', "+5" and "
  // 5" fail on their first character.
  const char first = text[0] == '-' && text.size() > 1 ? text[1] : text[0];
  if (first < '0' || first > '9') return false;
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  long parsed = std::strtol(begin, &end, 10);
  // errno catches a number too large for long, and the test of *end catches trailing text: "93x0"
  // stops at the 'x'. On failure value keeps what it held.
  if (errno != 0 || end == begin || *end != '\0') return false;
  if (parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// Each apply function gets the value, or null when the value is missing.
bool applyReventPort(const char *value) {
  long port = 0;
  if (value == nullptr) {
    // 0 marks the port as rejected. It stays apart from the default, so reventBrokers() can turn
    // down a broker that relies on this port.
    reventPortSetting = 0;
    return false;
  }
  const std::string text = value;
  if (!parseInteger(text, 1, 65535, port)) {
    reventPortSetting = 0;
    Tracer::error("option --revent-port: \"%s\" is not a port number (1 to 65535)", text.c_str());
    return false;
  }
  reventPortSetting = static_cast<int>(port);
  return true;
}

bool applyReventHost(const char *value) {
  if (value == nullptr) return false;
  const std::string text = value;
  if (text.empty()) {
    Tracer::error("option --revent-host: the host name is empty");
    return false;
  }
  reventHostSetting = text;
  return true;
}

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; without a port, --revent-port's.
bool parseBroker(const std::string &text, std::string &host, int &port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    // In "[::1]:1884" the bracket closes at index 4, so the host is "::1" and the port text starts
    // at index 6. "[]" is refused, as is anything but a colon after the bracket.
    size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
      if (portText.empty()) return false;
    }
  } else {
    // One colon separates host and port, two or more can only be an IPv6 address: "h:1884" is
    // split, "::1" is taken whole.
    size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
      host = text;  // a bare IPv6 address, no port
    } else {
      host = text.substr(0, colon);
      if (colon != std::string::npos) {
        portText = text.substr(colon + 1);
        if (portText.empty()) return false;
      }
    }
  }
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  // Port 0 tells the caller that none was written. An explicit "h:0" is refused below, so the two
  // cannot be confused.
  port = 0;
  if (!portText.empty()) {
    long value = 0;
    if (!parseInteger(portText, 1, 65535, value)) return false;
    port = static_cast<int>(value);
  }
  return true;
}

// One address, or several apart by commas: the brokers of one site, tried
// in turn.
bool parseBrokerList(const std::string &text, std::vector<std::pair<std::string, int>> &brokers) {
  brokers.clear();
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string host;
    int port = 0;
    // Without a further comma the count runs past the end and substr clips it, which gives the
    // last item. An empty item fails in parseBroker, so "a,,b" and "a," refuse the whole list.
    if (!parseBroker(text.substr(start, comma - start), host, port)) return false;
    brokers.emplace_back(host, port);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool applyReventBroker(const char *value) {
  reventBrokerGiven = true;
  // Rejected until proven good, so that each early return leaves the mark. A failed parse may
  // leave the first few brokers in the list, and the flag keeps reventBrokers() from handing them
  // out. When the option is repeated, the last one decides.
  reventBrokerRejected = true;
  if (value == nullptr) return false;
  const std::string text = value;
  if (!parseBrokerList(text, reventBrokerList)) {
    Tracer::error("option --revent-broker: \"%s\" is not HOST[:PORT] or a list of them apart by commas", text.c_str());
    return false;
  }
  reventBrokerRejected = false;
  return true;
}

bool applyReventId(const char *value) {
  reventIdRejected = true;
  if (value == nullptr) return false;
  if (!CommandArgs::isValidReventId(value)) {
    Tracer::error("option --revent-id: \"%s\" is not 1 to %zu letters, digits or '-'", value,
                  CommandArgs::maxReventIdBytes);
    return false;
  }
  reventIdSetting = value;
  reventIdRejected = false;
  return true;
}

bool applyTrace(const char *value) {
  if (value == nullptr) return false;
  const std::string text = value;
  // Indexed by the level itself, so the names must stay in the order of the Tracer's levels,
  // starting at 0.
  static const char *const names[] = {"error", "warning", "info", "debug"};
  for (int level = Tracer::Errors; level <= Tracer::Debug; ++level) {
    if (text == names[level]) {
      Tracer::setLevel(level);
      return true;
    }
  }
  long level = 0;
  if (!parseInteger(text, Tracer::Errors, Tracer::Debug, level)) {
    Tracer::error("option --trace: \"%s\" is not a level (0 to 3, or error, warning, info, debug)", text.c_str());
    return false;
  }
  Tracer::setLevel(static_cast<int>(level));
  return true;
}

struct Option {
  const char *name;
  const char *valueName;
  const char *meaning;
  const char *defaultText;
  // Called with null when the value was forgotten, so that the option can mark its setting as
  // rejected. init() has already reported the error then, and the function returns false without
  // another message.
  bool (*apply)(const char *value);
};

const Option options[] = {
    {"--revent-host", "NAME", "this host's name for remote events (and where its broker is, without --revent-broker)",
     "the machine's host name", applyReventHost},
    {"--revent-port", "PORT", "port of the MQTT brokers", "1883", applyReventPort},
    {"--revent-broker", "HOST[:PORT][,...]",
     "the site's broker for every host's events and links (a list: its nodes, tried in turn)",
     "VELMORA_MQTT_BROKER, else one broker per host", applyReventBroker},
    {"--revent-id", "ID", "this process's name at the broker, kept across restarts",
     "VELMORA_REVENT_ID, else made of host, program and user", applyReventId},
    {"--trace", "LEVEL", "tracer level: 0 error, 1 warning, 2 info, 3 debug", "VELMORA_TRACE, else 1", applyTrace},
};

// Matches "--name" or "--name=value"; sets inlineValue for the second form.
const Option *findOption(const char *word, const char *&inlineValue) {
  for (const Option &option : options) {
    size_t length = std::strlen(option.name);
    if (std::strncmp(word, option.name, length) != 0) continue;
    // A matching start is not enough: "--tracer" begins with "--trace" but goes on with 'r', so it
    // is no match and stays with the program.
    if (word[length] == '\0') {
      inlineValue = nullptr;
      return &option;
    }
    if (word[length] == '=') {
      inlineValue = word + length + 1;
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

// Returns false when one of our options had a bad or missing value, but still reads the rest.
// Words it does not know are kept in their order and are no error. For "prog --trace 2 file" it
// leaves argc at 2 and argv as "prog", "file".
bool CommandArgs::init(int &argc, char **argv) {
  // The environment sets the starting level; --trace, read below, overrides it.
  Tracer::init();
  if (argc < 1 || argv == nullptr) return true;

  bool allValid = true;
  // Where the next kept word goes. It never passes i, so writing there cannot overwrite a word
  // still to be read. The program name at index 0 stays.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    // "--" ends the options: what follows is the program's, even words that
    // look like ours. The marker itself goes.
    if (std::strcmp(argv[i], "--") == 0) {
      while (++i < argc) argv[kept++] = argv[i];
      break;
    }
    const char *inlineValue = nullptr;
    const Option *option = findOption(argv[i], inlineValue);
    if (option == nullptr) {
      argv[kept++] = argv[i];
      continue;
    }
    if (inlineValue != nullptr) {
      // apply stands on the left of && so that it runs even after an earlier option has failed. A
      // value given with '=' may begin with "--", unlike one in a word of its own.
      allValid = option->apply(inlineValue) && allValid;
      continue;
    }
    // A following word that is itself an option is not taken as the value:
    // "--revent-port --trace 2" means a forgotten port, not a port "--trace".
    if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) {
      Tracer::error("option %s needs a value (%s)", option->name, option->valueName);
      option->apply(nullptr);
      allValid = false;
      continue;
    }
    allValid = option->apply(argv[++i]) && allValid;
  }
  argc = kept;
  // Keeps the null that ends argv in its place after the words have moved up. The array needs a
  // slot at argv[argc], as the one main() gets has.
  argv[argc] = nullptr;
  return allValid;
}

void CommandArgs::printUsage(std::ostream &out) {
  for (const Option &option : options) {
    std::string head = std::string("  ") + option.name + " " + option.valueName;
    // Pads to column 24, or by one space when the head is longer: "--revent-port PORT" takes 20
    // with its indent and is filled to 24, while the 35 of --revent-broker become 36.
    head.resize(std::max<size_t>(head.size() + 1, 24), ' ');
    out << head << option.meaning << " (default: " << option.defaultText << ")\n";
  }
  out.flush();
}

int CommandArgs::reventPort() { return reventPortSetting; }

std::string CommandArgs::reventHost() {
  if (!reventHostSetting.empty()) return reventHostSetting;
  char name[256] = {};
  // The size passed is one less than the zeroed buffer, so a name that gethostname cuts short
  // still ends in a null.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// True means that a site broker was asked for, even if it cannot be used, which rejected then
// tells. False means none was named, and brokers is left alone. The option, once given, hides the
// environment variable even when its value was bad.
bool CommandArgs::reventBrokers(std::vector<std::pair<std::string, int>> &brokers, bool &rejected) {
  rejected = false;
  if (!reventBrokerGiven) {
    const char *fromEnvironment = std::getenv("VELMORA_MQTT_BROKER");
    if (fromEnvironment == nullptr || fromEnvironment[0] == '\0') return false;
    if (!parseBrokerList(fromEnvironment, brokers)) {
      rejected = true;
      return true;
    }
  } else if (reventBrokerRejected) {
    rejected = true;
    return true;
  } else {
    brokers = reventBrokerList;
  }
  for (auto &broker : brokers) {
    // The port is filled in here and not while parsing, so --revent-port counts wherever it stands
    // on the command line. With "a,b:1884" and port 1900, a gets 1900 and b keeps 1884.
    if (broker.second == 0) broker.second = reventPortSetting;
    // Still 0 means that --revent-port itself was rejected. One such broker rejects the whole
    // list.
    if (broker.second == 0) rejected = true;
  }
  return true;
}

// Gives the first broker of the list. When it returns false or sets rejected, host and port are
// left as they were.
bool CommandArgs::reventBroker(std::string &host, int &port, bool &rejected) {
  std::vector<std::pair<std::string, int>> brokers;
  if (!reventBrokers(brokers, rejected)) return false;
  if (!rejected && !brokers.empty()) {
    host = brokers.front().first;
    port = brokers.front().second;
  }
  return true;
}

bool CommandArgs::isValidReventId(const std::string &id) {
  if (id.empty() || id.size() > maxReventIdBytes) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string CommandArgs::reventId(bool &rejected) {
  // A rejected option ends the search here, so the process does not log in under an id from the
  // environment that the command line meant to replace.
  rejected = reventIdRejected;
  if (rejected || !reventIdSetting.empty()) return reventIdSetting;
  const char *fromEnvironment = std::getenv("VELMORA_REVENT_ID");
  if (fromEnvironment == nullptr || fromEnvironment[0] == '\0') return {};
  if (!isValidReventId(fromEnvironment)) {
    rejected = true;
    return {};
  }
  return fromEnvironment;
}

// Puts back the variables of this file only. The tracer level set by --trace stays, and the
// environment is read afresh by the next getter.
void CommandArgs::reset() {
  reventIdSetting.clear();
  reventIdRejected = false;
  reventPortSetting = defaultReventPort;
  reventHostSetting.clear();
  reventBrokerList.clear();
  reventBrokerGiven = false;
  reventBrokerRejected = false;
}

}  // namespace velmora
