// SPDX-License-Identifier: BSD-3-Clause
#include "RemoteTopics.h"

#include <cstdio>

namespace velmora {

namespace {

const char *const root = "velmora/v1/";

// Encoding and decoding share this test, which keeps them exact inverses; changing it for one side
// alone would break that. The ranges are spelled out, so the locale plays no part.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written, so it is never accepted either
}

}  // namespace

namespace RemoteTopics {

std::string encodeLevel(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string level;
  level.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      level += static_cast<char>(c);
    } else {
      level += '%';
      // The loop variable is unsigned, so a byte above 0x7F still gives indexes from 0 to 15: '/'
      // (0x2F) becomes %2F and 0xC3 becomes %C3.
      level += digits[c >> 4];
      level += digits[c & 15];
    }
  }
  return level;
}

// Decodes into a local string, so `text` keeps its old value on failure. An empty level decodes to
// an empty text.
bool decodeLevel(const std::string &level, std::string &text) {
  std::string decoded;
  for (size_t i = 0; i < level.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(level[i]);
    if (isUnreserved(c)) {
      decoded += static_cast<char>(c);
      continue;
    }
    // Two more characters must follow the '%'. For "%4" at i = 0, i + 2 equals the size 2 and the
    // level is refused; "%2F" has size 3 and goes on.
    if (c != '%' || i + 2 >= level.size()) return false;
    int high = hexValue(level[i + 1]);
    int low = hexValue(level[i + 2]);
    if (high < 0 || low < 0) return false;
    unsigned char byte = static_cast<unsigned char>(high * 16 + low);
    // One spelling per text: an escaped unreserved byte is not ours.
    if (isUnreserved(byte)) return false;
    decoded += static_cast<char>(byte);
    i += 2;
  }
  text = std::move(decoded);
  return true;
}

// Both topic kinds end in exactly two encoded levels after a fixed prefix.
static bool parseTwoLevels(const std::string &topic, const std::string &prefix, std::string &first,
                           std::string &second) {
  if (topic.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = topic.substr(prefix.size());
  size_t slash = rest.find('/');
  // Exactly one slash may remain, so a mark topic, which has more levels, does not pass as an
  // event topic.
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return false;
  // `first` may already be stored when the second level fails, so callers may use the outputs only
  // after true.
  return decodeLevel(rest.substr(0, slash), first) && decodeLevel(rest.substr(slash + 1), second);
}

std::string eventTopic(const std::string &originHost, const std::string &eventType) {
  return std::string(root) + "event/" + encodeLevel(originHost) + "/" + encodeLevel(eventType);
}

bool parseEventTopic(const std::string &topic, std::string &originHost, std::string &eventType) {
  return parseTwoLevels(topic, std::string(root) + "event/", originHost, eventType);
}

std::string markTopic(const std::string &originHost, const std::string &eventType, const std::string &source) {
  return eventTopic(originHost, eventType) + "/mark/" + encodeLevel(source);
}

std::string markFilter(const std::string &originHost, const std::string &eventType) {
  // The '+' is appended after encoding and so stays a wildcard, while one inside a name has become
  // %2B.
  return eventTopic(originHost, eventType) + "/mark/+";
}

std::string ownMarksFilter(const std::string &originHost, const std::string &source) {
  return std::string(root) + "event/" + encodeLevel(originHost) + "/+/mark/" + encodeLevel(source);
}

bool parseMarkTopic(const std::string &topic, std::string &originHost, std::string &eventType, std::string &source) {
  // Searching from the end copes with an event type called "mark": in ".../h/mark/mark/s" the last
  // match leaves ".../h/mark" as the event topic and "s" as the source. The 6 below is the length
  // of "/mark/".
  const size_t at = topic.rfind("/mark/");
  if (at == std::string::npos || topic.find('/', at + 6) != std::string::npos) return false;
  return parseEventTopic(topic.substr(0, at), originHost, eventType) && decodeLevel(topic.substr(at + 6), source) &&
         !source.empty();
}

std::string linkTopic(const std::string &importer, const std::string &eventType, const std::string &sourceHost) {
  return std::string(root) + "link/" + encodeLevel(importer) + "/" + encodeLevel(eventType) + "/" +
         encodeLevel(sourceHost);
}

std::string linkFilter(const std::string &importer) {
  return std::string(root) + "link/" + encodeLevel(importer) + "/+/+";
}

bool parseLinkTopic(const std::string &topic, const std::string &importer, std::string &eventType,
                    std::string &sourceHost) {
  return parseTwoLevels(topic, std::string(root) + "link/" + encodeLevel(importer) + "/", eventType, sourceHost);
}

std::string shownName(const std::string &text) {
  constexpr size_t shownBytes = 200;
  std::string shown;
  // The cut counts bytes before escaping, so the result can be longer than 200 characters.
  for (unsigned char c : text.substr(0, shownBytes)) {
    // Doubling the backslash keeps a typed \x0a distinct from an escaped line feed.
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (text.size() > shownBytes) shown += "...";
  return shown;
}

}  // namespace RemoteTopics

}  // namespace velmora
