/*
 * Creates named shared-memory segments for a host and port on this machine and hands out
 * process-wide handles to them. init must succeed first: until then the other calls give false,
 * null or an empty name. Creation lays the object out, unmaps it again and keeps no handle;
 * getSegment later maps the object, has ShMem::inspect check it and stores the handle under its
 * full system name. One mutex guards the shared state, so the public calls of this process run one
 * at a time. Between processes, exclusive creation picks the single creator, and the others wait
 * for its header to become ready.
 */
#include "ShmManager.h"

#include "ShMem.h"
#include "Tracer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxPrefixLength = 64;

struct ManagerState {
  std::mutex mutex;
  bool serving = false;
  int port = 0;
  std::string prefix;
  // Handles live here until the process ends, so that asking again for a
  // name gives the same handle and nothing is mapped twice.
  std::map<std::string, std::unique_ptr<ShMem>> segments;
};

// Built on first use, which the language makes safe when several threads arrive at once.
ManagerState &state() {
  static ManagerState managerState;
  return managerState;
}

bool isThisMachine(const std::string &host) {
  for (const char *loopback : {"localhost", "127.0.0.1", "::1"})
    if (strcasecmp(host.c_str(), loopback) == 0) return true;
  // One byte is held back from gethostname, so a cut-off name still ends in a zero byte.
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) != 0) return false;
  // The check for an empty own name keeps an empty host from matching it.
  return own[0] != '\0' && strcasecmp(host.c_str(), own) == 0;
}

// A zero byte inside the name is refused because c_str() would end there, and two different names
// could then open the same object. A '/' may stand only at the front of a system name, where
// composeName puts it.
bool acceptableName(const std::string &name) {
  if (name.empty() || name.size() > static_cast<std::size_t>(ShmManager::maxNameLength) ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    Tracer::error("shared memory: segment name \"%s\" refused: it must be 1 to %d characters without '/'",
                  name.c_str(), ShmManager::maxNameLength);
    return false;
  }
  return true;
}

// Takes the state as an argument because its callers already hold the mutex; calling systemName()
// there would lock it twice. With prefix "ci-", port 4000 and name "frames" the result is
// "/ci-velmora-4000-frames".
std::string composeName(const ManagerState &manager, const std::string &name) {
  return "/" + manager.prefix + "velmora-" + std::to_string(manager.port) + "-" + name;
}

// Failed has already been traced by mapExisting. The other results are returned silently, so the
// caller decides whether they are worth a message.
enum class Found { Absent, NotReady, Invalid, Ready, Failed };

struct Mapping {
  void *base = nullptr;
  std::size_t bytes = 0;
  int size = 0;
};

// Maps the existing object `systemName` and checks its header against the
// object's real size. Only a Ready result leaves anything mapped.
Found mapExisting(const std::string &systemName, Mapping &mapping) {
  int fd = shm_open(systemName.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (errno == ENOENT) return Found::Absent;
    Tracer::error("shared memory: cannot open %s: %s", systemName.c_str(), std::strerror(errno));
    return Found::Failed;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    Tracer::error("shared memory: cannot inspect %s: %s", systemName.c_str(), std::strerror(errno));
    close(fd);
    return Found::Failed;
  }
  // A creator sizes the object right after creating it; until then it is empty.
  if (info.st_size <= 0) {
    close(fd);
    return Found::NotReady;
  }
  // Compared before the size is narrowed and mapped, so an oversized foreign object is turned away
  // without being mapped.
  if (static_cast<unsigned long long>(info.st_size) > ShMem::mappedBytesFor(ShmManager::maxSegmentSize)) {
    close(fd);
    return Found::Invalid;
  }
  const std::size_t bytes = static_cast<std::size_t>(info.st_size);
  void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (base == MAP_FAILED) {
    Tracer::error("shared memory: cannot map %s: %s", systemName.c_str(), std::strerror(errno));
    return Found::Failed;
  }
  int size = 0;
  switch (ShMem::inspect(base, bytes, size)) {
  case ShMem::State::Ready:
    mapping = {base, bytes, size};
    return Found::Ready;
  case ShMem::State::NotReady:
    munmap(base, bytes);
    return Found::NotReady;
  case ShMem::State::Invalid:
    break;
  }
  munmap(base, bytes);
  return Found::Invalid;
}

void reportInvalid(const std::string &systemName) {
  // The system name begins with '/', so it can follow /dev/shm directly to form the path.
  Tracer::error("shared memory: %s is not a usable velmora segment (remove it with: rm /dev/shm%s)",
                systemName.c_str(), systemName.c_str());
}

// Creates and lays out a new object; false, with `exists` set, when the name
// is already taken.
bool createNew(const std::string &systemName, int size, bool &exists) {
  exists = false;
  // O_EXCL lets exactly one of several racing creators succeed; the others get EEXIST and go on to
  // look at the winner's object.
  int fd = shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) {
      exists = true;
      return false;
    }
    Tracer::error("shared memory: cannot create %s: %s", systemName.c_str(), std::strerror(errno));
    return false;
  }
  // The creation mode passes through the umask; owner-only is what we want
  // whatever the umask says.
  fchmod(fd, S_IRUSR | S_IWUSR);
  // Each of the two copies is rounded up to 64 bytes: a size of 100 takes the header span plus 2 *
  // 128 bytes.
  const std::size_t bytes = ShMem::mappedBytesFor(size);
  // Starting from MAP_FAILED lets a failed ftruncate take the same path as a failed mmap.
  void *base = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0)
    base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved at once because close() may overwrite errno before the message is built.
  const int savedErrno = errno;
  close(fd);
  bool ok = base != MAP_FAILED && ShMem::initialise(base, bytes, size);
  if (base != MAP_FAILED) munmap(base, bytes);
  if (!ok) {
    Tracer::error("shared memory: cannot set up %s (%d bytes): %s", systemName.c_str(), size,
                  base == MAP_FAILED ? std::strerror(savedErrno) : "lock initialisation failed");
    // Without the unlink, the name would stay taken by an object that never becomes ready, and
    // later creators would wait for it in vain.
    shm_unlink(systemName.c_str());
  }
  return ok;
}

}  // namespace

bool ShmManager::init(const std::string &host, int port) {
  ManagerState &manager = state();
  std::lock_guard<std::mutex> guard(manager.mutex);
  // Cleared first, so a refused call also ends the service an earlier init had started.
  manager.serving = false;
  if (!isThisMachine(host)) {
    Tracer::error("shared memory: host \"%s\" is not served; segments live on this machine only "
                  "(localhost, 127.0.0.1, ::1 or its own host name)", host.c_str());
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
  // Stored only after every check has passed, so a refusal leaves the old prefix and port in
  // place.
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
  if (!acceptableName(name)) return false;
  if (size < 1 || size > maxSegmentSize) {
    Tracer::error("shared memory: segment \"%s\" refused: size %d is outside 1..%d", name.c_str(), size,
                  maxSegmentSize);
    return false;
  }
  const std::string systemName = composeName(manager, name);

  using Clock = std::chrono::steady_clock;
  // A zero or negative wait puts the deadline at now: an unready object is looked at once and then
  // given up.
  const auto deadline = Clock::now() + std::chrono::microseconds(wait > 0 ? wait : 0);
  // Each round tries to create before it looks, so an object removed in between is simply made
  // anew. With a wait of 500, an unready object is checked, slept on for at least 1000
  // microseconds and checked once more before the call fails.
  for (;;) {
    bool exists = false;
    if (createNew(systemName, size, exists)) return true;
    if (!exists) return false;
    Mapping mapping;
    switch (mapExisting(systemName, mapping)) {
    case Found::Ready:
      // Left exactly as it is, even when its size differs from the one asked for.
      munmap(mapping.base, mapping.bytes);
      if (mapping.size != size)
        Tracer::debug("shared memory: %s already exists with %d bytes", systemName.c_str(), mapping.size);
      // True means that a usable segment exists, not that it has the requested size; ShMem::size()
      // tells the real one.
      return true;
    case Found::Absent:
      continue;  // removed meanwhile: create it after all
    case Found::NotReady:
      break;
    case Found::Invalid:
      reportInvalid(systemName);
      return false;
    case Found::Failed:
      return false;
    }
    if (Clock::now() >= deadline) {
      Tracer::error("shared memory: %s exists but was never set up within %d microseconds; "
                    "its creator may have died (remove it with: rm /dev/shm%s)",
                    systemName.c_str(), wait, systemName.c_str());
      return false;
    }
    usleep(1000);
  }
}

ShMem *ShmManager::getSegment(const std::string &name, int wait) {
  ManagerState &manager = state();
  std::lock_guard<std::mutex> guard(manager.mutex);
  if (!manager.serving) {
    Tracer::error("shared memory: no segment \"%s\": the manager serves no host", name.c_str());
    return nullptr;
  }
  if (!acceptableName(name)) return nullptr;
  const std::string systemName = composeName(manager, name);

  auto known = manager.segments.find(systemName);
  if (known != manager.segments.end()) {
    // Callers asking for the same name share one handle, so the latest wait applies to all of
    // them.
    known->second->setWaitMicroseconds(wait);
    return known->second.get();
  }
  Mapping mapping;
  // This call does not wait for a creator: an absent or unready segment gives null, nothing is
  // stored, and a later call looks again. The wait argument serves the handle's reads and writes.
  switch (mapExisting(systemName, mapping)) {
  case Found::Ready:
    break;
  case Found::Absent:
  case Found::NotReady:
    Tracer::debug("shared memory: %s is not available yet", systemName.c_str());
    return nullptr;
  case Found::Invalid:
    reportInvalid(systemName);
    return nullptr;
  case Found::Failed:
    return nullptr;
  }
  // The constructor is private and open to ShmManager as a friend, which std::make_unique is not.
  // From here on the handle owns the mapping and unmaps it in its destructor.
  std::unique_ptr<ShMem> handle(new ShMem(mapping.base, mapping.bytes, mapping.size, wait));
  // Taken before the move below leaves the unique_ptr empty.
  ShMem *result = handle.get();
  manager.segments.emplace(systemName, std::move(handle));
  return result;
}
