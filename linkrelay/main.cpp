// SPDX-License-Identifier: BSD-3-Clause
// linkrelay: asks the framework's remote-event client to import events of one
// type from a host, or to export them to it, then lets the application's
// event queue run twice and ends. The link it sets or removes stays on the
// importing host's broker after it ends.

#include <velmora/CommandArgs.h>
#include <velmora/EventManager.h>
#include <velmora/GServiceManager.h>
#include <velmora/REventClient.h>

#include <QCoreApplication>

#include <iostream>
#include <string>
#include <unistd.h>

// The framework's names this program uses.
using velmora::CommandArgs;
using velmora::EventManager;
using velmora::GServiceManager;
using velmora::REventClient;

namespace {

void printUsage() {
  // The two pieces of the first line meet without a blank.
  std::cout << "Usage: ./linkrelay [import|export] [hostname] [eventtype]"
            << "[yes|no] [Other Options]\n";
  std::cout << "Other Options: \n";
  CommandArgs::printUsage();
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  CommandArgs::init(argc, argv);
  EventManager::init();
  GServiceManager::init();
  REventClient::instance();

  // Counted only now: Qt and the framework have taken their options out.
  if (argc < 5) {
    printUsage();
    return -1;
  }

  const std::string command = argv[1];
  const std::string hostName = argv[2];
  const std::string eventType = argv[3];
  const std::string flagText = argv[4];
  const bool flag = flagText == "yes";

  // Only "yes" sets the link: a flag meant as yes but written otherwise
  // (true, Yes, y) would remove it without a word.
  const bool known = command == "import" || command == "export";
  if (known && !flag && flagText != "no")
    std::cerr << "linkrelay: warning: the flag \"" << flagText << "\" is not \"yes\", so the link is removed"
              << std::endl;

  int status = 0;
  if (command == "import") {
    if (!REventClient::importRemoteEvents(eventType, hostName, flag)) status = 1;
  } else if (command == "export") {
    if (!REventClient::exportRemoteEvents(eventType, hostName, flag)) status = 1;
  } else {
    std::cout << "Unknown command: " << command << std::endl;
    printUsage();
    // A command the tool does not know is a usage error, whatever the
    // event passes below do: a script must not take it for a stored link.
    status = -1;
  }

  // The framework's queued work runs in these two passes.
  app.processEvents();
  usleep(10000);
  app.processEvents();
  return status;
}
