// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/EventManager.h>

#include <velmora/CommandArgs.h>
#include <velmora/Tracer.h>

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <map>
#include <memory>
#include <set>

namespace velmora {

namespace {

// Hands events to the handlers subscribed to their type, in the event loop of the thread that
// created the manager. Both post() and deliverFromRemote() go through queueDelivery(), which
// queues a call on the context object, and deliver() then looks up the handlers when that call
// runs. A handler subscribed between posting and delivery therefore still gets the event. Events
// from other hosts are also counted while queued, so a receiver can tell how far the application
// is behind.
struct Manager {
  // Queued calls are addressed to this object, so they run in its thread's
  // event passes, whichever thread queued them.
  QObject context;
  std::multimap<std::string, EventManager::OriginHandler> handlers;
  EventManager::PostListener postListener;
  EventManager::SubscribeListener subscribeListener;
};

// Lives for the rest of the process, like the application's other services.
Manager *manager = nullptr;
std::atomic<size_t> backlog{0};
std::atomic<size_t> backlogBytes{0};

void deliver(const std::string &eventType, const std::string &payload, const EventOrigin &origin) {
  // Copy first: a handler may subscribe more handlers while we walk the list.
  std::vector<EventManager::OriginHandler> targets;
  auto range = manager->handlers.equal_range(eventType);
  // Handlers of one type run in the order they subscribed, since a multimap keeps equal keys in
  // insertion order.
  for (auto it = range.first; it != range.second; ++it) targets.push_back(it->second);
  for (const auto &handler : targets) handler(eventType, payload, origin);
}

// Events from other hosts count in the backlog from the moment they are
// queued until they are delivered.
bool queueDelivery(const std::string &eventType, const std::string &payload, EventOrigin origin) {
  const size_t events = origin.remote ? 1 : 0;
  const size_t bytes = origin.remote ? payload.size() : 0;
  // Counted before queueing: the other thread may deliver before invokeMethod returns, and
  // subtracting first would wrap the unsigned counters.
  backlog += events;
  backlogBytes += bytes;
  const bool queued = QMetaObject::invokeMethod(
      &manager->context,
      [eventType, payload, origin = std::move(origin), events, bytes] {
        // Taken off before the handlers run, so a handler that asks for the backlog does not find
        // its own event in it.
        backlog -= events;
        backlogBytes -= bytes;
        deliver(eventType, payload, origin);
      },
      Qt::QueuedConnection);
  // The call will never run, so its share is taken back here.
  if (!queued) {
    backlog -= events;
    backlogBytes -= bytes;
  }
  return queued;
}

}  // namespace

void EventManager::init() {
  if (manager != nullptr) return;
  // The context belongs to the thread that gets here first, and the handlers run there.
  manager = new Manager;
  Tracer::debug("event manager up");
}

bool EventManager::isInitialized() { return manager != nullptr; }

void EventManager::subscribe(const std::string &eventType, Handler handler) {
  subscribe(eventType, [handler = std::move(handler)](const std::string &type, const std::string &payload,
                                                      const EventOrigin &) { handler(type, payload); });
}

void EventManager::subscribe(const std::string &eventType, OriginHandler handler) {
  init();
  manager->handlers.emplace(eventType, std::move(handler));
  // Told after the handler is stored, so subscribedTypes() already includes the type. It is told
  // at each subscription, also for a type that had handlers before.
  if (manager->subscribeListener) manager->subscribeListener(eventType);
}

std::vector<std::string> EventManager::subscribedTypes() {
  if (manager == nullptr) return {};
  std::set<std::string> types;
  for (const auto &entry : manager->handlers) types.insert(entry.first);
  return {types.begin(), types.end()};
}

bool EventManager::post(const std::string &eventType, const std::string &payload) {
  if (manager == nullptr) {
    Tracer::error("event \"%s\" dropped: the event manager is not up", eventType.c_str());
    return false;
  }
  // Runs at once on the posting thread, before the local delivery is queued.
  if (manager->postListener) manager->postListener(eventType, payload);
  // Made at the first post and kept, so a host name set later does not reach the origin of local
  // events.
  static const EventOrigin here = [] {
    EventOrigin origin;
    origin.host = CommandArgs::reventHost();
    return origin;
  }();
  return queueDelivery(eventType, payload, here);
}

bool EventManager::deliverFromRemote(const std::string &eventType, const std::string &payload,
                                     const EventOrigin &origin) {
  if (manager == nullptr) return false;
  EventOrigin fromElsewhere = origin;
  // Set here whatever the caller passed, because the backlog counts by this flag. The post
  // listener is not called, so an event from elsewhere is not taken for one posted here.
  fromElsewhere.remote = true;
  return queueDelivery(eventType, payload, std::move(fromElsewhere));
}

size_t EventManager::remoteBacklog() { return backlog.load(); }

size_t EventManager::remoteBacklogBytes() { return backlogBytes.load(); }

void EventManager::setPostListener(PostListener listener) {
  init();
  manager->postListener = std::move(listener);
}

void EventManager::setSubscribeListener(SubscribeListener listener) {
  init();
  manager->subscribeListener = std::move(listener);
}

}  // namespace velmora
