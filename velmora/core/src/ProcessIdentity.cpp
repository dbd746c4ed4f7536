// SPDX-License-Identifier: BSD-3-Clause
#include "ProcessIdentity.h"

#include <velmora/CommandArgs.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {

constexpr int slots = 100;
constexpr size_t readablePart = 24;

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

// The user's own folder for the lock files: XDG_RUNTIME_DIR, else one under
// /tmp made for the user; either must be a folder of the user's that nobody
// else may write to. -1 when there is none.
int lockFolder() {
  const uid_t uid = geteuid();
  auto ownAndPrivate = [uid](int fd) {
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 022) == 0;
  };
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR")) {
    int fd = open(runtime, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (ownAndPrivate(fd)) return fd;
    if (fd >= 0) close(fd);
  }
  const std::string folder = "/tmp/velmora-" + std::to_string(uid);
  mkdir(folder.c_str(), 0700);
  int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (ownAndPrivate(fd)) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

std::string identityStem(const std::string &host, const std::string &program, const std::string &user) {
  // FNV-1a over the three names with a separator no name holds.
  uint64_t hash = 1469598103934665603ull;
  for (const std::string *part : {&host, &program, &user}) {
    for (unsigned char c : *part) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xffu) * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
  return readable(program) + "-" + readable(user) + "-" + readable(host) + "-" + std::string(hex, 10);
}

ProcessIdentity processIdentity(const std::string &host) {
  ProcessIdentity identity;
  bool rejected = false;
  identity.clientId = CommandArgs::reventId(rejected);
  if (rejected) {
    identity.problem = "the identity given (--revent-id or VELMORA_REVENT_ID) is not 1 to " +
                       std::to_string(CommandArgs::maxReventIdBytes) + " letters, digits or '-'";
    return identity;
  }
  if (!identity.clientId.empty()) {
    identity.given = true;
    return identity;
  }
  const std::string stem = identityStem(host, programName(), userName());
  const int folder = lockFolder();
  if (folder < 0) {
    identity.problem = "no private folder for the identity's lock (XDG_RUNTIME_DIR, or /tmp/velmora-UID)";
    return identity;
  }
  for (int slot = 0; slot < slots; ++slot) {
    const std::string name = stem + "-" + std::to_string(slot);
    // Held open for the rest of the process: the lock lasts as long.
    const int fd = openat(folder, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      close(folder);
      identity.clientId = name;
      return identity;
    }
    close(fd);
  }
  close(folder);
  identity.problem = "all " + std::to_string(slots) + " slots of \"" + stem + "\" are in use";
  return identity;
}

}  // namespace velmora
