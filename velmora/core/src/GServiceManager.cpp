// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/GServiceManager.h>

#include <velmora/Tracer.h>

#include <set>

namespace velmora {

namespace {

// Lives for the rest of the process, like the services it lists.
std::set<std::string> *registry = nullptr;

}  // namespace

void GServiceManager::init() {
  if (registry != nullptr) return;
  registry = new std::set<std::string>;
  Tracer::debug("service manager up");
}

bool GServiceManager::isInitialized() { return registry != nullptr; }

void GServiceManager::registerService(const std::string &name) {
  init();
  if (registry->insert(name).second) Tracer::debug("service \"%s\" registered", name.c_str());
}

bool GServiceManager::hasService(const std::string &name) { return registry != nullptr && registry->count(name) != 0; }

std::vector<std::string> GServiceManager::services() {
  if (registry == nullptr) return {};
  return {registry->begin(), registry->end()};
}

}  // namespace velmora
