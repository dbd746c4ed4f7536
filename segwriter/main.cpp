// SPDX-License-Identifier: BSD-3-Clause
// segwriter: puts a 16-byte test record computed from a running counter into
// the shared-memory segment "TestSegment", about ten times a second, until
// SIGINT or SIGTERM ends it (after flushing what it printed).

#include "endingsignals/EndingSignals.h"
#include <velmora/ShMem.h>
#include <velmora/ShmManager.h>
#include "CounterRecord.h"
#include <velmora/Tracer.h>

#include <QCoreApplication>
#include <cstdint>
#include <iostream>
#include <unistd.h>

// The framework's names this program uses.
using velmora::ShMem;
using velmora::ShmManager;
using velmora::Tracer;

int main(int argc, char **argv) {
  endingsignals::noteEndingSignals();
  std::cout << "Hello\n\t";
  // A Qt application without GUI; it lives as long as the process.
  QCoreApplication *application = new QCoreApplication(argc, argv);
  (void)application;
  Tracer::init();
  std::cout << "world\n";

  // Settings that can never work (the manager has said which) end the run.
  if (!ShmManager::init("localhost", 9200)) return 1;
  std::cout << "init\n";
  ShmManager::createSegment("TestSegment", 16, 100000);
  std::cout << "createSegment\n";

  ShMem *segment = nullptr;
  do {
    QCoreApplication::processEvents();
    segment = ShmManager::getSegment("TestSegment", 100000);
    std::cout << "got segment\n";
    usleep(100000);
    std::cout << "waiting for valid getSegment(TestSegment)\n";
    endingsignals::endIfSignalled();
  } while (segment == nullptr);

  // Readers check what the segment holds before they trust it, and learn
  // from the process named here whether its writer is still there.
  segment->declareWriter({kCounterRecordLayout, sizeof(CounterRecord)});

  std::int32_t counter = 0;
  for (;;) {
    CounterRecord record = makeCounterRecord(counter);
    segment->write(reinterpret_cast<char *>(&record), 0, sizeof record);
    std::cout << "write data\n";
    counter = nextCounter(counter);
    QCoreApplication::processEvents();
    usleep(100000);
    endingsignals::endIfSignalled();
  }
}
