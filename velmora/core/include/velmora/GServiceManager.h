// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <vector>

namespace velmora {

// Keeps the names of the framework services a process has brought up, so
// that one service can find out whether another is available.
class GServiceManager {
public:
  // Calling it again changes nothing.
  static void init();
  static bool isInitialized();

  // Registering a name twice keeps one entry.
  static void registerService(const std::string &name);
  static bool hasService(const std::string &name);
  static std::vector<std::string> services();
};

}  // namespace velmora
