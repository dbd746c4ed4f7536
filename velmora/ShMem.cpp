#include "ShMem.h"

#include "ShmManager.h"
#include "Tracer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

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
  // Per copy: odd while a writer is filling it, even once it is whole.
  std::atomic<std::uint32_t> sequence[2];
};

namespace {

constexpr std::uint64_t kMagic = 0x314D454853524D56ull;  // "VMRSHEM1"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kAlignment = 64;  // one cache line between header and copies

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "segment words must be lock-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "segment words must be lock-free");

constexpr std::size_t roundUp(std::size_t value) {
  return (value + kAlignment - 1) / kAlignment * kAlignment;
}

constexpr std::size_t kHeaderSpan = roundUp(sizeof(SegmentHeader));

std::size_t copyStride(int size) { return roundUp(static_cast<std::size_t>(size)); }

// Takes the writers' lock within `waitMicroseconds`; a lock left behind by a
// dead writer is taken over. The copy that writer may have torn is never the
// published one, so nothing else needs repairing.
bool lockWriters(pthread_mutex_t *lock, int waitMicroseconds) {
  int result;
  if (waitMicroseconds <= 0) {
    result = pthread_mutex_trylock(lock);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += waitMicroseconds / 1000000;
    deadline.tv_nsec += static_cast<long>(waitMicroseconds % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    result = pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &deadline);
  }
  if (result == 0) return true;
  if (result == EOWNERDEAD) {
    Tracer::warning("shared memory: a writer died while writing; its unfinished write is dropped");
    pthread_mutex_consistent(lock);
    return true;
  }
  if (result == EBUSY || result == ETIMEDOUT) {
    Tracer::warning("shared memory: write lock not free within %d microseconds; nothing written",
                    waitMicroseconds);
  } else {
    Tracer::error("shared memory: write lock unusable (%s); nothing written", std::strerror(result));
  }
  return false;
}

}  // namespace

std::size_t ShMem::mappedBytesFor(int size) { return kHeaderSpan + 2 * copyStride(size); }

bool ShMem::initialise(void *base, std::size_t mappedBytes, int size) {
  if (size <= 0 || mappedBytes != mappedBytesFor(size)) return false;
  auto *header = new (base) SegmentHeader;
  header->magic.store(0, std::memory_order_relaxed);
  header->layoutVersion = kLayoutVersion;
  header->headerBytes = sizeof(SegmentHeader);
  header->size = static_cast<std::uint64_t>(size);
  header->current.store(0, std::memory_order_relaxed);
  header->sequence[0].store(0, std::memory_order_relaxed);
  header->sequence[1].store(0, std::memory_order_relaxed);

  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&header->writeLock, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!ok) return false;

  // The copies are already zero (fresh objects are zero-filled). Publishing
  // the magic last makes everything above visible to whoever sees it.
  header->magic.store(kMagic, std::memory_order_release);
  return true;
}

ShMem::State ShMem::inspect(const void *base, std::size_t mappedBytes, int &size) {
  // Creators size the object in one step, so a part of a header is never
  // work in progress.
  if (mappedBytes < kHeaderSpan) return State::Invalid;
  const auto *header = static_cast<const SegmentHeader *>(base);
  std::uint64_t magic = header->magic.load(std::memory_order_acquire);
  if (magic == 0) return State::NotReady;
  if (magic != kMagic || header->layoutVersion != kLayoutVersion ||
      header->headerBytes != sizeof(SegmentHeader))
    return State::Invalid;
  // The header's size is believed only if the object really is that big.
  std::uint64_t claimed = header->size;
  if (claimed == 0 || claimed > static_cast<std::uint64_t>(ShmManager::maxSegmentSize)) return State::Invalid;
  if (mappedBytesFor(static_cast<int>(claimed)) != mappedBytes) return State::Invalid;
  size = static_cast<int>(claimed);
  return State::Ready;
}

ShMem::ShMem(void *base, std::size_t mappedBytes, int size, int wait)
    : base_(base), mappedBytes_(mappedBytes), header_(static_cast<SegmentHeader *>(base)),
      size_(size), waitMicroseconds_(wait) {
  char *bytes = static_cast<char *>(base);
  copies_[0] = bytes + kHeaderSpan;
  copies_[1] = copies_[0] + copyStride(size);
}

ShMem::~ShMem() { munmap(base_, mappedBytes_); }

int ShMem::size() const { return size_; }

void ShMem::setWaitMicroseconds(int wait) { waitMicroseconds_ = wait; }

bool ShMem::inRange(const void *buffer, int offset, int length) const {
  // Written so that no sum can overflow: offset + length is never formed.
  bool ok = offset >= 0 && length >= 0 && offset <= size_ && length <= size_ - offset &&
            (buffer != nullptr || length == 0);
  if (!ok)
    Tracer::warning("shared memory: range at offset %d of %d bytes lies outside the %d-byte segment",
                    offset, length, size_);
  return ok;
}

bool ShMem::write(const char *buffer, int offset, int length) {
  if (!inRange(buffer, offset, length)) return false;
  if (!lockWriters(&header_->writeLock, waitMicroseconds_)) return false;

  // Only lock holders change `current`, so it cannot move under us.
  const unsigned published = header_->current.load(std::memory_order_relaxed) & 1u;
  const unsigned target = published ^ 1u;
  std::atomic<std::uint32_t> &sequence = header_->sequence[target];

  // A dead writer may have left the sequence odd; it stays odd until this
  // write makes the copy whole again.
  std::uint32_t busy = sequence.load(std::memory_order_relaxed) | 1u;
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
  return true;
}

bool ShMem::read(char *buffer, int offset, int length) const {
  if (!inRange(buffer, offset, length)) return false;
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

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::microseconds(waitMicroseconds_ > 0 ? waitMicroseconds_ : 0);
  for (int attempt = 1;; ++attempt) {
    const unsigned published = header_->current.load(std::memory_order_acquire) & 1u;
    const std::atomic<std::uint32_t> &sequence = header_->sequence[published];
    const std::uint32_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1u) == 0) {
      std::memcpy(scratch, copies_[published] + offset, static_cast<std::size_t>(length));
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence.load(std::memory_order_relaxed) == before) {
        std::memcpy(buffer, scratch, static_cast<std::size_t>(length));
        return true;
      }
    }
    if (attempt >= 2 && Clock::now() >= deadline) break;
    if (attempt > 16) sched_yield();
  }
  Tracer::warning("shared memory: writers kept changing the segment for %d microseconds; nothing read",
                  waitMicroseconds_);
  return false;
}
