// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

struct SegmentHeader;

// A handle to one shared-memory segment, as ShmManager::getSegment hands it
// out. The manager owns every handle and keeps it mapped for the rest of the
// process; callers keep the pointer and never delete it.
//
// Every read returns the bytes exactly as one write left them, with any
// number of readers and writers in any number of processes. Writers take a
// robust process-shared lock, so a writer that dies holding it does not block
// the next one. Readers never take the lock: the segment keeps two copies of
// its bytes, a writer fills the copy nobody is told to read and then
// publishes it, and a reader retries while the copy it read was changed under
// it. A writer killed mid-write therefore only ever tears the unpublished
// copy.
//
// The handle watches the object behind it: once the object has been removed,
// has changed size or no longer holds a segment header, the handle reports
// it on the tracer (once) and copies nothing more. A bus error from a page
// that vanished under a copy ends that copy, not the process.
//
// Failures are reported on the tracer once per change of state, not once
// per call: a program that writes the same record ten times a second into a
// segment too small for it says so once, and says so again only after a
// write has worked in between.
class ShMem {
public:
  ShMem(const ShMem &) = delete;
  ShMem &operator=(const ShMem &) = delete;

  // The usable size in bytes, as given to ShmManager::createSegment.
  int size() const;

  // Copies `length` bytes from `buffer` to the segment at `offset`. The rest
  // of the segment keeps its current content. A range outside the segment
  // (negative, past the end, or overflowing) copies nothing and returns
  // false, as does failing to get the write lock within the handle's wait
  // and a handle whose object is no longer usable.
  bool write(const char *buffer, int offset, int length);

  // Copies `length` bytes at `offset` of the segment into `buffer`. On any
  // failure (range outside the segment, writers changing the segment faster
  // than a consistent copy could be taken within the handle's wait, or an
  // object that is no longer usable) `buffer` is left untouched and the
  // result is false.
  bool read(char *buffer, int offset, int length) const;

  // What a segment holds, as its writer declares it: the application's own
  // number for its record layout, and the record's size in bytes. A reader
  // built for one layout checks it before it trusts the bytes. {0, 0} while
  // no writer has declared one.
  struct RecordLayout {
    std::uint32_t version = 0;
    std::uint32_t bytes = 0;
  };
  // Declares that this process writes records of `layout` into the segment
  // (the last writer to declare is the one readers see). False when the
  // handle's object is no longer usable.
  bool declareWriter(RecordLayout layout);
  // The declared layout, and the process id of the writer that declared it
  // (0 while none has). False, leaving both untouched, when the handle's
  // object is no longer usable.
  bool declaredWriter(RecordLayout &layout, int &process) const;

  // The longest time, in microseconds, write() waits for the lock and read()
  // keeps retrying. ShmManager::getSegment sets it from its second argument.
  void setWaitMicroseconds(int wait);

  // How often, at most, in microseconds, a copy looks whether the object was
  // removed or resized (10 ms unless set; 0 looks before every copy). Each
  // look is a system call, which a small copy should not pay every time.
  void setLookIntervalMicroseconds(int interval);
  static constexpr int defaultLookIntervalMicroseconds = 10000;

  // The segment layout, for ShmManager, which creates and checks segments.
  enum class State { Ready, NotReady, Invalid };

  // Layout of a mapped object holding a segment of `size` usable bytes.
  static std::size_t mappedBytesFor(int size);
  // Lays out a fresh, zero-filled mapping of mappedBytesFor(size) bytes and
  // marks it ready as the very last step.
  static bool initialise(void *base, std::size_t mappedBytes, int size);
  // Checks a mapping of `mappedBytes` (the object's real size) before
  // anything in it is trusted; fills `size` when the result is Ready.
  static State inspect(const void *base, std::size_t mappedBytes, int &size);

  // What a copy ended in, for reporting changes only.
  enum class Outcome { Copied, OutOfRange, LockBusy, LockUnusable, Contended };

private:
  friend class ShmManager;

  // `descriptor` stays open for the handle's life: it is how the handle
  // learns that its object was removed or resized.
  ShMem(const std::string &systemName, int descriptor, void *base, std::size_t mappedBytes, int size, int wait);
  // Never called: handles stay mapped until the process is gone, so that no
  // thread still copying at exit faults, and the kernel can still find a
  // lock held at that moment and hand it to the next writer.
  ~ShMem() = default;

  // False once the object is no longer usable (reported once). The object
  // is looked at at most once per look interval unless `now` is set.
  bool objectUsable(bool now) const;
  bool markUnusable(const char *format, ...) const __attribute__((format(printf, 2, 3)));
  void noteOutcome(std::atomic<int> &last, Outcome outcome, const char *direction, int offset, int length) const;
  bool inRange(const void *buffer, int offset, int length) const;

  std::string systemName_;
  int descriptor_;
  void *base_;
  std::size_t mappedBytes_;
  SegmentHeader *header_;
  char *copies_[2];
  int size_;
  std::atomic<int> waitMicroseconds_;
  mutable std::atomic<bool> unusable_{false};
  std::atomic<long long> lookIntervalNanoseconds_{defaultLookIntervalMicroseconds * 1000LL};
  mutable std::atomic<long long> lastLook_{0};
  mutable std::atomic<int> lastWrite_;
  mutable std::atomic<int> lastRead_;
};

}  // namespace velmora
