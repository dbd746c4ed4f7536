// SPDX-License-Identifier: BSD-3-Clause
// segreader: prints the test record of the shared-memory segment
// "TestSegment" about ten times a second, until SIGINT or SIGTERM ends it
// (after flushing what it printed). It says on standard error when the
// segment's writer is gone and when one is back, and refuses a segment
// whose writer declares another record layout than the one it reads.

#include "endingsignals/EndingSignals.h"
#include "WriterWatch.h"
#include <velmora/ShMem.h>
#include <velmora/ShmManager.h>
#include "CounterRecord.h"
#include <velmora/Tracer.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

// The framework's names this program uses.
using velmora::ShMem;
using velmora::ShmManager;
using velmora::Tracer;

namespace {

// How long the record may stay the same before its writer counts as gone;
// the environment's SEGREADER_QUIET_MS, when set, replaces the default.
bool quietBound(std::chrono::milliseconds &bound) {
  bound = WriterWatch::defaultQuietBound;
  const char *text = std::getenv("SEGREADER_QUIET_MS");
  if (text == nullptr) return true;
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 3600000) {
    std::fprintf(stderr, "segreader: SEGREADER_QUIET_MS \"%s\" refused: a number of milliseconds from 1 to 3600000\n",
                 text);
    return false;
  }
  bound = std::chrono::milliseconds(value);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  endingsignals::noteEndingSignals();
  std::chrono::milliseconds bound;
  if (!quietBound(bound)) return 1;
  // A Qt application without GUI; it lives as long as the process.
  QCoreApplication *application = new QCoreApplication(argc, argv);
  (void)application;
  Tracer::init();
  // Settings that can never work (the manager has said which) end the run.
  if (!ShmManager::init("localhost", 9200)) return 1;
  ShmManager::createSegment("TestSegment", 16, 100000);

  ShMem *segment = nullptr;
  int size = 0;
  do {
    QCoreApplication::processEvents();
    segment = ShmManager::getSegment("TestSegment", 100000);
    if (segment != nullptr) size = segment->size();
    usleep(100000);
    std::cout << "waiting for valid getSegment(TestSegment)\n";
    endingsignals::endIfSignalled();
  } while (segment == nullptr || size == 0);

  // Zeros until the first read, so a read that delivers nothing shows zeros.
  CounterRecord record{}, previous{};
  WriterWatch watch(bound, WriterWatch::Clock::now());
  for (;;) {
    QCoreApplication::processEvents();
    usleep(100000);
    endingsignals::endIfSignalled();
    const bool read = segment->read(reinterpret_cast<char *>(&record), 0, sizeof record);
    ShMem::RecordLayout layout;
    int writer = 0;
    // What a read of a segment that is no longer usable shows says nothing
    // about its writer (the handle has said why).
    if (read && segment->declaredWriter(layout, writer)) {
      // A writer that declared no layout writes what this reader expects.
      if (layout.version != 0 && (layout.version != kCounterRecordLayout || layout.bytes != sizeof(CounterRecord))) {
        std::cout.flush();
        std::fprintf(stderr,
                     "segreader: TestSegment refused: its writer (process %d) writes records of layout %u "
                     "(%u bytes); this reader reads layout %u (%zu bytes)\n",
                     writer, layout.version, layout.bytes, kCounterRecordLayout, sizeof(CounterRecord));
        return 1;
      }
      const bool changed = std::memcmp(&record, &previous, sizeof record) != 0;
      switch (watch.look(writer, processExists(writer), changed, WriterWatch::Clock::now())) {
        case WriterWatch::Change::Gone:
          std::fprintf(stderr, "segreader: no writer on TestSegment: %s\n", watch.reason().c_str());
          break;
        case WriterWatch::Change::Back:
          std::fprintf(stderr, "segreader: a writer is back on TestSegment (process %d)\n", writer);
          break;
        case WriterWatch::Change::None:
          break;
      }
      previous = record;
    }
    std::cout << "data: " << record.element[0] << "\t\t" << record.element[1] << "\t\t" << record.element[2] << "\t\t"
              << record.element[3] << std::endl;
  }
}
