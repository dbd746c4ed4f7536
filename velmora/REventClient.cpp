#include "REventClient.h"

#include "CommandArgs.h"
#include "GServiceManager.h"
#include "Tracer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTcpSocket>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 1: Qt reads -1 as "wait
// forever" and 0 as "do not wait at all".
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(1, left));
}

// Host names and event types come from the command line; control characters
// are shown escaped so that they cannot fake further tracer lines, and long
// texts are cut so that the reason at the end of the message stays visible.
std::string printable(const std::string &text) {
  constexpr size_t shownBytes = 200;
  std::string shown;
  for (unsigned char c : text.substr(0, shownBytes)) {
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (text.size() > shownBytes) shown += "...";
  return shown;
}

// A name lookup that can be abandoned. The system resolver has no timeout of
// its own that we control, so it runs on a detached thread; when the deadline
// passes first, the thread finishes on its own and only touches this shared
// state, which it keeps alive.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int status = 0;
  std::vector<QHostAddress> addresses;
};

bool resolve(const std::string &host, Clock::time_point deadline,
             std::vector<QHostAddress> &addresses, std::string &reason) {
  QHostAddress literal;
  if (literal.setAddress(QString::fromStdString(host))) {
    addresses.push_back(literal);
    return true;
  }

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<QHostAddress> result;
    for (addrinfo *entry = found; status == 0 && entry != nullptr; entry = entry->ai_next) {
      QHostAddress address(entry->ai_addr);
      if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
    }
    if (found != nullptr) freeaddrinfo(found);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->status = status;
    lookup->addresses = std::move(result);
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
    reason = "name lookup did not finish in time";
    return false;
  }
  if (lookup->status != 0) {
    reason = std::string("name lookup failed: ") + gai_strerror(lookup->status);
    return false;
  }
  if (lookup->addresses.empty()) {
    reason = "name lookup returned no address";
    return false;
  }
  addresses = lookup->addresses;
  return true;
}

// JSON strings carry Unicode text; a string that does not survive the trip
// through UTF-8 unchanged would reach the service altered, so it is refused.
bool isUtf8(const std::string &text) {
  return QString::fromStdString(text).toStdString() == text;
}

bool encodeRequest(const char *request, const std::string &eventType, const std::string &host,
                   bool flag, QByteArray &line, std::string &reason) {
  if (!isUtf8(eventType)) {
    reason = "the event type is not valid UTF-8";
    return false;
  }
  if (!isUtf8(host)) {
    reason = "the host name is not valid UTF-8";
    return false;
  }
  QJsonObject fields;
  fields.insert("version", REventClient::protocolVersion);
  fields.insert("request", QString::fromLatin1(request));
  fields.insert("eventType", QString::fromStdString(eventType));
  fields.insert("host", QString::fromStdString(host));
  fields.insert("flag", flag);
  line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
  line.append('\n');
  if (line.size() > REventClient::maxRequestBytes) {
    reason = "the request is longer than " + std::to_string(REventClient::maxRequestBytes) + " bytes";
    return false;
  }
  return true;
}

bool connectToAny(QTcpSocket &socket, const std::vector<QHostAddress> &addresses, int port,
                  Clock::time_point deadline, std::string &reason) {
  // "localhost" may give ::1 before 127.0.0.1 while the service listens on
  // one of them only, so every address gets its turn within the deadline.
  for (const QHostAddress &address : addresses) {
    if (Clock::now() >= deadline) break;
    socket.connectToHost(address, static_cast<quint16>(port));
    if (socket.waitForConnected(millisecondsLeft(deadline))) return true;
    reason = "cannot connect to " + address.toString().toStdString() + " port " +
             std::to_string(port) + ": " + socket.errorString().toStdString();
    socket.abort();
  }
  if (reason.empty()) reason = "no time left to connect";
  return false;
}

bool writeAll(QTcpSocket &socket, const QByteArray &line, Clock::time_point deadline,
              std::string &reason) {
  if (socket.write(line) != line.size()) {
    reason = "write failed: " + socket.errorString().toStdString();
    return false;
  }
  while (socket.bytesToWrite() > 0) {
    if (Clock::now() >= deadline || !socket.waitForBytesWritten(millisecondsLeft(deadline))) {
      reason = "write did not finish: " + socket.errorString().toStdString();
      return false;
    }
  }
  return true;
}

}  // namespace

REventClient *REventClient::instance() {
  // Kept for the rest of the process, like the framework's other services.
  static REventClient *client = [] {
    GServiceManager::registerService("remote-events");
    return new REventClient;
  }();
  return client;
}

bool REventClient::importRemoteEvents(const std::string &eventType, const std::string &host,
                                      bool flag) {
  return instance()->send("import", eventType, host, flag);
}

bool REventClient::exportRemoteEvents(const std::string &eventType, const std::string &host,
                                      bool flag) {
  return instance()->send("export", eventType, host, flag);
}

bool REventClient::send(const char *request, const std::string &eventType,
                        const std::string &host, bool flag) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string shownHost = printable(host);
  auto fail = [&](const std::string &reason) {
    Tracer::error("remote-event %s of \"%s\" with host \"%s\" not delivered: %s", request,
                  printable(eventType).c_str(), shownHost.c_str(), reason.c_str());
    return false;
  };

  const int port = CommandArgs::reventPort();
  if (port <= 0) return fail("no valid --revent-port was given");
  // The resolver reads a C string and would silently look up a shorter name.
  if (host.empty()) return fail("the host name is empty");
  if (host.find('\0') != std::string::npos) return fail("the host name contains a NUL byte");

  std::string reason;
  QByteArray line;
  if (!encodeRequest(request, eventType, host, flag, line, reason)) return fail(reason);

  std::vector<QHostAddress> addresses;
  if (!resolve(host, deadline, addresses, reason)) return fail(reason);

  QTcpSocket socket;
  if (!connectToAny(socket, addresses, port, deadline, reason)) return fail(reason);
  if (!writeAll(socket, line, deadline, reason)) {
    socket.abort();
    return fail(reason);
  }
  socket.disconnectFromHost();
  if (socket.state() != QAbstractSocket::UnconnectedState)
    socket.waitForDisconnected(millisecondsLeft(deadline));
  socket.abort();
  Tracer::info("remote-event %s of \"%s\" sent to host \"%s\" port %d", request,
               printable(eventType).c_str(), shownHost.c_str(), port);
  return true;
}
