// Both Inventor tools fed with damaged models: cut short, with bytes flipped,
// with absurd numbers and value counts, in ASCII and in binary form. Whatever
// the library makes of such a file, a run must end with a status the program
// documents, never by a signal, must leave its input as it was, and must
// leave no output behind when it fails.

#include "RunProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  options += "abort_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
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

std::vector<std::string> filesIn(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
  static const char *const fields[] = {"point", "vector", "coordIndex", "normalIndex",
                                       "materialIndex", "rgb", "ambientColor", "diffuseColor",
                                       "specularColor", "shininess", "transparency", "numVertices",
                                       "range"};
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
  static const char *const numbers[] = {"2147483647", "4294967296", "99999999999999999999",
                                        "1e39", "2147483648"};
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
  for (uint32_t i = 0; i < flips; ++i)
    bytes[below(rng, bytes.size())] ^= static_cast<char>(1 + below(rng, 255));
  return bytes;
}

std::vector<Model> corruptCorpus(const std::vector<Model> &seeds) {
  std::mt19937 rng(20240611u);
  std::vector<Model> corpus;
  for (const Model &seed : seeds) {
    for (int i = 0; i < 15; ++i) {
      corpus.push_back({seed.name + ".cut" + std::to_string(i), truncated(seed, rng)});
      corpus.push_back({seed.name + ".flip" + std::to_string(i), withFlippedBytes(seed, rng)});
    }
    for (int i = 0; i < 10; ++i)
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
     [](const std::string &in) {
       return "Couldn't read a valid inventor object from file '" + in + "'\n";
     },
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
  if (!program.statuses.count(run.status))
    return what + "status " + std::to_string(run.status) + "\n" + run.out;
  if (reportsFaultInOurCode(run.err)) return what + "sanitizer report\n" + run.err;
  if (readFile(in) != model.content) return what + "input changed";
  const std::vector<std::string> left = filesIn(dir.path());
  if (run.status == 0) {
    if (left != std::vector<std::string>{"model.iv", "result.iv"})
      return what + "success without exactly the output beside the input";
    if (readFile(out).compare(0, 14, "#Inventor V2.1") != 0) return what + "output has no header";
  } else {
    if (left != std::vector<std::string>{"model.iv"}) return what + "failed run left files behind";
    if (run.out.find(program.readError(in)) == std::string::npos)
      return what + "no read error reported\n" + run.out;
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
  std::thread other(worker);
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
  const std::vector<Case> cases = {{"ambientColor", 0x7fffffffu, true},
                                   {"shininess", 0x40000000u, false},
                                   {"coordIndex", 0xffffffffu, false}};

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
  const std::vector<Model> corpus = corruptCorpus(seedModels(work));
  ASSERT_EQ(corpus.size(), 6u * 40u);
  const std::vector<std::string> faults = checkAll(corpus);
  for (const std::string &fault : faults) ADD_FAILURE() << fault;
}

}  // namespace
