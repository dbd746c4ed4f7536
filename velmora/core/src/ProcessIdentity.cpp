// SPDX-License-Identifier: BSD-3-Clause
#include "ProcessIdentity.h"

#include <velmora/CommandArgs.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace velmora {

namespace {

// Derives the name a process uses at the broker. thisProcess gathers the program, user, host and
// types, and roleName turns them into shortened text plus a hash. processIdentity falls back on
// that when no id was given; a rejected id yields a problem instead.
constexpr size_t readablePart = 24;

// Each run of other characters becomes one hyphen, with none at either end: "my_app (v2)" gives
// "my-app-v2".
std::string readable(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= readablePart) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (kept) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "x" : out;
}

std::string userName() {
  // Null when the user id has no passwd entry; the number then stands in for the name.
  if (const passwd *entry = getpwuid(geteuid())) return entry->pw_name;
  return "uid" + std::to_string(geteuid());
}

std::string programName() {
  char name[64] = {};
  FILE *comm = std::fopen("/proc/self/comm", "r");
  if (comm != nullptr) {
    if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
    std::fclose(comm);
  }
  std::string text = name;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.empty() ? "program" : text;
}

}  // namespace

std::string roleName(const ProcessRole &role) {
  std::vector<std::string> types = role.listensTo;
  std::sort(types.begin(), types.end());
  // Sorted first because unique drops only adjacent duplicates; order and repeats thus leave the
  // hash unchanged.
  types.erase(std::unique(types.begin(), types.end()), types.end());
  // FNV-1a over every name, each closed by a byte no name holds alone.
  uint64_t hash = 1469598103934665603ull;
  // Without the closing byte, "ab" then "c" would hash like "a" then "bc".
  auto add = [&hash](const std::string &part, unsigned char end) {
    for (unsigned char c : part) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ end) * 1099511628211ull;
  };
  for (const std::string *part : {&role.host, &role.program, &role.user}) add(*part, 0xff);
  for (const std::string &type : types) add(std::to_string(type.size()) + ":" + type, 0xfe);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
  return readable(role.program) + "-" + readable(role.user) + "-" + readable(role.host) + "-" + hex;
}

ProcessIdentity processIdentity(const ProcessRole &role) {
  ProcessIdentity identity;
  bool rejected = false;
  identity.clientId = CommandArgs::reventId(rejected);
  if (rejected) {
    identity.problem = "the identity given (--revent-id or VELMORA_REVENT_ID) is not 1 to " +
                       std::to_string(CommandArgs::maxReventIdBytes) + " letters, digits or '-'";
    return identity;
  }
  identity.given = !identity.clientId.empty();
  if (!identity.given) identity.clientId = roleName(role);
  return identity;
}

ProcessRole thisProcess(const std::string &host, const std::vector<std::string> &listensTo) {
  return {host, programName(), userName(), listensTo};
}

std::string runOnlyName(const std::string &clientId, const std::string &run) {
  // roleName can reach 91 characters (three parts of 24, three hyphens, 16 digits), so the cut may
  // shorten its hash; the run is appended whole.
  return clientId.substr(0, std::min<size_t>(clientId.size(), 80)) + "-run-" + run;
}

}  // namespace velmora
