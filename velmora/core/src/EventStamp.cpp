// SPDX-License-Identifier: BSD-3-Clause
#include "EventStamp.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace velmora {

namespace {

// Longest run and source tokens accepted; ours are 16 hex digits.
constexpr size_t maxTokenBytes = 64;

bool parseNumber(const std::string &text, uint64_t &value) {
  // The largest 64-bit value has 20 digits. The digit check keeps out the signs and spaces that
  // strtoull would take, and errno catches 20 digits that are too large.
  if (text.empty() || text.size() > 20 || text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

bool isToken(const std::string &text) {
  if (text.empty() || text.size() > maxTokenBytes) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

namespace EventStamps {

const char *const property = "velmora-seq";

// Only the first property of our name is looked at. A malformed one may leave stamp partly filled,
// so use it only after Numbered.
Reading read(const BrokerLink::Properties &properties, EventStamp &stamp) {
  for (const auto &entry : properties) {
    if (entry.first != property) continue;
    const std::string &value = entry.second;
    const size_t first = value.find(' ');
    const size_t second = first == std::string::npos ? first : value.find(' ', first + 1);
    if (second == std::string::npos) return Reading::Malformed;
    // For "7 ab cd" the spaces are at 1 and 4, giving run "ab" and source "cd". A fourth word
    // would end up in the source, where isToken refuses its space.
    stamp.run = value.substr(first + 1, second - first - 1);
    stamp.source = value.substr(second + 1);
    if (!parseNumber(value.substr(0, first), stamp.sequence) || stamp.sequence == 0 || !isToken(stamp.run) ||
        !isToken(stamp.source))
      return Reading::Malformed;
    return Reading::Numbered;
  }
  return Reading::Absent;
}

std::string runAndSource(const std::string &run, const std::string &source) { return " " + run + " " + source; }

std::string newRun() {
  std::random_device seed;
  // Two draws of 8 hex digits and the ending null.
  char token[17];
  std::snprintf(token, sizeof token, "%08x%08x", seed(), seed());
  return token;
}

std::string sourceName(const std::string &clientId) {
  // Two FNV-1a passes with different bases: 128 bits of a name that is not
  // a secret but is never the client id itself.
  uint64_t hashes[2] = {1469598103934665603ull, 0x6c62272e07bb0142ull};
  for (uint64_t &hash : hashes) {
    // The prefix is part of the name: changing it would make each process look like a new source.
    for (unsigned char c : std::string("velmora-source:") + clientId) hash = (hash ^ c) * 1099511628211ull;
  }
  char name[33];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%016" PRIx64, hashes[0], hashes[1]);
  return name;
}

}  // namespace EventStamps

}  // namespace velmora
