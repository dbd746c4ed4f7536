// SPDX-License-Identifier: BSD-3-Clause
#include "CountedStream.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdio_ext.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace safefile {

namespace {

constexpr size_t kBlockSize = 1 << 20;

struct Counted {
  int fd;
  off64_t written = 0;
  bool failed = false;
  std::function<void(unsigned long long)> told{};
  std::unique_ptr<char[]> block{new char[kBlockSize]};
};

// Writes all of `size` or fails: the stream counts a short write as an error.
// A failure is a short count, never -1: the C library takes what a cookie's
// write returns as a count of bytes, and a -1 after a large fwrite that
// bypasses the buffer would have it copy from beyond the caller's data.
ssize_t writeAll(void *cookie, const char *data, size_t size) {
  Counted *counted = static_cast<Counted *>(cookie);
  if (counted->failed) {
    errno = EIO;
    return 0;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(counted->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      counted->failed = true;
      counted->written += static_cast<off64_t>(done);
      return static_cast<ssize_t>(done);
    }
    done += static_cast<size_t>(n);
  }
  counted->written += static_cast<off64_t>(size);
  if (counted->told) counted->told(static_cast<unsigned long long>(counted->written));
  return static_cast<ssize_t>(size);
}

// Only the question of the position is answered; the stream never moves.
int answerPosition(void *cookie, off64_t *offset, int whence) {
  if (whence != SEEK_CUR || *offset != 0) {
    errno = ESPIPE;
    return -1;
  }
  *offset = static_cast<Counted *>(cookie)->written;
  return 0;
}

int closeCounted(void *cookie) {
  Counted *counted = static_cast<Counted *>(cookie);
  const int result = close(counted->fd);
  delete counted;
  return result;
}

}  // namespace

FILE *openCountedStream(int fd, std::function<void(unsigned long long)> written) {
  if (fd < 0) return nullptr;
  // A descriptor not open for writing is refused at once, as fdopen refuses it.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    if (flags >= 0) errno = EINVAL;
    close(fd);
    return nullptr;
  }
  Counted *counted = new Counted{fd};
  counted->told = std::move(written);
  FILE *fp = fopencookie(counted, "w", {nullptr, writeAll, answerPosition, closeCounted});
  if (!fp) {
    close(fd);
    delete counted;
    return nullptr;
  }
  __fsetlocking(fp, FSETLOCKING_BYCALLER);
  setvbuf(fp, counted->block.get(), _IOFBF, kBlockSize);
  return fp;
}

}  // namespace safefile
