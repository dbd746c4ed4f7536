// SPDX-License-Identifier: BSD-3-Clause
// The framework's shared memory: naming, creation, bounds, and what readers
// and writers in separate processes see of each other.

#include "AnotherUser.h"
#include "BusErrorGuard.h"
#include <velmora/ShMem.h>
#include <velmora/ShmManager.h>
#include <velmora/Tracer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// The framework's names these tests use.
using velmora::BusErrorGuard;
using velmora::ShMem;
using velmora::ShmManager;
using velmora::Tracer;

namespace {

constexpr int kPort = 9311;

// Every test works under its own prefix and removes what it created.
class ShmTest : public ::testing::Test {
public:
  void SetUp() override {
    // Within the 64 characters a prefix may have, and unique even where two
    // test names begin alike.
    static int tests = 0;
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = "vtest-shm-" + std::to_string(getpid()) + "-" + std::to_string(++tests) + "-" +
              std::string(info->name()).substr(0, 32) + "-";
    for (char &c : prefix_)
      if (c == '/') c = '_';
    setenv("VELMORA_SHM_PREFIX", prefix_.c_str(), 1);
    Tracer::setLevel(Tracer::Warnings);
    ASSERT_TRUE(ShmManager::init("localhost", kPort));
  }
  void TearDown() override {
    for (const auto &name : created_) shm_unlink(name.c_str());
  }
  // Creates `name` and remembers its system name for removal.
  bool create(const std::string &name, int size, int wait = 100000) {
    std::string systemName = ShmManager::systemName(name);
    bool ok = ShmManager::createSegment(name, size, wait);
    if (!systemName.empty()) created_.push_back(systemName);
    return ok;
  }
  std::string prefix_;
  std::vector<std::string> created_;
};

// Runs `child` in a forked process and returns its exit status (-1 on a signal).
template <typename Body>
pid_t spawn(Body child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  return pid;
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child whose standard error the test reads afterwards.
struct Child {
  pid_t pid;
  int errors;
};

template <typename Body>
Child spawnCapturing(Body child) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[1]);
    _exit(child());
  }
  close(pipeEnds[1]);
  return {pid, pipeEnds[0]};
}

// The child's exit status (-1 on a signal) and all it wrote to standard error.
std::pair<int, std::string> finish(const Child &child) {
  std::string errors;
  char buffer[4096];
  ssize_t got;
  while ((got = read(child.errors, buffer, sizeof buffer)) > 0) errors.append(buffer, static_cast<std::size_t>(got));
  close(child.errors);
  return {exitStatusOf(child.pid), errors};
}

int occurrences(const std::string &text, const std::string &part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string devShm(const std::string &systemName) { return "/dev/shm" + systemName; }

// Everything about an object that using it could change, its bytes included
// (for regular files), so that "left alone" can be checked.
std::string snapshotOf(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return "absent";
  char head[256];
  std::snprintf(head, sizeof head, "ino %llu uid %u gid %u mode %o size %lld mtime %lld.%09ld ctime %lld.%09ld\n",
                static_cast<unsigned long long>(info.st_ino), info.st_uid, info.st_gid, info.st_mode,
                static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
  std::string snapshot = head;
  if (S_ISREG(info.st_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    char buffer[4096];
    ssize_t got;
    while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0)
      snapshot.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0) close(fd);
  }
  return snapshot;
}

// Both calls refuse `name`, with one report naming the object, its owner
// and mode and how to remove it; asking again and again, as a waiting
// program does, adds no report; and the object is left exactly as it was.
void expectRefusedAndLeftAlone(const std::string &name, uid_t owner, mode_t mode) {
  const std::string systemName = ShmManager::systemName(name);
  const std::string path = devShm(systemName);
  const std::string before = snapshotOf(path);
  ASSERT_NE(before, "absent");

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ShmManager::createSegment(name, 16, 1000));
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(report, "\n"), 1) << report;
  char modeText[16];
  std::snprintf(modeText, sizeof modeText, "mode %04o", static_cast<unsigned>(mode));
  for (const std::string &part : {"[velmora] error: shared memory: " + systemName + " refused",
                                  "owned by uid " + std::to_string(owner), std::string(modeText), "rm " + path})
    EXPECT_NE(report.find(part), std::string::npos) << part << " in " << report;

  ::testing::internal::CaptureStderr();
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(ShmManager::getSegment(name, 0), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(snapshotOf(path), before);
}

bool allWordsEqual(const std::vector<std::uint64_t> &words) {
  for (std::uint64_t w : words)
    if (w != words[0]) return false;
  return true;
}

// Reads one byte from `fd`, waiting at most a generous minute for it.
bool byteArrives(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  char byte;
  return poll(&ready, 1, 60000) == 1 && ::read(fd, &byte, 1) == 1;
}

// Where a write that stops half-way parks, and whom it tells.
const char *parkedFrom = nullptr;
const char *parkedTo = nullptr;
int parkedNotice = -1;

void parkInsideTheWrite(int, siginfo_t *info, void *) {
  const char *at = static_cast<const char *>(info->si_addr);
  if (at < parkedFrom || at >= parkedTo) {
    // Any other fault is a real one: let it end the process as it would.
    signal(SIGSEGV, SIG_DFL);
    return;
  }
  const char byte = 'p';
  ssize_t ignored = ::write(parkedNotice, &byte, 1);
  (void)ignored;
  for (;;) pause();
}

// A record of `words` words of `value` whose bytes from `stopAt` on (a
// multiple of the page size) nobody may read: a write of it runs into that
// page with the writers' lock held, and the thread stays parked there,
// after writing a byte to `notice`, for as long as its process lives. So a
// writer that dies or exits inside a write is made to happen, not hoped for.
// For a forked child only: the handler stays for the child's life.
const char *recordThatStopsHalfWay(std::size_t words, std::uint64_t value, std::size_t stopAt, int notice) {
  const std::size_t bytes = words * 8;
  void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  std::uint64_t *record = static_cast<std::uint64_t *>(mapped);
  std::fill(record, record + words, value);
  char *base = static_cast<char *>(mapped);
  if (mprotect(base + stopAt, bytes - stopAt, PROT_NONE) != 0) return nullptr;
  parkedFrom = base + stopAt;
  parkedTo = base + bytes;
  parkedNotice = notice;
  struct sigaction action = {};
  action.sa_sigaction = parkInsideTheWrite;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGSEGV, &action, nullptr) == 0 ? base : nullptr;
}

TEST(ShmManagerHosts, OnlyThisMachineIsServed) {
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  unsetenv("VELMORA_SHM_PREFIX");
  struct Case {
    std::string host;
    int port;
    bool served;
  } cases[] = {
      {"localhost", 9200, true}, {"127.0.0.1", 9200, true},    {"::1", 9200, true},      {"LocalHost", 9200, true},
      {own, 9200, true},         {"example.com", 9200, false}, {"", 9200, false},        {"10.1.2.3", 9200, false},
      {"localhost", 0, false},   {"localhost", 65536, false},  {"localhost", -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShmManager::init(c.host, c.port), c.served);
    std::string messages = ::testing::internal::GetCapturedStderr();
    if (c.served) {
      EXPECT_EQ(messages, "");
      EXPECT_EQ(ShmManager::systemName("TestSegment"), "/velmora-" + std::to_string(c.port) + "-TestSegment");
    } else {
      EXPECT_NE(messages.find("error"), std::string::npos) << messages;
      // Nothing is created or handed out for a host that is not served.
      EXPECT_FALSE(ShmManager::createSegment("NeverMade", 16, 0));
      EXPECT_EQ(ShmManager::getSegment("NeverMade", 0), nullptr);
      EXPECT_EQ(ShmManager::systemName("NeverMade"), "");
    }
  }
}

TEST_F(ShmTest, RefusesBadNamesAndSizes) {
  struct Case {
    std::string name;
    int size;
  } refused[] = {
      {"", 16},
      {"a/b", 16},
      {"/lead", 16},
      {std::string(ShmManager::maxNameLength + 1, 'n'), 16},
      {std::string("nul\0inside", 10), 16},
      {"Zero", 0},
      {"Negative", -1},
      {"TooBig", ShmManager::maxSegmentSize + 1},
      {"Largest", INT_MAX},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(create(c.name, c.size));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShmManager::getSegment(c.name, 0), nullptr);
    ::testing::internal::GetCapturedStderr();
  }
  // The limits themselves are accepted.
  const std::string longest(ShmManager::maxNameLength, 'n');
  ASSERT_TRUE(create(longest, 1));
  ShMem *segment = ShmManager::getSegment(longest, 0);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->size(), 1);
}

// Programs ask for their segment on every pass. What cannot change until
// the next init (a name that is refused, a manager that serves nothing, say
// for an unusable prefix) is said once; a new init says it again.
TEST_F(ShmTest, WhatCannotChangeUntilTheNextInitIsSaidOnce) {
  struct Case {
    std::string name;
    std::string prefix;  // VELMORA_SHM_PREFIX for the init; "<test>" keeps the test's own
    std::string report;
  } cases[] = {
      {"a/b", "<test>", "segment name \"a/b\" refused: it must be 1 to 128 characters without '/'"},
      {"TestSegment", "a/b", "no segment \"TestSegment\": the manager serves no host"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.report);
    setenv("VELMORA_SHM_PREFIX", c.prefix == "<test>" ? prefix_.c_str() : c.prefix.c_str(), 1);
    for (int init = 0; init < 2; ++init) {
      ::testing::internal::CaptureStderr();
      ShmManager::init("localhost", kPort);
      ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
      for (int pass = 0; pass < 10; ++pass) EXPECT_EQ(ShmManager::getSegment(c.name, 0), nullptr);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(err, "[velmora] error: shared memory: " + c.report + "\n");
    }
  }
  setenv("VELMORA_SHM_PREFIX", prefix_.c_str(), 1);
  ASSERT_TRUE(ShmManager::init("localhost", kPort));
}

TEST_F(ShmTest, NewSegmentIsOwnerOnlyAndZeroed) {
  // A permissive umask must not widen the mode.
  mode_t previous = umask(0);
  bool created = create("Fresh", 16);
  umask(previous);
  ASSERT_TRUE(created);

  struct stat info;
  const std::string path = "/dev/shm/" + prefix_ + "velmora-" + std::to_string(kPort) + "-Fresh";
  ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());

  // Its memory is reserved, not promised, so a full /dev/shm cannot fail a
  // later write; a large segment shows it (a small one fits the page its
  // header is written to anyway).
  ASSERT_TRUE(create("Reserved", 1024 * 1024));
  struct stat reserved;
  ASSERT_EQ(stat(devShm(ShmManager::systemName("Reserved")).c_str(), &reserved), 0);
  EXPECT_GE(static_cast<long long>(reserved.st_blocks) * 512, static_cast<long long>(reserved.st_size));

  ShMem *segment = ShmManager::getSegment("Fresh", 100000);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->size(), 16);
  char bytes[16];
  std::memset(bytes, 0x7f, sizeof bytes);
  ASSERT_TRUE(segment->read(bytes, 0, 16));
  EXPECT_EQ(std::vector<char>(bytes, bytes + 16), std::vector<char>(16, 0));
}

TEST_F(ShmTest, SameHandleEachTimeAndExistingSegmentLeftAsIs) {
  EXPECT_EQ(ShmManager::getSegment("Kept", 0), nullptr);  // absent: null, not an error
  ASSERT_TRUE(create("Kept", 16));
  ShMem *first = ShmManager::getSegment("Kept", 100000);
  ASSERT_NE(first, nullptr);
  const char content[17] = "0123456789abcdef";
  ASSERT_TRUE(first->write(content, 0, 16));

  // Creating again with another size succeeds quietly and changes nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(create("Kept", 32));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ShMem *second = ShmManager::getSegment("Kept", 100000);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->size(), 16);
  char back[16] = {};
  ASSERT_TRUE(second->read(back, 0, 16));
  EXPECT_EQ(std::string(back, 16), std::string(content, 16));
}

TEST_F(ShmTest, PortAndPrefixKeepManagersApart) {
  ASSERT_TRUE(create("Apart", 16));
  struct Case {
    int port;
    std::string prefix;
    bool visible;
  } cases[] = {
      {kPort + 1, prefix_, false},
      {kPort, prefix_ + "other-", false},
      {kPort, prefix_, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.prefix);
    setenv("VELMORA_SHM_PREFIX", c.prefix.c_str(), 1);
    ASSERT_TRUE(ShmManager::init("localhost", c.port));
    EXPECT_EQ(ShmManager::getSegment("Apart", 0) != nullptr, c.visible);
  }
}

TEST_F(ShmTest, RangesOutsideTheSegmentCopyNothing) {
  ASSERT_TRUE(create("Bounds", 16));
  ShMem *segment = ShmManager::getSegment("Bounds", 100000);
  ASSERT_NE(segment, nullptr);

  std::vector<char> model(16);
  for (int i = 0; i < 16; ++i) model[i] = static_cast<char>('a' + i);
  ASSERT_TRUE(segment->write(model.data(), 0, 16));

  struct Case {
    int offset;
    int length;
    bool ok;
  } cases[] = {
      {0, 16, true},       {4, 8, true},        {15, 1, true},       {16, 0, true},       {0, 0, true},
      {-1, 4, false},      {0, -1, false},      {0, 17, false},      {16, 1, false},      {17, 0, false},
      {1, INT_MAX, false}, {INT_MAX, 1, false}, {INT_MIN, 4, false}, {8, INT_MIN, false},
  };
  char source[32];
  for (int i = 0; i < 32; ++i) source[i] = static_cast<char>('A' + i);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(segment->write(source, c.offset, c.length), c.ok);
    ::testing::internal::GetCapturedStderr();
    // A part written starts from the bytes already there.
    if (c.ok)
      for (int i = 0; i < c.length; ++i) model[c.offset + i] = source[i];
    char whole[16];
    ASSERT_TRUE(segment->read(whole, 0, 16));
    EXPECT_EQ(std::vector<char>(whole, whole + 16), model);

    char target[32];
    std::memset(target, '#', sizeof target);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(segment->read(target, c.offset, c.length), c.ok);
    ::testing::internal::GetCapturedStderr();
    for (int i = 0; i < 32; ++i) {
      bool copied = c.ok && i < c.length;
      EXPECT_EQ(target[i], copied ? model[c.offset + i] : '#') << "byte " << i;
    }
  }
}

// Objects under a segment's name that are not (or not yet) a whole segment:
// their header is never believed beyond the object's real size.
TEST_F(ShmTest, ObjectsThatAreNoWholeSegmentAreNotHandedOut) {
  enum Kind { Empty, Garbage, Grown, Shrunk };
  struct Case {
    const char *name;
    Kind kind;
    bool reported;  // false: quietly "not there yet"
  } cases[] = {
      {"Empty", Empty, false},
      {"Garbage", Garbage, true},
      {"Grown", Grown, true},
      {"Shrunk", Shrunk, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string systemName = ShmManager::systemName(c.name);
    created_.push_back(systemName);
    if (c.kind == Grown || c.kind == Shrunk) {
      ASSERT_TRUE(create(c.name, 16));
    }
    int fd = shm_open(systemName.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    if (c.kind == Garbage) {
      std::vector<char> junk(4096, '\x5a');
      ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    }
    if (c.kind == Grown) {
      ASSERT_EQ(ftruncate(fd, info.st_size + 4096), 0);
    }
    if (c.kind == Shrunk) {
      ASSERT_EQ(ftruncate(fd, 100), 0);
    }
    close(fd);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShmManager::getSegment(c.name, 0), nullptr);
    std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.find("not a usable") != std::string::npos, c.reported) << messages;

    // Nor does creating it again pretend that all is well.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ShmManager::createSegment(c.name, 16, 1000));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error"), std::string::npos);
  }
}

TEST_F(ShmTest, SecondProcessSeesTheFirstOnesWrites) {
  const char greeting[17] = "from the parent.";
  const char reply[17] = "from the child!!";
  // The child looks for the segment before it exists, and finds it by name
  // once the parent says it has written.
  int looked[2], written[2];
  ASSERT_EQ(pipe(looked), 0);
  ASSERT_EQ(pipe(written), 0);
  pid_t child = spawn([&] {
    if (ShmManager::getSegment("Shared", 100000) != nullptr) return 2;
    if (::write(looked[1], "l", 1) != 1 || !byteArrives(written[0])) return 3;
    ShMem *segment = ShmManager::getSegment("Shared", 100000);
    if (segment == nullptr) return 4;
    char seen[16] = {};
    if (!segment->read(seen, 0, 16) || std::memcmp(seen, greeting, 16) != 0) return 5;
    return segment->write(reply, 0, 16) ? 0 : 6;
  });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(byteArrives(looked[0]));
  ASSERT_TRUE(create("Shared", 16));
  ShMem *segment = ShmManager::getSegment("Shared", 100000);
  ASSERT_NE(segment, nullptr);
  ASSERT_TRUE(segment->write(greeting, 0, 16));
  ASSERT_EQ(::write(written[1], "w", 1), 1);
  ASSERT_EQ(exitStatusOf(child), 0);
  for (int fd : {looked[0], looked[1], written[0], written[1]}) close(fd);
  char back[16] = {};
  ASSERT_TRUE(segment->read(back, 0, 16));
  EXPECT_EQ(std::string(back, 16), std::string(reply, 16));
}

// A writer's declaration is what another process's handle sees: nothing
// until one declares, then its layout and its process id, the last
// declaration winning.
TEST_F(ShmTest, WritersDeclarationIsSeenByOtherProcesses) {
  ASSERT_TRUE(create("Declared", 16));
  ShMem *segment = ShmManager::getSegment("Declared", 100000);
  ASSERT_NE(segment, nullptr);
  ShMem::RecordLayout layout;
  int process = -1;
  ASSERT_TRUE(segment->declaredWriter(layout, process));
  EXPECT_EQ(layout.version, 0u);
  EXPECT_EQ(layout.bytes, 0u);
  EXPECT_EQ(process, 0);

  pid_t child = spawn([] {
    ShMem *theirs = ShmManager::getSegment("Declared", 100000);
    return theirs != nullptr && theirs->declareWriter({7, 40}) ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(exitStatusOf(child), 0);
  ASSERT_TRUE(segment->declaredWriter(layout, process));
  EXPECT_EQ(layout.version, 7u);
  EXPECT_EQ(layout.bytes, 40u);
  EXPECT_EQ(process, child);

  ASSERT_TRUE(segment->declareWriter({1, 16}));
  ASSERT_TRUE(segment->declaredWriter(layout, process));
  EXPECT_EQ(layout.version, 1u);
  EXPECT_EQ(layout.bytes, 16u);
  EXPECT_EQ(process, getpid());
}

// Two writer processes and this reader go as fast as they can; every record a
// writer stores has all its words equal, so a torn read shows at once. The
// writers go on until each of the three has done its share of copies, so
// all three are at work together however the machine schedules them.
TEST_F(ShmTest, ConcurrentWritersNeverShowATornRecord) {
  constexpr int kWords = 8192;  // 64 KiB: long writes make unserialised writers overlap
  constexpr long kShare = 300;  // copies each of the three does at least
  ASSERT_TRUE(create("Stress", kWords * 8));
  ShMem *segment = ShmManager::getSegment("Stress", 1000000);
  ASSERT_NE(segment, nullptr);
  // Copies done by writer 1, writer 2 and the reader, seen by all three.
  void *shared =
      mmap(nullptr, 3 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto *copies = static_cast<std::atomic<long> *>(shared);
  for (int i = 0; i < 3; ++i) new (&copies[i]) std::atomic<long>(0);
  auto allDidTheirShare = [&] {
    return copies[0].load() >= kShare && copies[1].load() >= kShare && copies[2].load() >= kShare;
  };

  auto writer = [&](std::uint64_t id) {
    return spawn([&, id] {
      std::vector<std::uint64_t> words(kWords);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (std::uint64_t n = 1; !allDidTheirShare(); ++n) {
        if (std::chrono::steady_clock::now() > deadline) return 2;
        std::fill(words.begin(), words.end(), (id << 48) | n);
        if (!segment->write(reinterpret_cast<const char *>(words.data()), 0, kWords * 8)) return 1;
        ++copies[id - 1];
      }
      return 0;
    });
  };
  pid_t writers[2] = {writer(1), writer(2)};
  ASSERT_GT(writers[0], 0);
  ASSERT_GT(writers[1], 0);

  std::vector<std::uint64_t> words(kWords);
  long reads = 0, torn = 0, changes = 0;
  std::uint64_t last = 0;
  int statuses[2] = {-1, -1};
  bool running[2] = {true, true};
  while (running[0] || running[1]) {
    ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
    ++reads;
    ++copies[2];
    if (!allWordsEqual(words)) ++torn;
    if (words[0] != last) ++changes;
    last = words[0];
    for (int i = 0; i < 2; ++i)
      if (running[i] && waitpid(writers[i], &statuses[i], WNOHANG) == writers[i]) running[i] = false;
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0) << "out of " << reads << " reads";
  EXPECT_GT(changes, 0);
  ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
  EXPECT_TRUE(allWordsEqual(words));
  munmap(shared, 3 * sizeof(std::atomic<long>));
}

// A writer killed inside a write, after whole writes of its own, its unfinished
// copy torn at a different place each round: the reader still gets a whole
// record and the next writer takes over the lock.
TEST_F(ShmTest, WriterKilledMidWriteLeavesTheSegmentUsable) {
  constexpr int kWords = 32768;  // 256 KiB
  ASSERT_TRUE(create("Killed", kWords * 8));
  ShMem *segment = ShmManager::getSegment("Killed", 2000000);
  ASSERT_NE(segment, nullptr);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

  int recovered = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int parked[2];
    ASSERT_EQ(pipe(parked), 0);
    pid_t child = spawn([&] {
      std::vector<std::uint64_t> patterns[2] = {std::vector<std::uint64_t>(kWords, 1000 + round),
                                                std::vector<std::uint64_t>(kWords, 2000 + round)};
      for (unsigned n = 0; n < 4; ++n)
        if (!segment->write(reinterpret_cast<const char *>(patterns[n & 1].data()), 0, kWords * 8)) return 1;
      const std::size_t stopAt = (kWords * 8 / 4 * static_cast<std::size_t>(round)) / page * page;
      const char *halfWay = recordThatStopsHalfWay(kWords, 3000 + round, stopAt, parked[1]);
      if (halfWay == nullptr) return 2;
      segment->write(halfWay, 0, kWords * 8);
      return 3;
    });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(byteArrives(parked[0])) << "the writer never got inside its last write";
    kill(child, SIGKILL);
    ASSERT_EQ(exitStatusOf(child), -1);
    close(parked[0]);
    close(parked[1]);

    std::vector<std::uint64_t> words(kWords);

    ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
    EXPECT_TRUE(allWordsEqual(words));
    EXPECT_EQ(words[0], 2000u + round);  // its last whole write

    std::vector<std::uint64_t> mine(kWords, 7);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(segment->write(reinterpret_cast<const char *>(mine.data()), 0, kWords * 8));
    if (::testing::internal::GetCapturedStderr().find("writer died") != std::string::npos) ++recovered;
    ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
    EXPECT_EQ(words, mine);
  }
  EXPECT_EQ(recovered, 3);
}

// Names taken by something other than a segment only our user can open.
TEST_F(ShmTest, ObjectsOthersCanOpenAreRefusedAndLeftAlone) {
  struct Case {
    const char *name;
    mode_t mode;  // what the object ends up with
    void (*make)(ShmTest &test, const std::string &name, const std::string &path);
  } cases[] = {
      {"GroupReadable", 0640,
       [](ShmTest &test, const std::string &name, const std::string &path) {
         ASSERT_TRUE(test.create(name, 16));
         ASSERT_EQ(chmod(path.c_str(), 0640), 0);
       }},
      {"OthersWritable", 0602,
       [](ShmTest &test, const std::string &name, const std::string &path) {
         ASSERT_TRUE(test.create(name, 16));
         ASSERT_EQ(chmod(path.c_str(), 0602), 0);
       }},
      {"Fifo", 0600,
       [](ShmTest &, const std::string &, const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      // Even one pointing at a good segment of ours: the name is not ours.
      {"Link", 0777,
       [](ShmTest &test, const std::string &, const std::string &path) {
         ASSERT_TRUE(test.create("LinkTarget", 16));
         ASSERT_EQ(symlink(devShm(ShmManager::systemName("LinkTarget")).c_str(), path.c_str()), 0);
       }},
      {"Directory", 0700,
       [](ShmTest &, const std::string &, const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string systemName = ShmManager::systemName(c.name);
    created_.push_back(systemName);
    c.make(*this, c.name, devShm(systemName));
    expectRefusedAndLeftAlone(c.name, geteuid(), c.mode);
    rmdir(devShm(systemName).c_str());
  }
}

// Another local user creates the name first, as a genuine segment open to
// all or to itself only: it never gets to see or forge what we exchange.
TEST_F(ShmTest, SegmentsOfAnotherUserAreRefusedAndLeftAlone) {
  if (!canActAsAnotherUser()) GTEST_SKIP() << "only root can act as another user here";
  struct Case {
    const char *name;
    mode_t mode;
  } cases[] = {{"SquattedOpen", 0666}, {"SquattedPrivate", 0600}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string systemName = ShmManager::systemName(c.name);
    created_.push_back(systemName);
    ASSERT_EQ(runAsAnotherUser([&] {
                if (!ShmManager::createSegment(c.name, 16, 0)) return 1;
                return chmod(devShm(systemName).c_str(), c.mode) == 0 ? 0 : 2;
              }),
              0);
    expectRefusedAndLeftAlone(c.name, kAnotherUserId, c.mode);
  }
}

// The object is cut short or grown by its owner while two processes copy
// through it as fast as they can: both say so once and go on living, and
// copy nothing more.
TEST_F(ShmTest, ObjectResizedUnderBusyReaderAndWriterBothReportAndLive) {
  constexpr int kBytes = 64 * 1024;
  const off_t mapped = static_cast<off_t>(ShMem::mappedBytesFor(kBytes));
  struct Case {
    const char *name;
    off_t newSize;
  } cases[] = {
      {"ToNothing", 0},
      {"IntoTheHeader", 100},
      {"ToHalf", mapped / 2},
      {"Grown", mapped + 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(create(c.name, kBytes));
    ShMem *segment = ShmManager::getSegment(c.name, 100000);
    ASSERT_NE(segment, nullptr);
    const std::vector<char> pattern(kBytes, 'w');
    // Copies each of the two has done, seen by this process.
    void *shared =
        mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *copies = static_cast<std::atomic<long> *>(shared);
    for (int i = 0; i < 2; ++i) new (&copies[i]) std::atomic<long>(0);

    auto busy = [&](bool writing) {
      return spawnCapturing([&, writing] {
        std::vector<char> buffer(kBytes);
        auto copy = [&] {
          return writing ? segment->write(pattern.data(), 0, kBytes) : segment->read(buffer.data(), 0, kBytes);
        };
        // Well beyond the test's own wait for the copies below, so that on a
        // loaded machine neither gives up before the cut has been made.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (copy()) {
          ++copies[writing ? 0 : 1];
          if (std::chrono::steady_clock::now() > deadline) return 2;
        }
        for (int i = 0; i < 100; ++i)
          if (copy()) return 3;
        return 0;
      });
    };
    const Child writer = busy(true), reader = busy(false);
    ASSERT_GT(writer.pid, 0);
    ASSERT_GT(reader.pid, 0);

    // Cut while both are at work: each has done some copies and goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((copies[0].load() < 20 || copies[1].load() < 20) && std::chrono::steady_clock::now() < deadline)
      sched_yield();
    ASSERT_EQ(truncate(devShm(ShmManager::systemName(c.name)).c_str(), c.newSize), 0);

    for (const Child &child : {writer, reader}) {
      const auto [status, errors] = finish(child);
      EXPECT_EQ(status, 0) << errors;
      EXPECT_EQ(occurrences(errors, "no longer usable"), 1) << errors;
      EXPECT_EQ(occurrences(errors, "\n"), 1) << errors;
    }
    munmap(shared, 2 * sizeof(std::atomic<long>));
    // So does this process, and the name no longer gives a handle (an empty
    // object is one still being set up, as far as anyone can tell).
    segment->setLookIntervalMicroseconds(0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(segment->write(pattern.data(), 0, 16));
    EXPECT_EQ(ShmManager::getSegment(c.name, 0), nullptr);
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("no longer usable"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("not a usable velmora segment") != std::string::npos, c.newSize > 0) << messages;
  }
}

TEST_F(ShmTest, RemovedSegmentIsNoticedAndItsNameLookedUpAfresh) {
  ASSERT_TRUE(create("Removed", 16));
  ShMem *old = ShmManager::getSegment("Removed", 100000);
  ASSERT_NE(old, nullptr);
  const char first[17] = "written first...";
  const char later[17] = "written later...";
  ASSERT_TRUE(old->write(first, 0, 16));

  ASSERT_EQ(shm_unlink(ShmManager::systemName("Removed").c_str()), 0);
  ::testing::internal::CaptureStderr();
  // A handle looks at its object once per look interval (the default one
  // here): until then writes still land in the removed object.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (old->write(later, 0, 16) && std::chrono::steady_clock::now() < deadline) sched_yield();
  EXPECT_FALSE(old->write(later, 0, 16));
  char back[16];
  std::memset(back, '#', sizeof back);
  EXPECT_FALSE(old->read(back, 0, 16));
  EXPECT_EQ(std::string(back, 16), std::string(16, '#'));
  EXPECT_EQ(ShmManager::getSegment("Removed", 0), nullptr);  // nothing has the name now
  const std::string messages = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(messages, "no longer usable: it was removed"), 1) << messages;
  EXPECT_EQ(occurrences(messages, "\n"), 1) << messages;

  // A new segment under the name is found, not the removed object.
  ASSERT_TRUE(create("Removed", 16));
  ShMem *fresh = ShmManager::getSegment("Removed", 100000);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  ASSERT_TRUE(fresh->read(back, 0, 16));
  EXPECT_EQ(std::string(back, 16), std::string(16, '\0'));
  ASSERT_TRUE(fresh->write(later, 0, 16));
  ASSERT_TRUE(fresh->read(back, 0, 16));
  EXPECT_EQ(std::string(back, 16), std::string(later, 16));
  EXPECT_FALSE(old->write(first, 0, 16));
}

// A program that writes the same record every pass into a segment too small
// for it hears about it once, not once per pass; reads keep their own account.
TEST_F(ShmTest, FailuresAreReportedOncePerChangeOfState) {
  ASSERT_TRUE(create("Small", 8));
  ShMem *segment = ShmManager::getSegment("Small", 100000);
  ASSERT_NE(segment, nullptr);
  const std::string name = ShmManager::systemName("Small");
  const std::string tooLong =
      "[velmora] error: shared memory: write of 16 bytes at offset 0 lies outside the "
      "8-byte segment " +
      name + "; nothing written\n";
  struct Step {
    bool writing;
    int length;
    bool ok;
    std::string report;
  } steps[] = {
      {true, 16, false, tooLong},
      {true, 16, false, ""},
      {true, 16, false, ""},
      {true, 8, true, "[velmora] warning: shared memory: writes to " + name + " work again\n"},
      {true, 8, true, ""},
      {true, 16, false, tooLong},
      {false, 16, false,
       "[velmora] error: shared memory: read of 16 bytes at offset 0 lies outside the 8-byte segment " + name +
           "; nothing read\n"},
      {false, 16, false, ""},
      {false, 4, true, "[velmora] warning: shared memory: reads from " + name + " work again\n"},
      {true, 16, false, ""},
  };
  char buffer[16] = {};
  int index = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(step.writing ? segment->write(buffer, 0, step.length) : segment->read(buffer, 0, step.length), step.ok);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.report);
  }
}

// A process that exits (static destructors and all) while one of its
// threads is inside a write and another is reading as fast as it can: the
// reader is not faulted by the mappings going away, and the lock the writer
// held is handed to the next writer.
TEST_F(ShmTest, ExitWhileAnotherThreadWritesLeavesTheLockUsable) {
  constexpr int kWords = 32768;
  ASSERT_TRUE(create("Exiting", kWords * 8));
  ShMem *segment = ShmManager::getSegment("Exiting", 2000000);
  ASSERT_NE(segment, nullptr);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

  int handedOver = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t child = spawn([&] {
      int parked[2], reading[2];
      if (pipe(parked) != 0 || pipe(reading) != 0) return 1;
      std::thread([&] {
        std::vector<std::uint64_t> words(kWords);
        bool told = false;
        while (segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8))
          if (!told) told = ::write(reading[1], "r", 1) == 1;
      }).detach();
      const std::size_t stopAt = (kWords * 8 / 4 * static_cast<std::size_t>(round)) / page * page;
      const char *halfWay = recordThatStopsHalfWay(kWords, static_cast<std::uint64_t>(round), stopAt, parked[1]);
      if (halfWay == nullptr) return 2;
      std::thread([&] { segment->write(halfWay, 0, kWords * 8); }).detach();
      if (!byteArrives(parked[0]) || !byteArrives(reading[0])) return 3;
      std::exit(0);
      return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(exitStatusOf(child), 0);

    const std::vector<std::uint64_t> mine(kWords, 7);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(segment->write(reinterpret_cast<const char *>(mine.data()), 0, kWords * 8));
    if (::testing::internal::GetCapturedStderr().find("writer died") != std::string::npos) ++handedOver;
    std::vector<std::uint64_t> words(kWords);
    ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
    EXPECT_EQ(words, mine);
  }
  EXPECT_EQ(handedOver, 3);
}

// A small /dev/shm (as in many containers), made in a private mount
// namespace so the machine's own is never touched: creation of a segment
// that does not fit fails and leaves nothing behind.
TEST_F(ShmTest, CreationThatDoesNotFitFailsCleanly) {
  const std::string small = ShmManager::systemName("FitsIn");
  const std::string large = ShmManager::systemName("DoesNotFit");
  const Child child = spawnCapturing([&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    // Private first, so that the small tmpfs never shows outside this process.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=1777") != 0) return 77;
    if (!ShmManager::createSegment("FitsIn", 16, 0)) return 1;
    if (ShmManager::createSegment("DoesNotFit", 1024 * 1024, 0)) return 2;
    if (shm_open(large.c_str(), O_RDONLY, 0) >= 0 || errno != ENOENT) return 3;
    if (ShmManager::getSegment("DoesNotFit", 0) != nullptr) return 4;
    ShMem *segment = ShmManager::getSegment("FitsIn", 100000);
    if (segment == nullptr || !segment->write("0123456789abcdef", 0, 16)) return 5;
    return 0;
  });
  ASSERT_GT(child.pid, 0);
  const auto [status, errors] = finish(child);
  if (status == 77) GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  EXPECT_EQ(status, 0) << errors;
  EXPECT_NE(errors.find("cannot set up " + large), std::string::npos) << errors;
  EXPECT_NE(errors.find("No space left on device"), std::string::npos) << errors;
  EXPECT_EQ(snapshotOf(devShm(small)), "absent");
}

// The guard on its own, on a file cut short under a mapping of two pages.
class BusErrorGuardTest : public ::testing::Test {
protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    fd_ = memfd_create("bus-error-guard-test", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(2 * page_)), 0);
    void *base = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(base, MAP_FAILED);
    base_ = static_cast<char *>(base);
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(page_)), 0);
  }
  void TearDown() override {
    if (base_) munmap(base_, 2 * page_);
    if (fd_ >= 0) close(fd_);
  }
  std::size_t page_ = 0;
  int fd_ = -1;
  char *base_ = nullptr;
};

TEST_F(BusErrorGuardTest, FaultInTheRangeEndsOnlyTheGuardedCode) {
  struct Case {
    std::size_t offset;
    bool store;
    bool faults;
  } cases[] = {
      {0, false, false},       {0, true, false},    {page_ - 1, true, false},
      {page_, false, true},    {page_, true, true}, {2 * page_ - 1, false, true},
      {page_ + 8, true, true},  // again and again
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + (c.store ? " store" : " load"));
    bool finished = false;
    auto touch = [&] {
      volatile char *at = base_ + c.offset;
      if (c.store)
        *at = 'x';
      else
        (void)*at;
      finished = true;
    };
    EXPECT_EQ(BusErrorGuard::run(base_, 2 * page_, touch), !c.faults);
    EXPECT_EQ(finished, !c.faults);
  }
}

TEST_F(BusErrorGuardTest, FaultOutsideTheRangeIsNotSwallowed) {
  struct Case {
    const char *label;
    bool guarded;
  } cases[] = {{"outside the guarded range", true}, {"outside any guarded run", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const Child child = spawnCapturing([&] {
      const struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);  // dying is expected; a core file is not wanted
      auto touch = [&] { (void)*static_cast<volatile char *>(base_ + page_); };
      auto harmless = [&] { (void)*static_cast<volatile char *>(base_); };
      BusErrorGuard::run(base_, page_, harmless);  // the handler is in place
      if (c.guarded)
        BusErrorGuard::run(base_, page_, touch);
      else
        touch();
      return 0;
    });
    const auto [status, errors] = finish(child);
    EXPECT_NE(status, 0) << "the fault was swallowed";
  }
}

}  // namespace
