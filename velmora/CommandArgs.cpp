// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/CommandArgs.h>

#include <velmora/Tracer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

int reventPortSetting = CommandArgs::defaultReventPort;
std::string reventHostSetting;  // empty: the machine's host name

// Both parsers accept the whole word or nothing: "93x0" or "" is no number,
// and neither is " 93" or "+93", which strtol would take.
bool parseInteger(const std::string &text, long low, long high, long &value) {
  if (text.empty()) return false;
  const char first = text[0] == '-' && text.size() > 1 ? text[1] : text[0];
  if (first < '0' || first > '9') return false;
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  long parsed = std::strtol(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0') return false;
  if (parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// Each apply function gets the value, or null when the value is missing.
bool applyReventPort(const char *value) {
  long port = 0;
  if (value == nullptr) {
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

bool applyTrace(const char *value) {
  if (value == nullptr) return false;
  const std::string text = value;
  static const char *const names[] = {"error", "warning", "info", "debug"};
  for (int level = Tracer::Errors; level <= Tracer::Debug; ++level) {
    if (text == names[level]) {
      Tracer::setLevel(level);
      return true;
    }
  }
  long level = 0;
  if (!parseInteger(text, Tracer::Errors, Tracer::Debug, level)) {
    Tracer::error("option --trace: \"%s\" is not a level (0 to 3, or error, warning, info, debug)",
                  text.c_str());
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
  bool (*apply)(const char *value);
};

const Option options[] = {
    {"--revent-host", "NAME", "this host's name for remote events, and where its broker is",
     "the machine's host name", applyReventHost},
    {"--revent-port", "PORT", "port of the MQTT broker on every host", "1883", applyReventPort},
    {"--trace", "LEVEL", "tracer level: 0 error, 1 warning, 2 info, 3 debug",
     "VELMORA_TRACE, else 1", applyTrace},
};

// Matches "--name" or "--name=value"; sets inlineValue for the second form.
const Option *findOption(const char *word, const char *&inlineValue) {
  for (const Option &option : options) {
    size_t length = std::strlen(option.name);
    if (std::strncmp(word, option.name, length) != 0) continue;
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

bool CommandArgs::init(int &argc, char **argv) {
  // The environment sets the starting level; --trace, read below, overrides it.
  Tracer::init();
  if (argc < 1 || argv == nullptr) return true;

  bool allValid = true;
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
  argv[argc] = nullptr;
  return allValid;
}

void CommandArgs::printUsage() {
  for (const Option &option : options) {
    std::string head = std::string("  ") + option.name + " " + option.valueName;
    if (head.size() < 24) head.resize(24, ' ');
    std::cout << head << option.meaning << " (default: " << option.defaultText << ")\n";
  }
  std::cout.flush();
}

int CommandArgs::reventPort() { return reventPortSetting; }

std::string CommandArgs::reventHost() {
  if (!reventHostSetting.empty()) return reventHostSetting;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

void CommandArgs::reset() {
  reventPortSetting = defaultReventPort;
  reventHostSetting.clear();
}
