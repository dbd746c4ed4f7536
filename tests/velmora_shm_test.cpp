// The framework's shared memory: naming, creation, bounds, and what readers
// and writers in separate processes see of each other.

#include "ShMem.h"
#include "ShmManager.h"
#include "Tracer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPort = 9311;

// Every test works under its own prefix and removes what it created.
class ShmTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = "vtest-shm-" + std::to_string(getpid()) + "-" + info->name() + "-";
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
template <typename Body> pid_t spawn(Body child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  return pid;
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool allWordsEqual(const std::vector<std::uint64_t> &words) {
  for (std::uint64_t w : words)
    if (w != words[0]) return false;
  return true;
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
      {"localhost", 9200, true},     {"127.0.0.1", 9200, true},   {"::1", 9200, true},
      {"LocalHost", 9200, true},     {own, 9200, true},           {"example.com", 9200, false},
      {"", 9200, false},             {"10.1.2.3", 9200, false},   {"localhost", 0, false},
      {"localhost", 65536, false},   {"localhost", -1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ShmManager::init(c.host, c.port), c.served);
    std::string messages = ::testing::internal::GetCapturedStderr();
    if (c.served) {
      EXPECT_EQ(messages, "");
      EXPECT_EQ(ShmManager::systemName("TestSegment"),
                "/velmora-" + std::to_string(c.port) + "-TestSegment");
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
      {0, 16, true},  {4, 8, true},          {15, 1, true},        {16, 0, true},
      {0, 0, true},   {-1, 4, false},        {0, -1, false},       {0, 17, false},
      {16, 1, false}, {17, 0, false},        {1, INT_MAX, false},  {INT_MAX, 1, false},
      {INT_MIN, 4, false}, {8, INT_MIN, false},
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
  // The child starts before the segment exists and finds it by name.
  pid_t child = spawn([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ShMem *segment = nullptr;
    while (!(segment = ShmManager::getSegment("Shared", 100000))) {
      if (std::chrono::steady_clock::now() > deadline) return 2;
      usleep(1000);
    }
    char seen[16] = {};
    while (std::memcmp(seen, greeting, 16) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return 3;
      if (!segment->read(seen, 0, 16)) return 4;
      usleep(1000);
    }
    return segment->write(reply, 0, 16) ? 0 : 5;
  });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(create("Shared", 16));
  ShMem *segment = ShmManager::getSegment("Shared", 100000);
  ASSERT_NE(segment, nullptr);
  ASSERT_TRUE(segment->write(greeting, 0, 16));
  ASSERT_EQ(exitStatusOf(child), 0);
  char back[16] = {};
  ASSERT_TRUE(segment->read(back, 0, 16));
  EXPECT_EQ(std::string(back, 16), std::string(reply, 16));
}

// Two writer processes and this reader go as fast as they can; every record a
// writer stores has all its words equal, so a torn read shows at once.
TEST_F(ShmTest, ConcurrentWritersNeverShowATornRecord) {
  constexpr int kWords = 8192;  // 64 KiB: long writes make unserialised writers overlap
  ASSERT_TRUE(create("Stress", kWords * 8));
  ShMem *segment = ShmManager::getSegment("Stress", 1000000);
  ASSERT_NE(segment, nullptr);

  auto writer = [&](std::uint64_t id) {
    return spawn([&, id] {
      std::vector<std::uint64_t> words(kWords);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      for (std::uint64_t n = 1; std::chrono::steady_clock::now() < end; ++n) {
        std::fill(words.begin(), words.end(), (id << 48) | n);
        if (!segment->write(reinterpret_cast<const char *>(words.data()), 0, kWords * 8)) return 1;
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
}

// A writer killed at a random moment of an endless run of long writes: the
// reader still gets a whole record and the next writer takes over the lock.
TEST_F(ShmTest, WriterKilledMidWriteLeavesTheSegmentUsable) {
  constexpr int kWords = 32768;  // 256 KiB, so most of the writer's time is spent inside a write
  ASSERT_TRUE(create("Killed", kWords * 8));
  ShMem *segment = ShmManager::getSegment("Killed", 2000000);
  ASSERT_NE(segment, nullptr);

  int recovered = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t child = spawn([&] {
      std::vector<std::uint64_t> patterns[2] = {std::vector<std::uint64_t>(kWords, 1000 + round),
                                                std::vector<std::uint64_t>(kWords, 2000 + round)};
      for (unsigned n = 0;; ++n)
        segment->write(reinterpret_cast<const char *>(patterns[n & 1].data()), 0, kWords * 8);
      return 0;
    });
    ASSERT_GT(child, 0);

    std::vector<std::uint64_t> words(kWords);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never wrote";
    } while (words[0] < 1000 + static_cast<std::uint64_t>(round));
    usleep(3000);
    kill(child, SIGKILL);
    ASSERT_EQ(exitStatusOf(child), -1);

    ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
    EXPECT_TRUE(allWordsEqual(words));
    EXPECT_TRUE(words[0] == 1000u + round || words[0] == 2000u + round) << words[0];

    std::vector<std::uint64_t> mine(kWords, 7);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(segment->write(reinterpret_cast<const char *>(mine.data()), 0, kWords * 8));
    if (::testing::internal::GetCapturedStderr().find("writer died") != std::string::npos) ++recovered;
    ASSERT_TRUE(segment->read(reinterpret_cast<char *>(words.data()), 0, kWords * 8));
    EXPECT_EQ(words, mine);
  }
  // Nearly all of the writer's time is spent holding the lock, so at least
  // one kill has to have landed inside a write for the test to mean anything.
  EXPECT_GT(recovered, 0);
}

}  // namespace
