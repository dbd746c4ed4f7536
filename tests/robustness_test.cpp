// SPDX-License-Identifier: BSD-3-Clause
// Both Inventor tools fed with damaged models: cut short, with bytes flipped,
// with absurd numbers and value counts, in ASCII and in binary form. Whatever
// the library makes of such a file, a run must end with a status the program
// documents, never by a signal, must leave its input as it was, and must
// leave no output behind when it fails.

#include "AccessLists.h"
#include "BlockedWriter.h"
#include "guardedrun/GuardedRun.h"
#include "ModelInput.h"
#include "RunProgram.h"
#include "TestFiles.h"
#include "UnderGuard.h"

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ctime>
#include <sys/wait.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ivcommon::ModelInput;
using ivcommon::ModelRead;
using ivcommon::readModel;

namespace {

const char *const GEOSHIFT_READ_ERROR =
    "ERROR: Can't read input inventor file. Probably it is not an valid Inventor file..\n";

struct Model {
  std::string name;     // file name inside the test's directory
  std::string content;  // the bytes the programs get
};

// In the sanitizer build, a crash or a heap overrun inside the library would
// be caught by the sanitizer, which then ends the program with a status of
// its own. Let such a run end by a signal instead, as it does in a normal
// build, so that the programs' guard meets what users meet; and let an
// impossible allocation fail as it would without the sanitizer.
void letSignalsReachThePrograms() {
  const char *current = std::getenv("ASAN_OPTIONS");
  std::string options = current ? std::string(current) + ":" : std::string();
  options +=
      "abort_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
      "allocator_may_return_null=1";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// True when `err` holds a sanitizer report about this project's own code. A
// report whose faulting frame (or the one that called into the sanitizer's
// interceptor) lies in the Inventor library is the library's damage from a
// corrupt file, which the programs answer with their read error.
bool reportsFaultInOurCode(const std::string &err) {
  size_t report = err.find("ERROR: AddressSanitizer");
  if (report == std::string::npos) report = err.find("ERROR: LeakSanitizer");
  if (report == std::string::npos) return err.find("runtime error") != std::string::npos;
  for (const char *frame : {"    #0 ", "    #1 "}) {
    const size_t at = err.find(frame, report);
    if (at == std::string::npos) break;
    if (err.substr(at, err.find('\n', at) - at).find("libCoin") != std::string::npos) return false;
  }
  return true;
}

// A thread that is joined however its scope is left, so that a failed check
// or an exception between its start and its join cannot end the test
// program (a joinable std::thread that is destroyed calls terminate).
class JoinedThread {
public:
  template <class Body>
  explicit JoinedThread(Body &&body) : thread_(std::forward<Body>(body)) {}
  ~JoinedThread() { join(); }
  JoinedThread(const JoinedThread &) = delete;
  JoinedThread &operator=(const JoinedThread &) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

private:
  std::thread thread_;
};

// The seeds: the project's sample and two small models of our own, each as
// written by hand (ASCII) and as written by geoshift -b with no transform.
std::vector<Model> seedModels(const TempDir &work) {
  const std::vector<std::string> sources = {std::string(SAMPLES_DIR) + "/house.iv",
                                            std::string(ROBUSTNESS_FIXTURES) + "/indexed.iv",
                                            std::string(ROBUSTNESS_FIXTURES) + "/instanced.iv"};
  std::vector<Model> seeds;
  for (const std::string &source : sources) {
    const std::string base = source.substr(source.rfind('/') + 1);
    seeds.push_back({base, readFile(source)});
    const std::string binary = work.file(base + ".bin");
    const ProgramRun run = runProgram(GEOSHIFT_BIN, {source, "-b", "-o", binary});
    if (run.status != 0) ADD_FAILURE() << "geoshift -b " << source << ": " << run.out;
    seeds.push_back({base + ".bin", readFile(binary)});
  }
  return seeds;
}

uint32_t below(std::mt19937 &rng, uint32_t n) { return static_cast<uint32_t>(rng() % n); }

void putBigEndian(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Offsets of the value counts of multiple-value fields in a binary model:
// a field name is stored as its length, the name padded to four bytes, and
// then, for a multiple-value field, the number of values.
std::vector<size_t> binaryCountOffsets(const std::string &bytes) {
  static const char *const fields[] = {"point",        "vector",       "coordIndex",   "normalIndex",   "materialIndex",
                                       "rgb",          "ambientColor", "diffuseColor", "specularColor", "shininess",
                                       "transparency", "numVertices",  "range"};
  std::vector<size_t> offsets;
  for (const char *field : fields) {
    const std::string name(field);
    for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
      const size_t padded = (name.size() + 3) / 4 * 4;
      if (at < 4 || at % 4 != 0 || at + padded + 4 > bytes.size()) continue;
      const auto len = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at - 1]));
      if (len == name.size() && bytes[at - 2] == 0 && bytes[at - 3] == 0 && bytes[at - 4] == 0)
        offsets.push_back(at + padded);
    }
  }
  return offsets;
}

// Offsets of the numbers in an ASCII model past its header line.
std::vector<size_t> asciiNumberOffsets(const std::string &text) {
  std::vector<size_t> offsets;
  for (size_t i = text.find('\n'); i + 1 < text.size(); ++i) {
    const char c = text[i + 1];
    if ((c >= '0' && c <= '9') && !(text[i] >= '0' && text[i] <= '9') && text[i] != '.' &&
        !(text[i] >= 'a' && text[i] <= 'z') && !(text[i] >= 'A' && text[i] <= 'Z'))
      offsets.push_back(i + 1);
  }
  return offsets;
}

std::string withHugeCount(const Model &seed, std::mt19937 &rng) {
  std::string bytes = seed.content;
  if (bytes.compare(0, 22, "#Inventor V2.1 binary ") == 0) {
    // Far more values than the file holds, or a negative number. Counts that
    // make the library loop until its time allowance runs out are left to
    // the test of their own below, so that this one stays quick.
    static const uint32_t counts[] = {0x00ffffffu, 0x01000001u, 0x80000000u, 0xffffffffu};
    const std::vector<size_t> at = binaryCountOffsets(bytes);
    if (!at.empty()) putBigEndian(bytes, at[below(rng, at.size())], counts[below(rng, 4)]);
    return bytes;
  }
  static const char *const numbers[] = {"2147483647", "4294967296", "99999999999999999999", "1e39", "2147483648"};
  const std::vector<size_t> at = asciiNumberOffsets(bytes);
  if (!at.empty()) {
    const size_t start = at[below(rng, at.size())];
    size_t end = start;
    while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') ++end;
    bytes.replace(start, end - start, numbers[below(rng, 5)]);
  }
  return bytes;
}

std::string truncated(const Model &seed, std::mt19937 &rng) {
  return seed.content.substr(0, below(rng, seed.content.size()));
}

std::string withFlippedBytes(const Model &seed, std::mt19937 &rng) {
  std::string bytes = seed.content;
  const uint32_t flips = 1 + below(rng, 4);
  for (uint32_t i = 0; i < flips; ++i) bytes[below(rng, bytes.size())] ^= static_cast<char>(1 + below(rng, 255));
  return bytes;
}

// Of each seed, `damaged` copies cut short and as many with bytes flipped,
// and `huge` with an absurd number. A small corpus, each kind of damage on
// each seed in both forms: the long search for new failures is bench/fuzz,
// whose finds come back here as fixtures of their own.
std::vector<Model> corruptCorpus(const std::vector<Model> &seeds, int damaged, int huge) {
  std::mt19937 rng(20240611u);
  std::vector<Model> corpus;
  for (const Model &seed : seeds) {
    for (int i = 0; i < damaged; ++i) {
      corpus.push_back({seed.name + ".cut" + std::to_string(i), truncated(seed, rng)});
      corpus.push_back({seed.name + ".flip" + std::to_string(i), withFlippedBytes(seed, rng)});
    }
    for (int i = 0; i < huge; ++i)
      corpus.push_back({seed.name + ".huge" + std::to_string(i), withHugeCount(seed, rng)});
  }
  return corpus;
}

struct Program {
  const char *name;
  std::vector<std::string> (*arguments)(const std::string &in, const std::string &out);
  std::set<int> statuses;  // those a run on a readable input with a writable output may end with
  std::string (*readError)(const std::string &in);
  std::string (*stalledRead)(const std::string &in);  // a read that made no progress
};

const Program PROGRAMS[] = {
    {GEOSHIFT_BIN,
     [](const std::string &in, const std::string &out) {
       return std::vector<std::string>{"-r", "10", "20", "30", "-c", in, "-o", out};
     },
     {0, 255},
     [](const std::string &) { return std::string(GEOSHIFT_READ_ERROR); },
     [](const std::string &) {
       return std::string("ERROR: Can't read input inventor file: the read made no progress.\n");
     }},
    {GRAYTINT_BIN,
     [](const std::string &in, const std::string &out) {
       return std::vector<std::string>{in, out};
     },
     {0, 3},
     [](const std::string &in) { return "Couldn't read a valid inventor object from file '" + in + "'\n"; },
     [](const std::string &in) { return "Couldn't read '" + in + "': the read made no progress\n"; }},
};

// Runs one program on one model in a directory of its own; returns what went
// wrong, empty when nothing did.
std::string checkRun(const Program &program, const Model &model) {
  TempDir dir;
  const std::string in = dir.file("model.iv");
  const std::string out = dir.file("result.iv");
  writeFile(in, model.content);
  const ProgramRun run = runProgram(program.name, program.arguments(in, out));

  std::string what = std::string(program.name) + " on " + model.name + ": ";
  if (run.timedOut) return what + "did not finish";
  if (run.signal != 0) return what + "ended by signal " + std::to_string(run.signal);
  if (!program.statuses.count(run.status)) return what + "status " + std::to_string(run.status) + "\n" + run.out;
  if (reportsFaultInOurCode(run.err)) return what + "sanitizer report\n" + run.err;
  if (readFile(in) != model.content) return what + "input changed";
  const std::vector<std::string> left = filesIn(dir.path());
  if (run.status == 0) {
    if (left != std::vector<std::string>{"model.iv", "result.iv"})
      return what + "success without exactly the output beside the input";
    if (readFile(out).compare(0, 14, "#Inventor V2.1") != 0) return what + "output has no header";
  } else {
    if (left != std::vector<std::string>{"model.iv"}) return what + "failed run left files behind";
    if (run.out.find(program.readError(in)) == std::string::npos) return what + "no read error reported\n" + run.out;
  }
  return {};
}

// Runs every program on every model, two at a time; returns the faults found.
std::vector<std::string> checkAll(const std::vector<Model> &models) {
  std::vector<std::pair<const Program *, const Model *>> jobs;
  for (const Model &model : models)
    for (const Program &program : PROGRAMS) jobs.push_back({&program, &model});

  std::atomic<size_t> next{0};
  std::mutex faultsLock;
  std::vector<std::string> faults;
  auto worker = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      const std::string fault = checkRun(*jobs[i].first, *jobs[i].second);
      if (fault.empty()) continue;
      std::lock_guard<std::mutex> lock(faultsLock);
      faults.push_back(fault);
    }
  };
  JoinedThread other(worker);
  worker();
  other.join();
  return faults;
}

class Robustness : public ::testing::Test {
protected:
  static void SetUpTestSuite() { letSignalsReachThePrograms(); }
};

TEST_F(Robustness, SeedModelsAreReadAndWrittenByBothPrograms) {
  TempDir work;
  const std::vector<Model> seeds = seedModels(work);
  ASSERT_EQ(seeds.size(), 6u);
  for (const Model &seed : seeds) {
    TempDir dir;
    writeFile(dir.file("in.iv"), seed.content);
    for (const Program &program : PROGRAMS) {
      const ProgramRun run = runProgram(program.name, program.arguments(dir.file("in.iv"), dir.file("out.iv")));
      EXPECT_EQ(run.status, 0) << program.name << " on " << seed.name << "\n" << run.out;
    }
  }
}

// Value counts that no file of this size can hold: the library spins in an
// endless loop on the first, which is given up as a read that makes no
// progress; it aborts on the second and refuses the third, which end with the
// read error.
TEST_F(Robustness, HugeValueCountsInBinaryEndWithTheReadError) {
  struct Case {
    const char *field;
    uint32_t count;
    bool stalls;
  };
  const std::vector<Case> cases = {
      {"ambientColor", 0x7fffffffu, true}, {"shininess", 0x40000000u, false}, {"coordIndex", 0xffffffffu, false}};

  TempDir work;
  const std::string binary = work.file("house.bin");
  ASSERT_EQ(runProgram(GEOSHIFT_BIN, {std::string(SAMPLES_DIR) + "/house.iv", "-b", "-o", binary}).status, 0);
  const std::string house = readFile(binary);

  for (const Case &c : cases) {
    const size_t name = house.find(c.field);
    ASSERT_NE(name, std::string::npos) << c.field;
    std::string bytes = house;
    putBigEndian(bytes, name + (std::string(c.field).size() + 3) / 4 * 4, c.count);
    for (const Program &program : PROGRAMS) {
      SCOPED_TRACE(std::string(program.name) + " on " + c.field + "=" + std::to_string(c.count));
      TempDir dir;
      const std::string in = dir.file("in.iv");
      writeFile(in, bytes);
      const ProgramRun run = runProgram(program.name, program.arguments(in, dir.file("out.iv")));
      EXPECT_EQ(run.signal, 0);
      EXPECT_FALSE(reportsFaultInOurCode(run.err)) << run.err;
      EXPECT_EQ(run.status, *program.statuses.rbegin());
      const std::string expected = c.stalls ? program.stalledRead(in) : program.readError(in);
      EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
      EXPECT_FALSE(fileExists(dir.file("out.iv")));
    }
  }
}

TEST_F(Robustness, CorruptCorpusNeverCrashesChangesInputOrLeavesOutput) {
  TempDir work;
  const std::vector<Model> corpus = corruptCorpus(seedModels(work), 4, 6);
  ASSERT_EQ(corpus.size(), 6u * 14u);
  const std::vector<std::string> faults = checkAll(corpus);
  for (const std::string &fault : faults) ADD_FAILURE() << fault;
}

// ---------------------------------------------------------------------------
// Interrupted, limited and unusual runs.

const char *const GEOSHIFT_OPEN_ERROR = "ERROR: Can't open output inventor file.\n";
const char *const GEOSHIFT_WRITE_ERROR = "ERROR: Can't write output inventor file.\n";

std::string graytintWriteError(const std::string &out) { return "Couldn't write result to '" + out + "'\n"; }

// A point set big enough that writing it takes a noticeable while (some
// 8 MB of text), so that a signal can be sent while it is being written.
std::string largeModel() {
  std::string text = "#Inventor V2.1 ascii\n\nSeparator {\n  Coordinate3 { point [\n";
  text.reserve(9u << 20);
  char line[64];
  for (int i = 0; i < 250000; ++i) {
    snprintf(line, sizeof line, "    %d.125 %d.5 -%d.25,\n", i, i % 977, i % 631);
    text += line;
  }
  text += "  ] }\n  PointSet {}\n}\n";
  return text;
}

// The first part of /proc/<pid>/stat; empty when the process is gone. Read
// with plain system calls: a process may end between the open and the read,
// and the read then fails (a stream buffer would throw from there).
std::string statOf(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::vector<int> processesWithParent(int parent) {
  std::vector<int> found;
  DIR *proc = opendir("/proc");
  if (!proc) return found;
  while (dirent *e = readdir(proc)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string content = statOf(pid);
    const size_t close = content.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (sscanf(content.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// True when `pid` has an unnamed file in `dir` open that already holds more
// than `bytes`: the new content being written.
bool isWritingUnnamedFile(int pid, const std::string &dir, off_t bytes) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (!d) return false;
  bool writing = false;
  while (dirent *e = readdir(d)) {
    const std::string fd = fds + "/" + e->d_name;
    char target[4096];
    const ssize_t len = readlink(fd.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    const std::string path(target, static_cast<size_t>(len));
    struct stat st;
    if (path.rfind(dir + "/#", 0) == 0 && stat(fd.c_str(), &st) == 0 && st.st_size > bytes) writing = true;
  }
  closedir(d);
  return writing;
}

// The program run by runProgram from another thread, and the guarded child
// it has started: the one whose parent is the program.
struct RunningProgram {
  int pid = 0;
  int child = 0;
};

RunningProgram waitUntilWriting(const std::string &dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int pid : processesWithParent(getpid()))
      for (int child : processesWithParent(pid))
        if (isWritingUnnamedFile(child, dir, 64 * 1024)) return {pid, child};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

std::string stoppedMessage(const Program &program, int signal) {
  const std::string name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  return program.name == std::string(GEOSHIFT_BIN) ? "ERROR: Stopped by " + name + ".\n" : "Stopped by " + name + "\n";
}

// Whatever ends a run while it writes, the target keeps its old content and
// no other file is left in its directory.
TEST_F(Robustness, SignalsAndLimitsDuringTheWriteLeaveTheTargetAsItWas) {
  struct Case {
    const char *name;
    int signal;      // sent to the program once the new content is being written; 0: none
    bool sizeLimit;  // run under a file-size limit far below the output's size
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", SIGINT, false}, {"terminate", SIGTERM, false}, {"hang-up", SIGHUP, false},
      {"kill", SIGKILL, false},  {"file-size limit", 0, true},
  };
  const std::string model = largeModel();
  const std::string old = "old content\n";
  for (const Program &program : PROGRAMS) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      TempDir dir;
      const std::string in = dir.file("model.iv"), out = dir.file("result.iv");
      writeFile(in, model);
      writeFile(out, old);
      std::vector<std::string> args = program.arguments(in, out);
      std::string binary = program.name;
      if (c.sizeLimit) {
        // 2048 blocks are at most 2 MiB, whichever block size the shell uses.
        args.insert(args.begin(), {"-c", "ulimit -f 2048 && exec \"$0\" \"$@\"", program.name});
        binary = "/bin/sh";
      }
      // The leak check at the end of a sanitizer build's run would scan the
      // whole big model for nothing: these runs are about files.
      const char *asan = std::getenv("ASAN_OPTIONS");
      RunOptions options;
      options.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
      ProgramRun run;
      JoinedThread runner([&] { run = runProgram(binary, args, options); });
      if (c.signal != 0) {
        const RunningProgram running = waitUntilWriting(dir.path());
        EXPECT_NE(running.pid, 0) << "the new content was never seen being written";
        if (running.pid != 0) kill(running.pid, c.signal);
      }
      runner.join();

      EXPECT_EQ(readFile(out), old);
      EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"model.iv", "result.iv"}));
      if (c.sizeLimit) {
        const bool geoshift = program.name == std::string(GEOSHIFT_BIN);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.status, geoshift ? 255 : 4);
        const std::string error = geoshift ? GEOSHIFT_WRITE_ERROR : graytintWriteError(out);
        EXPECT_NE(run.out.find(error), std::string::npos) << run.out;
      } else {
        // The run ends by the signal, as it would without the guard; the
        // ones that can be caught are reported first.
        EXPECT_EQ(run.signal, c.signal);
        if (c.signal != SIGKILL) {
          EXPECT_NE(run.out.find(stoppedMessage(program, c.signal)), std::string::npos) << run.out;
        }
      }
    }
  }
}

// The model goes to standard output, whose reader has already gone: an
// ordinary write error, not a death by SIGPIPE nor a read error.
TEST_F(Robustness, OutputToAPipeWithoutReaderIsAWriteError) {
  const std::string house = std::string(SAMPLES_DIR) + "/house.iv";
  for (const Program &program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    // The program starts once the pipe has no reader: until `true` has
    // gone, a probe byte can still be written. SIGPIPE is ignored only for
    // the probes; the program gets it back as it would be.
    std::vector<std::string> args = {"-c",
                                     "(trap '' PIPE; while printf x 2>/dev/null; do sleep 0.01; done; trap - PIPE;"
                                     " \"$0\" \"$@\"; echo \"status $?\" >&2) | true",
                                     program.name};
    for (const std::string &a : program.arguments(house, "/dev/stdout")) args.push_back(a);
    const ProgramRun run = runProgram("/bin/sh", args);
    const bool geoshift = program.name == std::string(GEOSHIFT_BIN);
    EXPECT_NE(run.err.find(geoshift ? GEOSHIFT_WRITE_ERROR : graytintWriteError("/dev/stdout")), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(geoshift ? "status 255\n" : "status 4\n"), std::string::npos) << run.err;
  }
}

// Reads the model at `compressedModel` with the tools' reader; the process
// ends with 1 when the read fails.
std::string compressedModel;
void readTheCompressedModel(double) {
  SoDB::init();
  ModelInput input;
  if (!input.openFile(compressedModel.c_str(), FALSE)) _exit(1);
  const ModelRead model = readModel(input);
  if (!model.root) _exit(1);
}

// A compressed model far bigger inside than on disk: a hundred and sixty MB
// of comment lines in a file of well under one, whose read takes several
// times the allowance given to the guard here. It keeps reading (its place
// in the compressed file moves on as it is decompressed), so it is never
// taken for a stuck one; and graytint reads such a model.
TEST_F(Robustness, CompressedModelThatReadsLongIsNotRefused) {
  TempDir dir;
  {
    std::string block;
    const std::string line = "#" + std::string(998, 'x') + "\n";
    for (int i = 0; i < 8000; ++i) block += line;
    writeFile(dir.file("comment"), block);
  }
  ASSERT_EQ(system(("gzip -9 '" + dir.file("comment") + "'").c_str()), 0);
  const std::string comment = readFile(dir.file("comment.gz"));
  writeFile(dir.file("header"), "#Inventor V2.1 ascii\n\n");
  writeFile(dir.file("scene"), "Separator { BaseColor { rgb 0.5 0.5 0.5 } Cube {} }\n");
  ASSERT_EQ(system(("gzip -9 '" + dir.file("header") + "' '" + dir.file("scene") + "'").c_str()), 0);
  // Concatenated members make one gzip stream.
  const auto compressed = [&](int comments) {
    std::string model = readFile(dir.file("header.gz"));
    for (int i = 0; i < comments; ++i) model += comment;
    return model + readFile(dir.file("scene.gz"));
  };
  writeFile(dir.file("long.iv.gz"), compressed(20));
  writeFile(dir.file("model.iv.gz"), compressed(1));

  compressedModel = dir.file("long.iv.gz");
  guardedrun::StallAllowance small;
  small.seconds = 0.15;
  small.secondsPerMiB = 0;
  EXPECT_EQ(statusUnderGuard(readTheCompressedModel, 0, small), 0);

  const ProgramRun run = runProgram(GRAYTINT_BIN, {dir.file("model.iv.gz"), dir.file("out.iv")});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(readFile(dir.file("out.iv")).find("rgb 1 0.5 0"), std::string::npos);
}

// -o /dev/stdout: the model alone reaches standard output, the messages go
// to standard error, so one tool can feed the other through a pipe.
TEST_F(Robustness, StandardOutputCarriesOnlyTheModel) {
  const std::string house = std::string(SAMPLES_DIR) + "/house.iv";
  struct Case {
    const char *name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"geoshift into graytint", "\"$0\" -t 1 0 0 \"$2\" -o /dev/stdout | \"$1\" /dev/stdin /dev/stdout"},
      {"graytint into geoshift", "\"$1\" \"$2\" /dev/stdout | \"$0\" -t 1 0 0 /dev/stdin -o /dev/stdout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = runProgram("/bin/sh", {"-c", c.script, GEOSHIFT_BIN, GRAYTINT_BIN, house});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("#Inventor V2.1 ascii\n", 0), 0u) << run.out.substr(0, 200);
    EXPECT_EQ(run.out.find("HSV ="), std::string::npos);
    EXPECT_EQ(run.out.find("Done."), std::string::npos);
    // Recoloured: the house's gray ambient colour is a dark orange now.
    EXPECT_NE(run.out.find("ambientColor 0.40000001 0.2 0"), std::string::npos);
    EXPECT_NE(run.err.find("HSV = 0.083333,1.000000,1.000000\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Done.\n"), std::string::npos) << run.err;
  }
}

// Each factor is a finite number, the product of the matrix is not: refused
// with the error of the option that overflowed it, before anything is written.
TEST_F(Robustness, MatrixThatOverflowsIsRefused) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-s", "1e30", "1", "1", "-s", "1e30", "1", "1"}, "ERROR: Invalid scaling value.\n"},
      {{"-c", "-s", "1e30", "1", "1", "-s", "1e30", "1", "1"}, "ERROR: Invalid scaling value.\n"},
      {{"-t", "3e38", "0", "0", "-t", "3e38", "0", "0"}, "ERROR: Invalid translation value.\n"},
      // The scale acts first, the translation is then multiplied by it.
      {{"-s", "1e30", "1", "1", "-t", "1e30", "0", "0"}, "ERROR: Invalid translation value.\n"},
      // Two rows of (3e38, ...) added up by the last turn.
      {{"-s", "3e38", "1", "1", "-r", "0", "0", "45", "-s", "1.4142135", "-1.4142135", "1", "-r", "0", "0", "45"},
       "ERROR: Invalid rotation angle.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    TempDir dir;
    std::vector<std::string> args = c.options;
    for (const char *a : {SAMPLES_DIR "/house.iv", "-o"}) args.push_back(a);
    args.push_back(dir.file("out.iv"));
    const ProgramRun run = runProgram(GEOSHIFT_BIN, args);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out.rfind(c.error, 0), 0u) << run.out;
    EXPECT_TRUE(filesIn(dir.path()).empty());
  }
}

// Names the kernel would not open for writing are refused, and a name that
// uses the whole file-name limit still works.
TEST_F(Robustness, OutputNamesAreFollowedAsTheKernelFollowsThem) {
  const std::string house = std::string(SAMPLES_DIR) + "/house.iv";
  const std::string longName = std::string(247, 'n') + ".iv";  // 250 bytes
  for (const Program &program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    const bool geoshift = program.name == std::string(GEOSHIFT_BIN);
    {
      TempDir dir;
      ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
      ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
      const ProgramRun run = runProgram(program.name, program.arguments(house, dir.file("loop-a")));
      EXPECT_EQ(run.status, geoshift ? 255 : 4);
      EXPECT_NE(run.out.find(geoshift ? GEOSHIFT_OPEN_ERROR : graytintWriteError(dir.file("loop-a"))),
                std::string::npos)
          << run.out;
      EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"loop-a", "loop-b"}));
      struct stat st;
      EXPECT_TRUE(lstat(dir.file("loop-a").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
    {
      TempDir dir;
      const ProgramRun run = runProgram(program.name, program.arguments(house, dir.file(longName)));
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{longName});
      EXPECT_EQ(readFile(dir.file(longName)).rfind("#Inventor V2.1 ascii", 0), 0u);
    }
  }
}

// The leak checker's options for a program run as another user from `dir`:
// a suppressions file named in LSAN_OPTIONS (the sanitizer build's test
// script names one in the clone, which may sit in a home directory no other
// user can enter) is copied beside the program and named there instead, so
// that the checker can read it.
std::vector<std::string> leakOptionsFor(const TempDir &dir) {
  const char *inherited = std::getenv("LSAN_OPTIONS");
  if (!inherited) return {};
  std::string options;
  std::string::size_type start = 0;
  const std::string all = inherited;
  while (start <= all.size()) {
    std::string::size_type end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string option = all.substr(start, end - start);
    const std::string key = "suppressions=";
    if (option.rfind(key, 0) == 0) {
      const std::string copy = dir.file("lsan-suppressions.txt");
      writeFile(copy, readFile(option.substr(key.size())));
      chmod(copy.c_str(), 0644);
      option = key + copy;
    }
    if (!option.empty()) options += (options.empty() ? "" : ":") + option;
    start = end + 1;
  }
  return {"LSAN_OPTIONS=" + options};
}

// Runs `program` as the unprivileged user 65534 from a copy in `dir`, so
// that the build tree need not be reachable for that user.
ProgramRun runAsNobody(const TempDir &dir, const Program &program, const std::string &in, const std::string &out) {
  const std::string copy = dir.file(program.name == std::string(GEOSHIFT_BIN) ? "geoshift" : "graytint");
  if (!fileExists(copy)) {
    writeFile(copy, readFile(program.name));
    chmod(copy.c_str(), 0755);
  }
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", copy};
  for (const std::string &a : program.arguments(in, out)) args.push_back(a);
  RunOptions options;
  options.env = leakOptionsFor(dir);
  return runProgram("/usr/bin/setpriv", args, options);
}

// Both programs replace their output through safefile, whose own test holds
// what a replaced file keeps and what is refused, case by case. One run
// each shows it wired in: a target with an access control list keeps the
// list and its permission bits, and a target the user may not write is
// refused with the program's message and stays as it was (for root, which
// may write any file, the refused run is the unprivileged user 65534's).
TEST_F(Robustness, ReplacedTargetKeepsItsAccessAndOneNotWritableIsRefused) {
  const bool root = geteuid() == 0;
  const std::string house = std::string(SAMPLES_DIR) + "/house.iv";
  const std::string old = "old content\n";
  for (const Program &program : PROGRAMS) {
    SCOPED_TRACE(program.name);
    const bool geoshift = program.name == std::string(GEOSHIFT_BIN);
    {
      TempDir dir;
      const std::string out = dir.file("out.iv");
      writeFile(out, old);
      chmod(out.c_str(), 0640);
      // Where the file system keeps no lists, the bits alone.
      setAccessList(out, ACL_TYPE_ACCESS, "user::rw-,user:65534:rw-,group::---,mask::rw-,other::---");
      struct stat before, after;
      ASSERT_EQ(stat(out.c_str(), &before), 0);
      const std::string accessList = accessListOf(out);

      const ProgramRun run = runProgram(program.name, program.arguments(house, out));
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_NE(readFile(out), old);
      EXPECT_EQ(accessListOf(out), accessList);
      ASSERT_EQ(stat(out.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    }
    {
      TempDir dir;
      const std::string in = dir.file("in.iv"), out = dir.file("out.iv");
      writeFile(in, readFile(house));
      writeFile(out, old);
      chmod(in.c_str(), 0644);
      chmod(out.c_str(), 0444);
      if (root) {
        ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
      }
      const ProgramRun run =
          root ? runAsNobody(dir, program, in, out) : runProgram(program.name, program.arguments(in, out));
      EXPECT_EQ(run.status, geoshift ? 255 : 4) << run.out << run.err;
      EXPECT_NE(run.out.find(geoshift ? GEOSHIFT_OPEN_ERROR : graytintWriteError(out)), std::string::npos) << run.out;
      EXPECT_EQ(readFile(out), old);
      std::vector<std::string> left = filesIn(dir.path());
      left.erase(std::remove_if(left.begin(), left.end(),
                                [](const std::string &n) {
                                  return n == "geoshift" || n == "graytint" || n == "lsan-suppressions.txt";
                                }),
                 left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"in.iv", "out.iv"}));
    }
  }
}

// What a program says when a file the model names cannot be read.
std::string referenceError(const Program &program, const std::string &in, const std::string &reference,
                           const std::string &why) {
  if (program.name == std::string(GEOSHIFT_BIN))
    return "ERROR: Can't read '" + reference + "', named by the model: " + why + ".\n";
  return "Couldn't read '" + reference + "', named by '" + in + "': " + why + "\n";
}

// A file the model names is read only when it is a regular file: a device
// would feed the reader without end, a pipe nobody writes would block it for
// good, a file of /proc changes as it is read. Such a file, or one that
// cannot be read at all, ends the run with the read error naming it, and
// nothing is written: a part is never silently left out.
TEST_F(Robustness, FilesTheModelNamesAreReadOnlyWhenTheyAreRegularFiles) {
  struct Case {
    const char *name;
    const char *header;
    const char *body;       // %s stands for the reference
    const char *reference;  // relative ones are in the test's directory
    const char *why;
    const char *program = nullptr;    // the program it is also run through
    bool withoutDescriptors = false;  // run through both, with no descriptor to spare
  };
  const char *const iv = "#Inventor V2.1 ascii\n";
  const char *const vrml = "#VRML V2.0 utf8\n";
  const Case cases[] = {
      {"File naming a device", iv, "Separator { File { name \"%s\" } }", "/dev/zero", "not a regular file",
       GEOSHIFT_BIN},
      {"File naming a pipe", iv, "Separator { File { name \"%s\" } }", "pipe", "not a regular file"},
      {"File naming a file of /proc", iv, "Separator { File { name \"%s\" } }", "/proc/self/status",
       "a file of the kernel's, not a model"},
      {"Inline naming a device", vrml, "Inline { url \"%s\" }", "/dev/zero", "not a regular file"},
      {"Inventor's VRML Inline naming a pipe", iv, "Separator { VRMLInline { url \"%s\" } }", "pipe",
       "not a regular file"},
      {"EXTERNPROTO naming a device", vrml, "EXTERNPROTO Part [] \"%s\"\nPart {}", "/dev/zero", "not a regular file"},
      {"Texture2 naming a pipe", iv, "Separator { Texture2 { filename \"%s\" } Cube {} }", "pipe", "not a regular file",
       GRAYTINT_BIN},
      {"ImageTexture naming a device", vrml,
       "Shape { appearance Appearance { texture ImageTexture { url \"%s\" } } geometry Box {} }", "/dev/zero",
       "not a regular file"},
      {"File naming a missing file", iv, "Separator { File { name \"%s\" } }", "missing.iv", "not found"},
      {"File naming a damaged part", iv, "Separator { Cube {} File { name \"%s\" } }", "damaged.iv",
       "it is not a model that can be read", GRAYTINT_BIN},
      {"Texture2 naming a missing file", iv, "Separator { Texture2 { filename \"%s\" } Cube {} }", "missing.png",
       "not found"},
      {"Image naming a missing file", iv, "Separator { Image { filename \"%s\" } }", "missing.png", "not found"},
      {"Texture3 naming a missing file", iv, "Separator { Texture3 { filenames [ \"%s\" ] } Cube {} }", "missing.png",
       "not found"},
      {"ImageTexture naming a missing file", vrml,
       "Shape { appearance Appearance { texture ImageTexture { url \"%s\" } } geometry Box {} }", "missing.png",
       "not found"},
      {"Background naming a missing file", vrml, "Background { frontUrl \"%s\" }", "missing.png", "not found"},
      {"Inline naming a missing file", vrml, "Inline { url \"%s\" }", "missing.wrl", "not found"},
      {"Texture2 naming an unreadable file", iv, "Separator { Texture2 { filename \"%s\" } Cube {} }", "unreadable.png",
       "Permission denied"},
      {"File read with no descriptor left", iv, "Separator { File { name \"%s\" } }", "part0.iv", "Too many open files",
       nullptr, true},
  };
  SoDB::init();
  for (const Case &c : cases) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    writeFile(dir.file("unreadable.png"), "not read\n");
    writeFile(dir.file("damaged.iv"), "#Inventor V2.1 ascii\nSeparator { Cube {\n");
    ASSERT_EQ(chmod(dir.file("unreadable.png").c_str(), 0), 0);
    // A chain of included files, each held open while the next is read:
    // whatever the descriptors the run starts with, one of them finds none.
    const int chain = 16;
    for (int i = 0; i < chain; ++i) {
      const std::string next = dir.file("part" + std::to_string(i + 1) + ".iv");
      writeFile(
          dir.file("part" + std::to_string(i) + ".iv"),
          i + 1 < chain ? "#Inventor V2.1 ascii\nFile { name \"" + next + "\" }\n" : "#Inventor V2.1 ascii\nCube {}\n");
    }
    const std::string reference = c.reference[0] == '/' ? c.reference : dir.file(c.reference);
    char body[512];
    snprintf(body, sizeof body, c.body, reference.c_str());
    const std::string in = dir.file("model.iv"), out = dir.file("out.iv");
    const std::string model = std::string(c.header) + body + "\n";
    writeFile(in, model);
    // Root reads every file whatever its permissions.
    const bool readAnyway = std::string(c.why) == "Permission denied" && geteuid() == 0;

    // Both programs read a model by readModel: each case is read here, with
    // the reader itself. The limit on descriptors is the process's own.
    if (!c.withoutDescriptors) {
      SCOPED_TRACE(std::string("read here: ") + c.name);
      ModelInput input;
      ASSERT_TRUE(input.openFile(in.c_str(), FALSE));
      const ModelRead read = readModel(input);
      if (read.root) read.root->unref();
      if (!readAnyway) {
        EXPECT_EQ(read.root, nullptr);
        EXPECT_EQ(read.reference, reference);
        EXPECT_EQ(read.why, c.why);
      }
      EXPECT_EQ(readFile(in), model);
    }

    for (const Program &program : PROGRAMS) {
      if (!c.withoutDescriptors && (!c.program || std::string(c.program) != program.name)) continue;
      // The undefined-behaviour checker opens descriptors of its own to look
      // at memory; in a process that has none left it reports every virtual
      // call as one on a broken object. The run without descriptors is the
      // plain build's.
      if (c.withoutDescriptors && SANITIZED) continue;
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      RunOptions options;
      options.timeoutMs = 120000;
      ProgramRun run;
      if (c.withoutDescriptors) {
        std::vector<std::string> args = {"-c", "ulimit -n 12 && exec \"$0\" \"$@\"", program.name};
        for (const std::string &a : program.arguments(in, out)) args.push_back(a);
        run = runProgram("/bin/sh", args, options);
      } else {
        run = runProgram(program.name, program.arguments(in, out), options);
      }
      EXPECT_FALSE(run.timedOut);
      if (readAnyway) continue;
      EXPECT_EQ(run.status, program.name == std::string(GEOSHIFT_BIN) ? 255 : 3) << run.out << run.err;
      if (c.withoutDescriptors) {
        const std::string named = referenceError(program, in, dir.file("part"), c.why);
        const std::string start = named.substr(0, named.find("part") + 4);
        const std::string end = named.substr(named.find("', named by"));
        const std::string::size_type at = run.out.find(start);
        EXPECT_TRUE(at != std::string::npos && run.out.find(end, at) != std::string::npos) << run.out;
      } else {
        EXPECT_NE(run.out.find(referenceError(program, in, reference, c.why)), std::string::npos) << run.out;
      }
      EXPECT_FALSE(fileExists(out));
      EXPECT_EQ(readFile(in), model);
    }
  }
}

// What a program says when the model itself cannot be taken: a graph that
// contains itself or nests too deep.
std::string refusedModel(const Program &program, const std::string &in, const std::string &why) {
  if (program.name == std::string(GEOSHIFT_BIN)) return "ERROR: Can't read input inventor file: " + why + ".\n";
  return "Couldn't read '" + in + "': " + why + "\n";
}

int readErrorStatus(const Program &program) { return program.name == std::string(GEOSHIFT_BIN) ? 255 : 3; }

// A named pipe that the model names is never opened for reading, as a
// texture, an included file or anything else the library would read: a
// process blocked writing to it stays blocked (today's reader would let it
// go on, and it dies of SIGPIPE once the reader is gone). Whether it is
// still blocked is read off the process itself once the read has ended:
// asleep in its open, where nothing but a reader wakes it.
TEST_F(Robustness, NamedPipeIsNeverOpenedForReading) {
  struct Case {
    const char *name;
    const char *model;              // "pipe" is the named pipe beside it
    const char *program = nullptr;  // the program it is also run through
  };
  const char *const iv = "#Inventor V2.1 ascii\n";
  const char *const vrml = "#VRML V2.0 utf8\n";
  const std::vector<std::pair<std::string, Case>> cases = {
      {iv, {"File", "Separator { File { name \"pipe\" } }", GEOSHIFT_BIN}},
      {iv, {"Texture2", "Separator { Texture2 { filename \"pipe\" } Cube {} }", GRAYTINT_BIN}},
      {iv, {"Image", "Separator { Image { filename \"pipe\" } }"}},
      {iv, {"BumpMap", "Separator { BumpMap { filename \"pipe\" } Cube {} }"}},
      {iv, {"Texture3", "Separator { Texture3 { filenames [ \"pipe\" ] } Cube {} }"}},
      {iv, {"TextureCubeMap", "Separator { TextureCubeMap { filenames [ \"pipe\" ] } Cube {} }"}},
      {iv, {"Inventor's VRMLInline", "Separator { VRMLInline { url \"pipe\" } }"}},
      {vrml, {"Inline", "Inline { url \"pipe\" }"}},
      {vrml,
       {"ImageTexture", "Shape { appearance Appearance { texture ImageTexture { url \"pipe\" } } geometry Box {} }"}},
      {vrml,
       {"MovieTexture", "Shape { appearance Appearance { texture MovieTexture { url \"pipe\" } } geometry Box {} }"}},
      {vrml, {"AudioClip", "Sound { source AudioClip { url \"pipe\" } }"}},
      {vrml, {"Background", "Background { backUrl \"pipe\" }"}},
      {vrml, {"EXTERNPROTO", "EXTERNPROTO Part [] \"pipe\"\nPart {}"}},
  };
  SoDB::init();
  for (const auto &entry : cases) {
    const Case &c = entry.second;
    // Both programs read a model by readModel: each case is read here (no
    // program), with the reader itself, and some through a program too.
    std::vector<const Program *> readers = {nullptr};
    for (const Program &program : PROGRAMS)
      if (c.program && std::string(c.program) == program.name) readers.push_back(&program);
    for (const Program *program : readers) {
      SCOPED_TRACE(std::string(program ? program->name : "read here") + ": " + c.name);
      TempDir dir;
      const std::string pipe = dir.file("pipe"), in = dir.file("model.iv"), out = dir.file("out.iv");
      ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
      writeFile(in, entry.first + c.model + "\n");
      BlockedWriter writer(pipe);
      ASSERT_TRUE(writer.waitUntilBlocked());

      if (program) {
        const ProgramRun run = runProgram(program->name, program->arguments(in, out));
        EXPECT_EQ(run.status, readErrorStatus(*program)) << run.out << run.err;
        EXPECT_NE(run.out.find(referenceError(*program, in, pipe, "not a regular file")), std::string::npos) << run.out;
        EXPECT_FALSE(fileExists(out));
      } else {
        ModelInput input;
        ASSERT_TRUE(input.openFile(in.c_str(), FALSE));
        const ModelRead read = readModel(input);
        if (read.root) read.root->unref();
        EXPECT_EQ(read.root, nullptr);
        EXPECT_EQ(read.reference, pipe);
        EXPECT_EQ(read.why, "not a regular file");
      }
      EXPECT_TRUE(writer.blocked()) << "the writer was let go on";
      EXPECT_EQ(writer.release(), "");
    }
  }
}

// A relative name is looked for in the directory of the file naming it
// first, then along the library's search list, which ends with the current
// directory: a part planted in the current directory never wins over the
// model's own, and one found only there is named in the output as the file
// it is. graytint writes the part's content in place of the File node,
// geoshift keeps the reference.
TEST_F(Robustness, IncludedPartsComeFromTheModelsOwnDirectoryFirst) {
  struct Case {
    const char *name;
    bool ownPart;           // model/part.iv: a cube
    bool plantedPart;       // current/part.iv: a sphere
    const char *shape;      // what graytint writes
    const char *reference;  // what geoshift's output (in out/) names
  };
  const Case cases[] = {
      {"part beside the model and in the current directory", true, true, "Cube", "../model/part.iv"},
      {"part beside the model only", true, false, "Cube", "../model/part.iv"},
      {"part in the current directory only", false, true, "Sphere", "../current/part.iv"},
  };
  for (const Program &program : PROGRAMS) {
    const bool geoshift = program.name == std::string(GEOSHIFT_BIN);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      TempDir dir;
      for (const char *sub : {"model", "current", "out"}) ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
      writeFile(dir.file("model/in.iv"), "#Inventor V2.1 ascii\nSeparator { File { name \"part.iv\" } }\n");
      if (c.ownPart) writeFile(dir.file("model/part.iv"), "#Inventor V2.1 ascii\nCube {}\n");
      if (c.plantedPart) writeFile(dir.file("current/part.iv"), "#Inventor V2.1 ascii\nSphere {}\n");
      RunOptions options;
      options.workingDirectory = dir.file("current");
      const ProgramRun run = runProgram(program.name, program.arguments("../model/in.iv", "../out/result.iv"), options);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      const std::string written = readFile(dir.file("out/result.iv"));
      if (geoshift) {
        EXPECT_NE(written.find(std::string("name \"") + c.reference + "\""), std::string::npos) << written;
      } else {
        EXPECT_NE(written.find(c.shape), std::string::npos) << written;
        EXPECT_EQ(written.find(std::string(c.shape) == "Cube" ? "Sphere" : "Cube"), std::string::npos) << written;
      }
    }
  }
}

// A File, an Inline or an EXTERNPROTO that includes itself, directly or
// through others, is refused naming the file and the way it comes back,
// before the reader recurses without end (today's crashes in the guarded
// child and is reported as a file that is no model).
TEST_F(Robustness, FilesThatIncludeThemselvesAreRefusedByName) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> files;  // the model is the first
    const char *why;                                           // with @ for the test's directory
  };
  const char *const iv = "#Inventor V2.1 ascii\n";
  const char *const vrml = "#VRML V2.0 utf8\n";
  const Case cases[] = {
      {"File naming its own file", {{"a.iv", "Separator { File { name \"a.iv\" } }"}}, "'@/a.iv' includes itself"},
      {"two Files naming each other",
       {{"a.iv", "Separator { File { name \"b.iv\" } }"}, {"b.iv", "Separator { Cube {} File { name \"a.iv\" } }"}},
       "'@/a.iv' includes itself through '@/b.iv'"},
      {"a File three files round",
       {{"a.iv", "Separator { File { name \"b.iv\" } }"},
        {"b.iv", "Separator { File { name \"c.iv\" } }"},
        {"c.iv", "Separator { File { name \"b.iv\" } }"}},
       "'@/b.iv' includes itself through '@/c.iv'"},
      {"Inline naming its own file", {{"a.wrl", "Inline { url \"a.wrl\" }"}}, "'@/a.wrl' includes itself"},
      {"Inlines naming each other",
       {{"a.wrl", "Inline { url \"b.wrl\" }"}, {"b.wrl", "Inline { url \"a.wrl\" }"}},
       "'@/a.wrl' includes itself through '@/b.wrl'"},
      {"EXTERNPROTO naming its own file",
       {{"a.wrl", "EXTERNPROTO Part [] \"a.wrl#Part\"\nPart {}"}},
       "'@/a.wrl' includes itself"},
  };
  for (const Program &program : PROGRAMS) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      TempDir dir;
      for (const auto &file : c.files) {
        const std::string name = file.first;
        writeFile(dir.file(name), std::string(name.find(".wrl") != std::string::npos ? vrml : iv) + file.second + "\n");
      }
      std::string why = c.why;
      for (std::string::size_type at = why.find('@'); at != std::string::npos; at = why.find('@'))
        why.replace(at, 1, dir.path());
      const std::string in = dir.file(c.files.front().first), out = dir.file("out.iv");
      const ProgramRun run = runProgram(program.name, program.arguments(in, out));
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, readErrorStatus(program)) << run.out << run.err;
      EXPECT_NE(run.out.find(why), std::string::npos) << why << "\n" << run.out;
      EXPECT_FALSE(fileExists(out));
    }
  }
}

// A node that contains itself (the library builds the cycle as the file
// says) is refused at once, naming the node: today's survey walks it for a
// hundred seconds before the stack overflows, and graytint writes the cycle
// back. So is a graph nested deeper than any walk may go.
TEST_F(Robustness, GraphThatContainsItselfOrNestsTooDeepIsRefusedAtOnce) {
  struct Case {
    const char *name;
    std::string model;
    const char *why;
  };
  std::string deep = "#Inventor V2.1 ascii\n";
  for (int i = 0; i < 3000; ++i) deep += "Separator { ";
  deep += "Cube {}";
  for (int i = 0; i < 3000; ++i) deep += " }";
  const Case cases[] = {
      {"separator using itself", "#Inventor V2.1 ascii\nDEF S Separator { Cube {} USE S }\n",
       "the node 'S' (Separator) contains itself"},
      {"separator using itself two levels down",
       "#Inventor V2.1 ascii\nDEF Outer Separator { Cube {} Group { Separator { USE Outer } } }\n",
       "the node 'Outer' (Separator) contains itself"},
      {"VRML transform using itself",
       "#VRML V2.0 utf8\nDEF T Transform { children [ Shape { geometry Box {} } USE T ] }\n",
       "the node 'T' (VRMLTransform) contains itself"},
      {"separators 3000 deep", deep, "nodes nest more than 1000 levels deep"},
  };
  for (const Program &program : PROGRAMS) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      TempDir dir;
      const std::string in = dir.file("model.iv"), out = dir.file("out.iv");
      writeFile(in, c.model);
      RunOptions options;
      options.timeoutMs = 30000;
      const ProgramRun run = runProgram(program.name, program.arguments(in, out), options);
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, readErrorStatus(program)) << run.out << run.err;
      const std::string expected = refusedModel(program, in, c.why);
      EXPECT_NE(run.out.find(expected.substr(0, expected.size() - 2)), std::string::npos) << expected << run.out;
      EXPECT_FALSE(fileExists(out));
    }
  }
}

// Every file name the written model keeps leads, from the directory of the
// file actually written (here reached through a link in another directory),
// to the file it led to from the file it was read from: included models,
// textures (those of an included file too, once graytint has inlined it),
// VRML inlines, image textures and anchors with their '#' part. Absolute
// names and URLs of other schemes stay as they are.
TEST_F(Robustness, KeptFileNamesLeadFromTheDirectoryOfTheFileWritten) {
  struct Case {
    const char *name;
    const char *model;
    const char *part;                           // parts/wheel.iv
    std::vector<std::string> expected;          // in both programs' output
    std::vector<std::string> expectedGeoshift;  // only where File nodes stay references
    std::vector<std::string> expectedGraytint;  // only where they are inlined
  };
  const Case cases[] = {
      {"Inventor",
       "#Inventor V2.1 ascii\nSeparator { File { name \"parts/wheel.iv\" }"
       " Texture2 { filename \"tex/wood.png\" } Image { filename \"@/abs/sign.png\" } Cube {} }\n",
       "#Inventor V2.1 ascii\nSeparator { Texture2 { filename \"bark.png\" } Sphere {} }\n",
       {"\"../model/tex/wood.png\"", "\"@/abs/sign.png\""},
       {"\"../model/parts/wheel.iv\""},
       {"\"../model/parts/bark.png\""}},
      {"VRML",
       "#VRML V2.0 utf8\nInline { url \"parts/wheel.wrl\" }\n"
       "Shape { appearance Appearance { texture ImageTexture { url [ \"tex/wood.png\", \"http://example.org/wood.png\" "
       "] } }"
       " geometry Box {} }\nAnchor { url \"other.wrl#Front\" }\n",
       nullptr,
       {"\"../model/parts/wheel.wrl\"", "\"../model/tex/wood.png\"", "\"http://example.org/wood.png\"",
        "\"../model/other.wrl#Front\""},
       {},
       {}},
  };
  for (const Program &program : PROGRAMS) {
    const bool geoshift = program.name == std::string(GEOSHIFT_BIN);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(program.name) + ": " + c.name);
      TempDir dir;
      for (const char *sub : {"model", "model/parts", "model/tex", "out", "elsewhere"})
        ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
      writeFile(dir.file("model/parts/wheel.iv"), c.part ? c.part : "#Inventor V2.1 ascii\nCube {}\n");
      writeFile(dir.file("model/parts/wheel.wrl"), "#VRML V2.0 utf8\nShape { geometry Box {} }\n");
      writeFile(dir.file("model/tex/wood.png"), "not read\n");
      // Textures are read (whatever their content) and must be there; '@'
      // stands for the test's directory in absolute names.
      ASSERT_EQ(mkdir(dir.file("abs").c_str(), 0755), 0);
      writeFile(dir.file("abs/sign.png"), "not read\n");
      writeFile(dir.file("model/parts/bark.png"), "not read\n");
      const auto placed = [&](std::string text) {
        for (std::string::size_type at = text.find('@'); at != std::string::npos; at = text.find('@'))
          text.replace(at, 1, dir.path());
        return text;
      };
      writeFile(dir.file("model/in.iv"), placed(c.model));
      ASSERT_EQ(symlink("../out/result.iv", dir.file("elsewhere/link.iv").c_str()), 0);

      const ProgramRun run =
          runProgram(program.name, program.arguments(dir.file("model/in.iv"), dir.file("elsewhere/link.iv")));
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      const std::string written = readFile(dir.file("out/result.iv"));
      std::vector<std::string> expected = c.expected;
      for (const std::string &e : geoshift ? c.expectedGeoshift : c.expectedGraytint) expected.push_back(e);
      for (const std::string &name : expected)
        EXPECT_NE(written.find(placed(name)), std::string::npos) << placed(name) << "\n" << written;
    }
  }
}

// A target that the model itself reads (an included file, a texture) is
// refused before anything is written: the part would be lost, or the model
// come to include itself.
TEST_F(Robustness, TargetThatTheModelReadsIsRefused) {
  const std::string model =
      "#Inventor V2.1 ascii\nSeparator { File { name \"part.iv\" }"
      " Texture2 { filename \"wood.png\" } Cube {} }\n";
  const std::string part = "#Inventor V2.1 ascii\nSphere {}\n";
  for (const Program &program : PROGRAMS) {
    const bool geoshift = program.name == std::string(GEOSHIFT_BIN);
    for (const char *target : {"part.iv", "wood.png", "link-to-part.iv"}) {
      SCOPED_TRACE(std::string(program.name) + ": " + target);
      TempDir dir;
      writeFile(dir.file("in.iv"), model);
      writeFile(dir.file("part.iv"), part);
      writeFile(dir.file("wood.png"), "not read\n");
      ASSERT_EQ(symlink("part.iv", dir.file("link-to-part.iv").c_str()), 0);
      const ProgramRun run = runProgram(program.name, program.arguments(dir.file("in.iv"), dir.file(target)));
      EXPECT_EQ(run.status, geoshift ? 255 : 4) << run.out << run.err;
      EXPECT_NE(run.out.find(geoshift ? "ERROR: Can't write over '"
                                      : "Couldn't write result to '" + dir.file(target) + "': the model reads '"),
                std::string::npos)
          << run.out;
      EXPECT_EQ(readFile(dir.file("part.iv")), part);
      EXPECT_EQ(readFile(dir.file("wood.png")), "not read\n");
      EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.iv", "link-to-part.iv", "part.iv", "wood.png"}));
    }
  }
}

}  // namespace
