// SPDX-License-Identifier: BSD-3-Clause
#include "SafeWrite.h"

#include "CountedStream.h"
#include "NewFile.h"
#include "progress/Progress.h"
#include "TargetPlace.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace safefile {

namespace {

using ContentWriter = std::function<bool(FILE *)>;
// Told the count of bytes written so far, as the stream writes them.
using WrittenSoFar = std::function<void(unsigned long long)>;

// Writes to an open descriptor, which is closed afterwards.
WriteResult writeToDescriptor(const ContentWriter &content, int fd, const WrittenSoFar &written) {
  // Content going to a terminal would have its text overdrawn by the line.
  FILE *fp = fd >= 0 ? openCountedStream(fd, isatty(fd) ? WrittenSoFar() : written) : nullptr;
  if (!fp) return WriteResult::OpenFailed;
  bool ok = content(fp) && fflush(fp) == 0 && !ferror(fp);
  if (fclose(fp) != 0) ok = false;
  return ok ? WriteResult::Written : WriteResult::WriteFailed;
}

// Writes to a copy of the open `fd`, which itself stays open. It is our
// standard output, as it is or as it was: what the program printed before
// must come out before the scene.
WriteResult writeToCopyOf(const ContentWriter &content, int fd, const WrittenSoFar &written) {
  fflush(stdout);
  return writeToDescriptor(content, fcntl(fd, F_DUPFD_CLOEXEC, 3), written);
}

WriteResult replaceRegularFile(const ContentWriter &content, const OutputTarget::Place &target,
                               const WrittenSoFar &written) {
  NewFile file;
  if (!file.create(target.dir)) return WriteResult::OpenFailed;
  if (target.exists && !file.takeOver(target.existing, target.file)) return WriteResult::OpenFailed;

  FILE *fp = openCountedStream(dup(file.descriptor()), written);
  if (!fp) return WriteResult::WriteFailed;
  bool ok = content(fp) && fflush(fp) == 0 && !ferror(fp);
  if (fclose(fp) != 0) ok = false;
  if (ok) ok = file.replace(std::filesystem::path(target.path).filename(), target.exists ? &target.existing : nullptr);
  return ok ? WriteResult::Written : WriteResult::WriteFailed;
}

// A device, pipe or terminal: written through the very file that was
// checked. Not blocking in the open: a named pipe that nobody reads fails at
// once instead of hanging the run.
WriteResult writeThroughChecked(const ContentWriter &content, const OutputTarget::Place &target,
                                const WrittenSoFar &written) {
  // The target may be the terminal or pipe our messages go to: what the
  // program printed before must come out before the scene.
  fflush(stdout);
  const int fd = openForWriting(target.file, target.existing, target.name.c_str());
  if (fd < 0) return WriteResult::OpenFailed;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return writeToDescriptor(content, fd, written);
}

}  // namespace

WriteResult writeFileSafely(OutputTarget &target, const std::function<bool(FILE *)> &content) {
  // A reader that went away or a file-size limit must show as a failed
  // write, not end the program half-way.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // Gone, and erased, before the caller prints what came of the write.
  progress::ProgressLine progress = progress::terminalProgress("Writing", 0);
  const WrittenSoFar written = [&progress](unsigned long long bytes) { progress.advanced(bytes); };
  const OutputTarget::Place &place = *target.place_;
  switch (place.kind) {
    case OutputTarget::Place::KeptStandardOutput:
      return writeToCopyOf(content, place.kept, written);
    case OutputTarget::Place::StandardOutput:
      return writeToCopyOf(content, STDOUT_FILENO, written);
    case OutputTarget::Place::Device:
      return writeThroughChecked(content, place, written);
    case OutputTarget::Place::RegularFile:
      return replaceRegularFile(content, place, written);
    case OutputTarget::Place::Unlocated:
      break;
  }
  return WriteResult::OpenFailed;
}

WriteResult writeFileSafely(const char *path, const std::function<bool(FILE *)> &content, TargetRule rule) {
  OutputTarget target;
  if (!target.locate(path, rule)) return WriteResult::OpenFailed;
  return writeFileSafely(target, content);
}

}  // namespace safefile
