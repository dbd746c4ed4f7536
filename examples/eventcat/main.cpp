// SPDX-License-Identifier: BSD-3-Clause
// eventcat: prints the events of one type that reach this host, or posts
// each line of standard input as an event of that type.
//
//   eventcat listen TYPE [--count N] [--timeout S] [framework options]
//   eventcat post TYPE [framework options]
//   eventcat links HOST [framework options]
//   eventcat --help | --version
//
// listen prints one line per event, three fields apart by a tab:
//   SOURCE <tab> NUMBER <tab> PAYLOAD
// SOURCE is the host that posted the event; NUMBER its number among that
// source's events of the type, or "-" when it came unnumbered (posted here,
// by a plain MQTT client, or through a broker of MQTT 3.1.1); in SOURCE and
// PAYLOAD a backslash, tab, newline, carriage return and every other control
// byte is written as \\, \t, \n, \r or \xHH, so that one event is always one
// line and a payload can be read back exactly.
//
// --count ends listen after N events, with status 0; --timeout ends it after S
// seconds without one, with status 27, as the broker's own subscriber tool
// ends then: a quick check for an operator, in a script or by hand.
// A listener whose subscriptions the broker refuses says why and ends with
// status 1.
//
// links prints the links HOST holds on its broker, one per line: the event
// type, a tab, the source host (escaped alike). SIGUSR1 makes listen and
// post print their remote-event counters on standard error.
//
// It is written as a model of a framework application: the application
// object first, then the framework's options and services, then the work,
// with the application's own event passes delivering what arrives.

#include <velmora/CommandArgs.h>
#include <velmora/EventManager.h>
#include <velmora/GServiceManager.h>
#include <velmora/REventClient.h>
#include <velmora/Tracer.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

// The framework's names this program uses.
using velmora::CommandArgs;
using velmora::EventManager;
using velmora::EventOrigin;
using velmora::GServiceManager;
using velmora::REventClient;
using velmora::Tracer;

namespace {

// Asked for, the usage goes to standard output; after a usage error, to
// standard error, so that a listener's standard output only ever holds
// events.
void printUsage(std::ostream &out) {
  out << "Usage: eventcat listen|post TYPE [Other Options]\n"
      << "       eventcat links HOST [Other Options]\n"
      << "       eventcat --help | --version\n"
      << "  listen  print each TYPE event received, one per line, until interrupted:\n"
      << "          SOURCE, a tab, its NUMBER from that source (or -), a tab, PAYLOAD;\n"
      << "          control bytes and backslashes escaped as \\n, \\t, \\\\, \\xHH\n"
      << "          --count N    end after N events (status 0)\n"
      << "          --timeout S  end after S seconds without an event (status 27)\n"
      << "  post    post each line of standard input as a TYPE event\n"
      << "  links   print the links HOST holds on its broker: TYPE, a tab, SOURCE\n"
      << "SIGUSR1 prints the remote-event counters on standard error.\n"
      << "Other Options: \n";
  CommandArgs::printUsage(out);
}

// One field of a listener's line: never a tab or a line end inside it.
std::string escaped(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char digits[] = "0123456789abcdef";
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// SIGINT and SIGTERM arrive as readable data on a descriptor, so that the
// application's event loop ends in its own time instead of inside a signal
// handler. Blocked before any thread starts, so every thread inherits it.
int blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  return signalfd(-1, &stop, SFD_CLOEXEC);
}

// One line an operator can read and a script can take apart.
void printCounters() {
  const REventClient::Counters c = REventClient::counters();
  std::string lost;
  for (const auto &host : c.lostByHost) lost += " " + escaped(host.first) + "=" + std::to_string(host.second);
  std::cerr << "eventcat: counters: posted " << c.posted << ", delivered " << c.delivered << ", duplicates dropped "
            << c.duplicatesDropped << ", gaps " << c.gaps << ", events lost " << c.eventsLost
            << (lost.empty() ? "" : " (by host:" + lost + ")") << ", outbox " << c.outboxDepth << ", outbox drops "
            << c.outboxDrops << std::endl;
}

// The signal that made the descriptor readable: SIGUSR1 is answered here,
// and 0 returned; a stop signal is returned.
int takeSignal(int signalFd) {
  signalfd_siginfo info{};
  if (read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  if (info.ssi_signo == SIGUSR1) {
    printCounters();
    return 0;
  }
  return static_cast<int>(info.ssi_signo);
}

// How a listener ends besides a stop signal: after `count` events, or after
// `idle` without one; zero for either is never.
struct ListenLimits {
  long count = 0;
  std::chrono::milliseconds idle{0};
};

// The status of a listener that heard nothing for its --timeout.
constexpr int kIdleStatus = 27;

// Takes --count N and --timeout S (or --count=N, --timeout=S) out of the
// words the framework left, anywhere among them, keeping the rest in order.
// A value that is no whole count from 1, or no number of seconds above 0
// (a millisecond at least, at most a few weeks), is said in `error`.
bool takeListenLimits(int &argc, char **argv, ListenLimits &limits, bool &given, std::string &error) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i], value;
    const std::string::size_type equals = word.find('=');
    const std::string name = word.substr(0, equals);
    if (name != "--count" && name != "--timeout") {
      argv[kept++] = argv[i];
      continue;
    }
    given = true;
    if (equals != std::string::npos)
      value = word.substr(equals + 1);
    else if (i + 1 < argc)
      value = argv[++i];
    else
      value = "";
    char *end = nullptr;
    if (name == "--count") {
      errno = 0;
      const long count = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || count < 1) {
        error = "--count takes a whole number of events from 1 up, not \"" + value + "\"";
        return false;
      }
      limits.count = count;
    } else {
      const double seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0.001 || seconds > 2e6) {
        error = "--timeout takes a number of seconds above 0, not \"" + value + "\"";
        return false;
      }
      limits.idle = std::chrono::milliseconds(std::llround(seconds * 1000));
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

int listen(QCoreApplication &app, int stopFd, const std::string &eventType, const ListenLimits &limits) {
  long printed = 0;
  QTimer idle;
  idle.setSingleShot(true);
  QObject::connect(&idle, &QTimer::timeout, &app, [&app] { app.exit(kIdleStatus); });
  EventManager::subscribe(eventType, [&](const std::string &, const std::string &payload, const EventOrigin &origin) {
    // Events delivered in the same pass as the last one counted are not
    // printed: the count is what the operator asked to see.
    if (limits.count > 0 && printed >= limits.count) return;
    const std::string line = escaped(origin.host) + "\t" +
                             (origin.sequence > 0 ? std::to_string(origin.sequence) : "-") + "\t" + escaped(payload) +
                             "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (limits.count > 0 && ++printed >= limits.count)
      app.exit(0);
    else if (idle.isActive())
      idle.start();
  });
  QSocketNotifier stopNotifier(stopFd, QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&app, stopFd] {
    if (takeSignal(stopFd) != 0) app.exit(0);
  });
  if (limits.idle.count() > 0) idle.start(limits.idle);
  // A listener the broker refused a subscription would wait for events
  // that never come: the framework has said why, and the listener ends.
  QTimer refusals;
  QObject::connect(&refusals, &QTimer::timeout, &app, [&app] {
    if (REventClient::counters().refusals > 0) app.exit(1);
  });
  refusals.start(100);
  return app.exec();
}

int links(const std::string &host) {
  std::vector<std::pair<std::string, std::string>> found;
  if (!REventClient::listLinks(host, found)) return 1;
  for (const auto &link : found) std::cout << escaped(link.first) << "\t" << escaped(link.second) << "\n";
  std::cout.flush();
  return 0;
}

// Posts every whole line in `pending` and keeps what follows the last newline.
void postLines(const std::string &eventType, std::string &pending) {
  std::string::size_type start = 0, newline;
  while ((newline = pending.find('\n', start)) != std::string::npos) {
    EventManager::post(eventType, pending.substr(start, newline - start));
    start = newline + 1;
  }
  pending.erase(0, start);
}

// Standard input is read as it comes, beside the stop signals, so that a
// SIGINT or SIGTERM ends the input just as its end would: what was read, and
// what was already waiting in the pipe when the signal came, is posted and
// flushed before the program ends.
int post(QCoreApplication &app, int stopFd, const std::string &eventType) {
  std::string pending;
  char buffer[65536];
  bool stopped = false;
  for (;;) {
    // Once stopped, one last look without waiting: a single read takes in
    // all that a pipe can hold.
    pollfd watch[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(watch, stopped ? 1 : 2, stopped ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const bool lastLook = stopped;
    if (!stopped && (watch[1].revents & POLLIN) && takeSignal(stopFd) != 0) stopped = true;
    if (watch[0].revents == 0) {
      if (stopped) break;
      continue;
    }
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    postLines(eventType, pending);
    // The event passes run once per read: once per line when typed, once
    // per buffer when piped.
    app.processEvents();
    if (lastLook) break;
  }
  // A last line without its newline is a line all the same.
  if (!pending.empty()) EventManager::post(eventType, pending);
  app.processEvents();
  // Done only once the broker holds them all.
  return REventClient::flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const int stopFd = blockStopSignals();
  QCoreApplication app(argc, argv);
  CommandArgs::init(argc, argv);
  EventManager::init();
  GServiceManager::init();
  REventClient::instance();

  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "eventcat " VELMORA_VERSION "\n";
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--help") {
    printUsage(std::cout);
    return 0;
  }
  if (stopFd < 0) {
    std::cerr << "eventcat: cannot watch for stop signals\n";
    return 1;
  }
  ListenLimits limits;
  bool limited = false;
  std::string wrongLimit;
  if (!takeListenLimits(argc, argv, limits, limited, wrongLimit)) {
    std::cerr << "eventcat: " << wrongLimit << "\n";
    printUsage(std::cerr);
    return 2;
  }
  if (limited && argc > 1 && std::string(argv[1]) != "listen") {
    std::cerr << "eventcat: --count and --timeout are listen's alone\n";
    printUsage(std::cerr);
    return 2;
  }
  if (argc != 3) {
    printUsage(std::cerr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string eventType = argv[2];
  if (mode == "listen") return listen(app, stopFd, eventType, limits);
  if (mode == "post") return post(app, stopFd, eventType);
  if (mode == "links") return links(argv[2]);
  std::cerr << "Unknown mode: " << mode << "\n";
  printUsage(std::cerr);
  return 2;
}
