#pragma once

#include <functional>
#include <string>

// Delivers framework events inside the application's own event passes: an
// event posted now reaches its handlers the next time the application
// processes events, never from within post() itself, so a handler may post
// again without recursion.
class EventManager {
public:
  using Handler = std::function<void(const std::string &eventType, const std::string &payload)>;

  // Brings the manager up on the calling thread, which must be the one that
  // owns the application object. Calling it again changes nothing.
  static void init();
  static bool isInitialized();

  static void subscribe(const std::string &eventType, Handler handler);

  // False, with a tracer error, while the manager is not up.
  static bool post(const std::string &eventType, const std::string &payload);
};
