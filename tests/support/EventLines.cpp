// SPDX-License-Identifier: BSD-3-Clause
#include "EventLines.h"

#include <cctype>

namespace {

bool unescape(const std::string &field, std::string &text) {
  text.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      text += field[i];
      continue;
    }
    if (++i >= field.size()) return false;
    switch (field[i]) {
      case '\\':
        text += '\\';
        break;
      case 't':
        text += '\t';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 'x': {
        if (i + 2 >= field.size() || !std::isxdigit(static_cast<unsigned char>(field[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(field[i + 2])))
          return false;
        text += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool parseEventLine(const std::string &line, HeardEvent &event) {
  const size_t first = line.find('\t');
  if (first == std::string::npos) return false;
  const size_t second = line.find('\t', first + 1);
  if (second == std::string::npos || line.find('\t', second + 1) != std::string::npos) return false;
  event.number = line.substr(first + 1, second - first - 1);
  return unescape(line.substr(0, first), event.source) && unescape(line.substr(second + 1), event.payload);
}

std::string payloadOfEventLine(const std::string &line) {
  HeardEvent event;
  if (!parseEventLine(line, event)) return "(not an event line: " + line + ")";
  return event.payload;
}
