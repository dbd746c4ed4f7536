// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/ShmManager.h>

#include <velmora/ShMem.h>
#include <velmora/Tracer.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora {

namespace {

constexpr std::size_t kMaxPrefixLength = 64;

struct ManagerState {
  std::mutex mutex;
  bool serving = false;
  int port = 0;
  std::string prefix;
  // Handles live here until the process ends, so that asking again for a
  // name gives the same handle and nothing is mapped twice.
  std::map<std::string, ShMem *> segments;
  // Handles whose object was removed or resized: no longer handed out, but
  // still mapped, since callers may hold them.
  std::vector<ShMem *> retired;
  // The last condition reported per segment, so that a program asking
  // every pass hears about each change once.
  std::map<std::string, std::string> lastReport;
};

ManagerState &state() {
  // Never destroyed: at exit another thread may still be copying through a
  // handle, and unmapping under it would fault that thread and lose a lock
  // it holds for good (the kernel can only hand over a lock it can still
  // reach).
  static ManagerState *managerState = new ManagerState;
  return *managerState;
}

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
  char text[2048];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

enum class Severity { Error, Debug };

// Reports `text` about `systemName` unless it is what was said last time;
// `always` reports it regardless, for calls that are not made over and over.
void report(ManagerState &manager, const std::string &systemName, Severity severity, const std::string &text,
            bool always = false) {
  std::string &last = manager.lastReport[systemName];
  if (!always && last == text) return;
  last = text;
  if (severity == Severity::Error)
    Tracer::error("%s", text.c_str());
  else
    Tracer::debug("%s", text.c_str());
}

void forgetReport(ManagerState &manager, const std::string &systemName) { manager.lastReport.erase(systemName); }

bool isThisMachine(const std::string &host) {
  for (const char *loopback : {"localhost", "127.0.0.1", "::1"})
    if (strcasecmp(host.c_str(), loopback) == 0) return true;
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) != 0) return false;
  return own[0] != '\0' && strcasecmp(host.c_str(), own) == 0;
}

// Empty when `name` may name a segment, else why not.
std::string nameProblem(const std::string &name) {
  if (name.empty() || name.size() > static_cast<std::size_t>(ShmManager::maxNameLength) ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return format("shared memory: segment name \"%s\" refused: it must be 1 to %d characters without '/'", name.c_str(),
                  ShmManager::maxNameLength);
  return {};
}

std::string composeName(const ManagerState &manager, const std::string &name) {
  return "/" + manager.prefix + "velmora-" + std::to_string(manager.port) + "-" + name;
}

enum class Found { Absent, NotReady, Invalid, Refused, Ready, Failed };

struct Mapping {
  int descriptor = -1;
  void *base = nullptr;
  std::size_t bytes = 0;
  int size = 0;
};

// Anyone can create a name in /dev/shm. Whoever can open a segment can read
// and forge its bytes, and can make our lock's bookkeeping write through
// pointers of their choosing; so only an object that nobody but our own user
// can open is used.
bool ownedByUsAlone(const struct stat &info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::string ownerName(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  struct passwd entry;
  struct passwd *found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

const char *kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

std::string refusal(const std::string &systemName, const struct stat &info) {
  return format(
      "shared memory: %s refused: it is %s owned by %s with mode %04o, but only a regular "
      "file owned by %s with no permissions for group or others is used "
      "(remove it with: rm /dev/shm%s)",
      systemName.c_str(), kindOf(info.st_mode), ownerName(info.st_uid).c_str(),
      static_cast<unsigned>(info.st_mode & 07777), ownerName(geteuid()).c_str(), systemName.c_str());
}

std::string unusable(const std::string &systemName) {
  return format("shared memory: %s is not a usable velmora segment (remove it with: rm /dev/shm%s)", systemName.c_str(),
                systemName.c_str());
}

// Maps the existing object `systemName` and checks who owns it and its
// header against its real size. Only a Ready result leaves anything mapped
// or open; the others leave a report in `problem`, except Absent and
// NotReady, which are no faults.
Found mapExisting(const std::string &systemName, Mapping &mapping, std::string &problem) {
  // No symbolic link is followed (glibc adds O_NOFOLLOW as well), and a FIFO
  // planted under the name does not block the open.
  int fd = shm_open(systemName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return Found::Absent;
    struct stat info;
    if (lstat(("/dev/shm" + systemName).c_str(), &info) == 0 && !ownedByUsAlone(info)) {
      problem = refusal(systemName, info);
      return Found::Refused;
    }
    problem = format("shared memory: cannot open %s: %s", systemName.c_str(), std::strerror(error));
    return Found::Failed;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    problem = format("shared memory: cannot inspect %s: %s", systemName.c_str(), std::strerror(errno));
    close(fd);
    return Found::Failed;
  }
  // Judged on what was opened, not on the name, which may change meanwhile.
  if (!ownedByUsAlone(info)) {
    problem = refusal(systemName, info);
    close(fd);
    return Found::Refused;
  }
  // A creator sizes the object right after creating it; until then it is empty.
  if (info.st_size <= 0) {
    close(fd);
    return Found::NotReady;
  }
  if (static_cast<unsigned long long>(info.st_size) > ShMem::mappedBytesFor(ShmManager::maxSegmentSize)) {
    problem = unusable(systemName);
    close(fd);
    return Found::Invalid;
  }
  const std::size_t bytes = static_cast<std::size_t>(info.st_size);
  void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    problem = format("shared memory: cannot map %s: %s", systemName.c_str(), std::strerror(errno));
    close(fd);
    return Found::Failed;
  }
  int size = 0;
  const ShMem::State layout = ShMem::inspect(base, bytes, size);
  if (layout == ShMem::State::Ready) {
    mapping = {fd, base, bytes, size};
    return Found::Ready;
  }
  munmap(base, bytes);
  close(fd);
  if (layout == ShMem::State::NotReady) return Found::NotReady;
  problem = unusable(systemName);
  return Found::Invalid;
}

// Creates and lays out a new object; false, with `exists` set, when the name
// is already taken.
bool createNew(ManagerState &manager, const std::string &systemName, int size, bool &exists) {
  exists = false;
  int fd = shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) {
      exists = true;
      return false;
    }
    report(manager, systemName, Severity::Error,
           format("shared memory: cannot create %s: %s", systemName.c_str(), std::strerror(errno)), true);
    return false;
  }
  // The creation mode passes through the umask, which can only narrow it;
  // owner-only is what we want whatever the umask says.
  fchmod(fd, S_IRUSR | S_IWUSR);
  const std::size_t bytes = ShMem::mappedBytesFor(size);
  // Every page is reserved now: on a /dev/shm too small for the segment it
  // is creation that fails, not some later write, by a bus error.
  const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  void *base = MAP_FAILED;
  int mapError = 0;
  if (reserved == 0) {
    base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    mapError = errno;
  }
  close(fd);
  const bool ok = base != MAP_FAILED && ShMem::initialise(base, bytes, size);
  if (base != MAP_FAILED) munmap(base, bytes);
  if (!ok) {
    const char *reason = reserved != 0        ? std::strerror(reserved)
                         : base == MAP_FAILED ? std::strerror(mapError)
                                              : "lock initialisation failed";
    report(manager, systemName, Severity::Error,
           format("shared memory: cannot set up %s (%d bytes, %zu with its header and copies): %s", systemName.c_str(),
                  size, bytes, reason),
           true);
    shm_unlink(systemName.c_str());
  }
  return ok;
}

}  // namespace

bool ShmManager::init(const std::string &host, int port) {
  ManagerState &manager = state();
  std::lock_guard<std::mutex> guard(manager.mutex);
  manager.serving = false;
  // What was said about names under the old settings may need saying again.
  manager.lastReport.clear();
  if (!isThisMachine(host)) {
    Tracer::error(
        "shared memory: host \"%s\" is not served; segments live on this machine only "
        "(localhost, 127.0.0.1, ::1 or its own host name)",
        host.c_str());
    return false;
  }
  if (port < 1 || port > 65535) {
    Tracer::error("shared memory: port %d is outside 1..65535", port);
    return false;
  }
  const char *prefix = std::getenv("VELMORA_SHM_PREFIX");
  std::string chosen = prefix ? prefix : "";
  if (chosen.size() > kMaxPrefixLength || chosen.find('/') != std::string::npos) {
    Tracer::error("shared memory: VELMORA_SHM_PREFIX \"%s\" refused: at most %zu characters without '/'",
                  chosen.c_str(), kMaxPrefixLength);
    return false;
  }
  manager.prefix = chosen;
  manager.port = port;
  manager.serving = true;
  return true;
}

std::string ShmManager::systemName(const std::string &name) {
  ManagerState &manager = state();
  std::lock_guard<std::mutex> guard(manager.mutex);
  return manager.serving ? composeName(manager, name) : std::string();
}

bool ShmManager::createSegment(const std::string &name, int size, int wait) {
  ManagerState &manager = state();
  std::lock_guard<std::mutex> guard(manager.mutex);
  if (!manager.serving) {
    Tracer::error("shared memory: segment \"%s\" not created: the manager serves no host", name.c_str());
    return false;
  }
  const std::string badName = nameProblem(name);
  if (!badName.empty()) {
    Tracer::error("%s", badName.c_str());
    return false;
  }
  if (size < 1 || size > maxSegmentSize) {
    Tracer::error("shared memory: segment \"%s\" refused: size %d is outside 1..%d", name.c_str(), size,
                  maxSegmentSize);
    return false;
  }
  const std::string systemName = composeName(manager, name);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::microseconds(wait > 0 ? wait : 0);
  for (;;) {
    bool exists = false;
    if (createNew(manager, systemName, size, exists)) {
      forgetReport(manager, systemName);
      return true;
    }
    if (!exists) return false;
    Mapping mapping;
    std::string problem;
    switch (mapExisting(systemName, mapping, problem)) {
      case Found::Ready:
        // Left exactly as it is, even when its size differs from the one asked for.
        munmap(mapping.base, mapping.bytes);
        close(mapping.descriptor);
        forgetReport(manager, systemName);
        if (mapping.size != size)
          Tracer::debug("shared memory: %s already exists with %d bytes", systemName.c_str(), mapping.size);
        return true;
      case Found::Absent:
        continue;  // removed meanwhile: create it after all
      case Found::NotReady:
        break;
      case Found::Invalid:
      case Found::Refused:
      case Found::Failed:
        report(manager, systemName, Severity::Error, problem, true);
        return false;
    }
    if (Clock::now() >= deadline) {
      report(manager, systemName, Severity::Error,
             format("shared memory: %s exists but was never set up within %d microseconds; "
                    "its creator may have died (remove it with: rm /dev/shm%s)",
                    systemName.c_str(), wait, systemName.c_str()),
             true);
      return false;
    }
    usleep(1000);
  }
}

ShMem *ShmManager::getSegment(const std::string &name, int wait) {
  ManagerState &manager = state();
  std::lock_guard<std::mutex> guard(manager.mutex);
  // Programs ask again every pass, and neither of these changes until the
  // next init: said once, under the name as asked for, which no system name
  // (always starting with '/') can be.
  if (!manager.serving) {
    report(manager, name, Severity::Error,
           format("shared memory: no segment \"%s\": the manager serves no host", name.c_str()));
    return nullptr;
  }
  const std::string badName = nameProblem(name);
  if (!badName.empty()) {
    report(manager, name, Severity::Error, badName);
    return nullptr;
  }
  const std::string systemName = composeName(manager, name);

  auto known = manager.segments.find(systemName);
  if (known != manager.segments.end()) {
    ShMem *handle = known->second;
    if (handle->objectUsable(true)) {
      handle->setWaitMicroseconds(wait);
      return handle;
    }
    // Its object was removed or damaged (the handle has said so): whatever
    // has the name now is looked up afresh.
    manager.retired.push_back(handle);
    manager.segments.erase(known);
  }
  Mapping mapping;
  std::string problem;
  switch (mapExisting(systemName, mapping, problem)) {
    case Found::Ready:
      break;
    case Found::Absent:
    case Found::NotReady:
      report(manager, systemName, Severity::Debug,
             format("shared memory: %s is not available yet", systemName.c_str()));
      return nullptr;
    case Found::Invalid:
    case Found::Refused:
    case Found::Failed:
      report(manager, systemName, Severity::Error, problem);
      return nullptr;
  }
  forgetReport(manager, systemName);
  ShMem *handle = new ShMem(systemName, mapping.descriptor, mapping.base, mapping.bytes, mapping.size, wait);
  manager.segments.emplace(systemName, handle);
  return handle;
}

}  // namespace velmora
