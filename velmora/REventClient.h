#pragma once

#include <string>

// Client of the remote-event service. Each request is one line of compact
// JSON sent over its own TCP connection to the service on `host` at the port
// of --revent-port (default 9300):
//
//   {"eventType":"<type>","flag":<bool>,"host":"<host>","request":"import","version":1}\n
//
// The JSON encoder escapes newlines, quotes and every other control
// character, so no event type or host name can end the line early or add a
// field. The full format is documented in the README.
//
// A request is sent synchronously: resolving, connecting and writing together
// take at most `timeoutMs`; the call returns whether the whole line was
// handed to the connection. A failure is reported through the tracer with
// the host and the reason.
class REventClient {
public:
  static constexpr int protocolVersion = 1;
  static constexpr int timeoutMs = 2000;
  // A service may refuse longer lines; the client never sends one.
  static constexpr int maxRequestBytes = 65536;

  // Creates the client on first use and registers it with the service manager.
  static REventClient *instance();

  // Asks `host` to send its events of `eventType` to this process.
  static bool importRemoteEvents(const std::string &eventType, const std::string &host, bool flag);
  // Asks `host` to take this process's events of `eventType`.
  static bool exportRemoteEvents(const std::string &eventType, const std::string &host, bool flag);

  REventClient(const REventClient &) = delete;
  REventClient &operator=(const REventClient &) = delete;

private:
  REventClient() = default;
  bool send(const char *request, const std::string &eventType, const std::string &host,
            bool flag) const;
};
