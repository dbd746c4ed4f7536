#pragma once

#include <cstddef>
#include <memory>

struct SegmentHeader;

// A handle to one shared-memory segment, as ShmManager::getSegment hands it
// out. The manager owns every handle; callers keep the pointer for the rest
// of the process and never delete it.
//
// Every read returns the bytes exactly as one write left them, with any
// number of readers and writers in any number of processes. Writers take a
// robust process-shared lock, so a writer that dies holding it does not block
// the next one. Readers never take the lock: the segment keeps two copies of
// its bytes, a writer fills the copy nobody is told to read and then
// publishes it, and a reader retries while the copy it read was changed under
// it. A writer killed mid-write therefore only ever tears the unpublished
// copy.
class ShMem {
public:
  ~ShMem();
  ShMem(const ShMem &) = delete;
  ShMem &operator=(const ShMem &) = delete;

  // The usable size in bytes, as given to ShmManager::createSegment.
  int size() const;

  // Copies `length` bytes from `buffer` to the segment at `offset`. The rest
  // of the segment keeps its current content. A range outside the segment
  // (negative, past the end, or overflowing) copies nothing and returns
  // false, as does failing to get the write lock within the handle's wait.
  bool write(const char *buffer, int offset, int length);

  // Copies `length` bytes at `offset` of the segment into `buffer`. On any
  // failure (range outside the segment, or writers changing the segment
  // faster than a consistent copy could be taken within the handle's wait)
  // `buffer` is left untouched and the result is false.
  bool read(char *buffer, int offset, int length) const;

  // The longest time, in microseconds, write() waits for the lock and read()
  // keeps retrying. ShmManager::getSegment sets it from its second argument.
  void setWaitMicroseconds(int wait);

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

private:
  friend class ShmManager;

  ShMem(void *base, std::size_t mappedBytes, int size, int wait);
  bool inRange(const void *buffer, int offset, int length) const;

  void *base_;
  std::size_t mappedBytes_;
  SegmentHeader *header_;
  char *copies_[2];
  int size_;
  int waitMicroseconds_;
};
