// SPDX-License-Identifier: BSD-3-Clause
// segreader: prints the test record of the shared-memory segment
// "TestSegment" about ten times a second, without end.

#include <velmora/ShMem.h>
#include <velmora/ShmManager.h>
#include "TestSegmentRecord.h"
#include <velmora/Tracer.h>

#include <QCoreApplication>
#include <iostream>
#include <unistd.h>

int main(int argc, char **argv) {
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
  } while (segment == nullptr || size == 0);

  // Zeros until the first read, so a read that delivers nothing shows zeros.
  TestSegmentRecord record{};
  for (;;) {
    QCoreApplication::processEvents();
    usleep(100000);
    segment->read(reinterpret_cast<char *>(&record), 0, sizeof record);
    std::cout << "data: " << record.element[0] << "\t\t" << record.element[1] << "\t\t"
              << record.element[2] << "\t\t" << record.element[3] << std::endl;
  }
}
