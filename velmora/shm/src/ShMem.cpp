// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/ShMem.h>

#include "BusErrorGuard.h"
#include <velmora/ShmManager.h>
#include <velmora/Tracer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

// What every process maps at the start of a segment. Only lock-free atomics
// and a process-shared mutex live here, so the same bytes work at whatever
// address each process maps them.
struct SegmentHeader {
  // Written last by the creator: a mapping without it is still being set up.
  std::atomic<std::uint64_t> magic;
  std::uint32_t layoutVersion;
  std::uint32_t headerBytes;
  std::uint64_t size;
  // Serialises writers only; robust, so a writer that dies holding it hands
  // it to the next one instead of blocking it for ever.
  pthread_mutex_t writeLock;
  // Which of the two copies readers are to read (only its lowest bit counts).
  std::atomic<std::uint32_t> current;
  // Per copy: odd while a writer is filling it, even once it is whole. 64
  // bits, so that no number of writes while a reader is stopped mid-copy
  // (Ctrl-Z, a debugger) brings the count back to the value it started from.
  std::atomic<std::uint64_t> sequence[2];
  // What the segment's writer says it writes, so that a reader checks it
  // before trusting a byte: the application's own number for its record
  // layout and the record's size, 0 while no writer has said. And the
  // process that said it last, so that readers can tell when it is gone.
  std::atomic<std::uint32_t> recordLayout;
  std::atomic<std::uint32_t> recordBytes;
  std::atomic<std::int32_t> writerProcess;
};

namespace {

constexpr std::uint64_t kMagic = 0x314D454853524D56ull;  // "VMRSHEM1"
constexpr std::uint32_t kLayoutVersion = 3;
constexpr std::size_t kAlignment = 64;  // one cache line between header and copies

// Other processes map the same words: an atomic that needed a lock would
// keep that lock in this process only.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "segment words must be lock-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "segment words must be lock-free");
static_assert(std::atomic<std::int32_t>::is_always_lock_free, "segment words must be lock-free");

constexpr std::size_t roundUp(std::size_t value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }

constexpr std::size_t kHeaderSpan = roundUp(sizeof(SegmentHeader));

std::size_t copyStride(int size) { return roundUp(static_cast<std::size_t>(size)); }

// Takes the writers' lock within `waitMicroseconds`: 0, EOWNERDEAD for a
// lock left behind by a dead writer (taken over: the copy that writer may
// have torn is never the published one, so nothing else needs repairing),
// or the error that kept it.
int takeLock(pthread_mutex_t *lock, int waitMicroseconds) {
  // A free lock is the common case; the clock is read only when waiting.
  const int result = pthread_mutex_trylock(lock);
  if (result != EBUSY || waitMicroseconds <= 0) return result;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += waitMicroseconds / 1000000;
  deadline.tv_nsec += static_cast<long>(waitMicroseconds % 1000000) * 1000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &deadline);
}

// The coarse clock is a plain read of what the kernel last noted (a few
// milliseconds' resolution, plenty for spacing the looks at the object);
// the precise one costs more than a whole small copy on some machines.
long long coarseNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

std::size_t ShMem::mappedBytesFor(int size) { return kHeaderSpan + 2 * copyStride(size); }

bool ShMem::initialise(void *base, std::size_t mappedBytes, int size) {
  if (size <= 0 || mappedBytes != mappedBytesFor(size)) return false;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0;

  auto layOut = [&] {
    auto *header = new (base) SegmentHeader;
    header->magic.store(0, std::memory_order_relaxed);
    header->layoutVersion = kLayoutVersion;
    header->headerBytes = sizeof(SegmentHeader);
    header->size = static_cast<std::uint64_t>(size);
    header->current.store(0, std::memory_order_relaxed);
    header->sequence[0].store(0, std::memory_order_relaxed);
    header->sequence[1].store(0, std::memory_order_relaxed);
    header->recordLayout.store(0, std::memory_order_relaxed);
    header->recordBytes.store(0, std::memory_order_relaxed);
    header->writerProcess.store(0, std::memory_order_relaxed);
    ok = pthread_mutex_init(&header->writeLock, &attributes) == 0;
    // The copies are already zero (fresh objects are zero-filled).
    // Publishing the magic last makes everything above visible to whoever
    // sees it.
    if (ok) header->magic.store(kMagic, std::memory_order_release);
  };
  if (ok && !BusErrorGuard::run(base, mappedBytes, layOut)) ok = false;
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

ShMem::State ShMem::inspect(const void *base, std::size_t mappedBytes, int &size) {
  // Creators size the object in one step, so a part of a header is never
  // work in progress.
  if (mappedBytes < kHeaderSpan) return State::Invalid;
  const auto *header = static_cast<const SegmentHeader *>(base);
  std::uint64_t magic = 0, claimed = 0;
  std::uint32_t layoutVersion = 0, headerBytes = 0;
  auto copyHeader = [&] {
    magic = header->magic.load(std::memory_order_acquire);
    layoutVersion = header->layoutVersion;
    headerBytes = header->headerBytes;
    claimed = header->size;
  };
  // The object may shrink between being measured and being looked at.
  if (!BusErrorGuard::run(base, mappedBytes, copyHeader)) return State::Invalid;
  if (magic == 0) return State::NotReady;
  if (magic != kMagic || layoutVersion != kLayoutVersion || headerBytes != sizeof(SegmentHeader)) return State::Invalid;
  // The header's size is believed only if the object really is that big.
  if (claimed == 0 || claimed > static_cast<std::uint64_t>(ShmManager::maxSegmentSize)) return State::Invalid;
  if (mappedBytesFor(static_cast<int>(claimed)) != mappedBytes) return State::Invalid;
  size = static_cast<int>(claimed);
  return State::Ready;
}

ShMem::ShMem(const std::string &systemName, int descriptor, void *base, std::size_t mappedBytes, int size, int wait)
    : systemName_(systemName),
      descriptor_(descriptor),
      base_(base),
      mappedBytes_(mappedBytes),
      header_(static_cast<SegmentHeader *>(base)),
      size_(size),
      waitMicroseconds_(wait),
      lastLook_(coarseNanoseconds()),
      lastWrite_(static_cast<int>(Outcome::Copied)),
      lastRead_(static_cast<int>(Outcome::Copied)) {
  char *bytes = static_cast<char *>(base);
  copies_[0] = bytes + kHeaderSpan;
  copies_[1] = copies_[0] + copyStride(size);
}

int ShMem::size() const { return size_; }

void ShMem::setWaitMicroseconds(int wait) { waitMicroseconds_.store(wait, std::memory_order_relaxed); }

// A bus error is caught at once anyway; the looks are for the changes that
// raise none.
void ShMem::setLookIntervalMicroseconds(int interval) {
  lookIntervalNanoseconds_.store(interval > 0 ? interval * 1000LL : 0, std::memory_order_relaxed);
}

bool ShMem::inRange(const void *buffer, int offset, int length) const {
  // Written so that no sum can overflow: offset + length is never formed.
  return offset >= 0 && length >= 0 && offset <= size_ && length <= size_ - offset &&
         (buffer != nullptr || length == 0);
}

bool ShMem::markUnusable(const char *format, ...) const {
  char reason[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  if (!unusable_.exchange(true))
    Tracer::error("shared memory: %s is no longer usable: %s; nothing more is copied through this handle",
                  systemName_.c_str(), reason);
  return false;
}

bool ShMem::objectUsable(bool now) const {
  if (unusable_.load(std::memory_order_acquire)) return false;
  const long long ticks = coarseNanoseconds();
  const long long interval = lookIntervalNanoseconds_.load(std::memory_order_relaxed);
  if (!now && ticks - lastLook_.load(std::memory_order_relaxed) < interval) return true;
  lastLook_.store(ticks, std::memory_order_relaxed);

  struct stat info;
  if (fstat(descriptor_, &info) != 0) return markUnusable("it cannot be looked at any more (%s)", std::strerror(errno));
  if (info.st_nlink == 0) return markUnusable("it was removed");
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) != mappedBytes_)
    return markUnusable("its size changed from %zu to %lld bytes", mappedBytes_, static_cast<long long>(info.st_size));
  if (!now) return true;
  std::uint64_t magic = 0;
  auto readMagic = [&] { magic = header_->magic.load(std::memory_order_acquire); };
  if (!BusErrorGuard::run(base_, mappedBytes_, readMagic)) return markUnusable("a page of it vanished (bus error)");
  if (magic != kMagic) return markUnusable("its header was overwritten");
  return true;
}

void ShMem::noteOutcome(std::atomic<int> &last, Outcome outcome, const char *direction, int offset, int length) const {
  const int previous = last.exchange(static_cast<int>(outcome));
  if (previous == static_cast<int>(outcome)) return;
  const bool writing = direction[0] == 'w';
  const char *name = systemName_.c_str();
  const int wait = waitMicroseconds_.load(std::memory_order_relaxed);
  switch (outcome) {
    case Outcome::Copied:
      Tracer::warning("shared memory: %ss %s %s work again", direction, writing ? "to" : "from", name);
      break;
    case Outcome::OutOfRange:
      Tracer::error(
          "shared memory: %s of %d bytes at offset %d lies outside the %d-byte segment %s; "
          "nothing %s",
          direction, length, offset, size_, name, writing ? "written" : "read");
      break;
    case Outcome::LockBusy:
      Tracer::warning("shared memory: the write lock of %s was not free within %d microseconds; nothing written", name,
                      wait);
      break;
    case Outcome::LockUnusable:
      Tracer::error("shared memory: the write lock of %s is unusable; nothing written", name);
      break;
    case Outcome::Contended:
      Tracer::warning("shared memory: writers kept changing %s for %d microseconds; nothing read", name, wait);
      break;
  }
}

bool ShMem::declareWriter(RecordLayout layout) {
  if (!objectUsable(false)) return false;
  const std::int32_t self = static_cast<std::int32_t>(getpid());
  auto declare = [&] {
    header_->recordLayout.store(layout.version, std::memory_order_relaxed);
    header_->recordBytes.store(layout.bytes, std::memory_order_relaxed);
    header_->writerProcess.store(self, std::memory_order_release);
  };
  if (!BusErrorGuard::run(base_, mappedBytes_, declare)) return markUnusable("a page of it vanished (bus error)");
  return true;
}

bool ShMem::declaredWriter(RecordLayout &layout, int &process) const {
  if (!objectUsable(false)) return false;
  auto look = [&] {
    process = header_->writerProcess.load(std::memory_order_acquire);
    layout.version = header_->recordLayout.load(std::memory_order_relaxed);
    layout.bytes = header_->recordBytes.load(std::memory_order_relaxed);
  };
  if (!BusErrorGuard::run(base_, mappedBytes_, look)) return markUnusable("a page of it vanished (bus error)");
  return true;
}

bool ShMem::write(const char *buffer, int offset, int length) {
  if (!inRange(buffer, offset, length)) {
    noteOutcome(lastWrite_, Outcome::OutOfRange, "write", offset, length);
    return false;
  }
  if (!objectUsable(false)) return false;

  const int wait = waitMicroseconds_.load(std::memory_order_relaxed);
  bool headerIntact = true;
  int lockResult = -1;
  // Set while this thread holds the lock, so that the lock is given back
  // when a bus error cuts the copy short.
  volatile bool holding = false;
  auto attempt = [&] {
    if (header_->magic.load(std::memory_order_acquire) != kMagic) {
      headerIntact = false;
      return;
    }
    lockResult = takeLock(&header_->writeLock, wait);
    if (lockResult == EOWNERDEAD) pthread_mutex_consistent(&header_->writeLock);
    if (lockResult != 0 && lockResult != EOWNERDEAD) return;
    holding = true;

    // Only lock holders change `current`, so it cannot move under us.
    const unsigned published = header_->current.load(std::memory_order_relaxed) & 1u;
    const unsigned target = published ^ 1u;
    std::atomic<std::uint64_t> &sequence = header_->sequence[target];

    // A dead writer may have left the sequence odd; it stays odd until this
    // write makes the copy whole again.
    const std::uint64_t busy = sequence.load(std::memory_order_relaxed) | 1u;
    sequence.store(busy, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    // A write of part of the segment starts from what readers see now.
    const char *from = copies_[published];
    char *to = copies_[target];
    const std::size_t begin = static_cast<std::size_t>(offset);
    const std::size_t end = begin + static_cast<std::size_t>(length);
    std::memcpy(to, from, begin);
    if (length > 0) std::memcpy(to + begin, buffer, static_cast<std::size_t>(length));
    std::memcpy(to + end, from + end, static_cast<std::size_t>(size_) - end);

    sequence.store(busy + 1, std::memory_order_release);
    header_->current.store(target, std::memory_order_release);
    pthread_mutex_unlock(&header_->writeLock);
    holding = false;
  };
  if (!BusErrorGuard::run(base_, mappedBytes_, attempt)) {
    // The lock itself may be gone with the page it lay on; if not, other
    // writers still wait for it.
    auto release = [&] { pthread_mutex_unlock(&header_->writeLock); };
    if (holding) BusErrorGuard::run(base_, mappedBytes_, release);
    return markUnusable("a page of it vanished under a write (bus error): it shrank, or memory ran out");
  }
  if (!headerIntact) return markUnusable("its header was overwritten");
  if (lockResult == EOWNERDEAD)
    Tracer::warning("shared memory: a writer died while writing %s; its unfinished write is dropped",
                    systemName_.c_str());

  Outcome outcome = Outcome::Copied;
  if (lockResult == EBUSY || lockResult == ETIMEDOUT)
    outcome = Outcome::LockBusy;
  else if (lockResult != 0 && lockResult != EOWNERDEAD)
    outcome = Outcome::LockUnusable;
  noteOutcome(lastWrite_, outcome, "write", offset, length);
  return outcome == Outcome::Copied;
}

bool ShMem::read(char *buffer, int offset, int length) const {
  if (!inRange(buffer, offset, length)) {
    noteOutcome(lastRead_, Outcome::OutOfRange, "read", offset, length);
    return false;
  }
  if (!objectUsable(false)) return false;
  if (length == 0) return true;

  // Copied aside first, so that a read that never got a whole copy leaves
  // the caller's buffer as it was.
  char small[256];
  std::unique_ptr<char[]> large;
  char *scratch = small;
  if (static_cast<std::size_t>(length) > sizeof small) {
    large.reset(new (std::nothrow) char[static_cast<std::size_t>(length)]);
    if (!large) {
      Tracer::error("shared memory: no memory for a %d-byte read", length);
      return false;
    }
    scratch = large.get();
  }

  bool headerIntact = true;
  bool whole = false;
  auto attempt = [&] {
    if (header_->magic.load(std::memory_order_acquire) != kMagic) {
      headerIntact = false;
      return;
    }
    const unsigned published = header_->current.load(std::memory_order_acquire) & 1u;
    const std::atomic<std::uint64_t> &sequence = header_->sequence[published];
    const std::uint64_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1u) != 0) return;
    std::memcpy(scratch, copies_[published] + offset, static_cast<std::size_t>(length));
    std::atomic_thread_fence(std::memory_order_acquire);
    whole = sequence.load(std::memory_order_relaxed) == before;
  };

  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline;
  for (int tries = 1;; ++tries) {
    if (!BusErrorGuard::run(base_, mappedBytes_, attempt))
      return markUnusable("a page of it vanished under a read (bus error): it shrank, or memory ran out");
    if (!headerIntact) return markUnusable("its header was overwritten");
    if (whole) {
      std::memcpy(buffer, scratch, static_cast<std::size_t>(length));
      noteOutcome(lastRead_, Outcome::Copied, "read", offset, length);
      return true;
    }
    // The clock is read only once a first try has failed.
    if (tries == 1) {
      const int wait = waitMicroseconds_.load(std::memory_order_relaxed);
      deadline = Clock::now() + std::chrono::microseconds(wait > 0 ? wait : 0);
    } else if (Clock::now() >= deadline) {
      break;
    }
    if (tries > 16) sched_yield();
  }
  noteOutcome(lastRead_, Outcome::Contended, "read", offset, length);
  return false;
}

}  // namespace velmora
