// SPDX-License-Identifier: BSD-3-Clause
// What the README and the manual pages tell a user to type, and what they
// show a program print, checked against the programs.

#include "ChildProcess.h"
#include "RunProgram.h"
#include "TestBroker.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kPatienceMs = 30000;

std::string trimmed(const std::string &text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A command without the comment a page puts behind it.
std::string withoutComment(const std::string &line) {
  const auto hash = line.find(" #");
  return trimmed(hash == std::string::npos ? line : line.substr(0, hash));
}

// A manual page of the sources as man shows it, wide enough that no line of
// prose is folded into an example.
std::string rendered(const std::string &page) {
  RunOptions plain;
  plain.env = {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=200", "LC_ALL=C.UTF-8"};
  const ProgramRun run = runProgram(MAN_BIN, {"-E", "UTF-8", "-l", std::string(SOURCE_DIR) + "/man/" + page}, plain);
  EXPECT_EQ(run.status, 0) << describe(run);
  return run.out;
}

// The command lines of a rendered page's EXAMPLES: each line of it that
// starts with a prompt or one of the programs a page names.
std::vector<std::string> exampleCommands(const std::string &page) {
  std::vector<std::string> commands;
  bool inExamples = false;
  for (const std::string &line : linesOf(rendered(page))) {
    if (!line.empty() && line[0] != ' ') inExamples = line == "EXAMPLES";
    if (!inExamples) continue;
    const std::string text = trimmed(line);
    for (const char *start : {"$ ", "hostA$ ", "hostB$ ", "geoshift ", "graytint ", "linkrelay ", "modelroam",
                              "segwriter", "segreader", "eventcat ", "echo "})
      if (text.rfind(start, 0) == 0) {
        commands.push_back(withoutComment(text));
        break;
      }
  }
  return commands;
}

// Every line of the README's shell blocks.
std::vector<std::string> readmeCommands() {
  std::vector<std::string> commands;
  bool inBlock = false;
  for (const std::string &line : linesOf(readFile(std::string(SOURCE_DIR) + "/README.md"))) {
    if (line.rfind("```", 0) == 0) {
      inBlock = line == "```sh";
      continue;
    }
    if (inBlock && !trimmed(line).empty()) commands.push_back(withoutComment(line));
  }
  return commands;
}

// How an example is checked: run as printed in a folder of its own (the
// README's from a folder where build/ and samples/ are this tree's), shown
// right by the output checks below, or not here, for the reason given.
enum class Check { RunHere, Output, NotHere };

struct Example {
  const char *source;  // README.md, or a manual page
  const char *command;
  Check check;
  const char *why;  // for NotHere: what it needs
};

const char *const kOtherHosts = "needs the hosts hostA and hostB and their brokers";
const char *const kWindow = "opens a window until it is closed (the viewer's tests show one)";
const char *const kSuiteItself = "runs parts of the test suite, this test among them";
const char *const kBuildsOrInstalls = "builds, installs or removes the tree or packages (the packaging tests do)";

const Example kExamples[] = {
    {"README.md", "scripts/demo", Check::NotHere, "the whole demo: installs packages, builds, renders"},
    {"README.md", "scripts/test", Check::NotHere, "the whole suite, this test among it"},
    {"README.md", "cmake --install build --prefix ~/.local", Check::NotHere, kBuildsOrInstalls},
    {"README.md", "cd build", Check::NotHere, kSuiteItself},
    {"README.md", "ctest -L fast", Check::NotHere, kSuiteItself},
    {"README.md", "ctest -L 'fast|programs'", Check::NotHere, kSuiteItself},
    {"README.md", "ctest -LE 'display|packaging'", Check::NotHere, kSuiteItself},
    {"README.md", "ctest -R '^SafeFile'", Check::NotHere, kSuiteItself},
    {"README.md", "cmake --build build --target uninstall", Check::NotHere, kBuildsOrInstalls},
    {"README.md", "(cd build && cpack -G DEB)", Check::NotHere, kBuildsOrInstalls},
    {"README.md", "sudo apt install ./build/velmora-tools_0.1.0_amd64.deb ./build/libvelmora-*0_0.1.0_amd64.deb",
     Check::NotHere, kBuildsOrInstalls},
    {"README.md", "sudo apt install ./build/libvelmora-core-dev_0.1.0_amd64.deb", Check::NotHere, kBuildsOrInstalls},
    {"README.md",
     "sudo apt purge velmora-tools libvelmora-core0 libvelmora-shm0 libvelmora-viewer0 libvelmora-core-dev "
     "velmora-broker",
     Check::NotHere, kBuildsOrInstalls},
    {"README.md", "sudo apt install ./build/velmora-broker_0.1.0_amd64.deb", Check::NotHere, kBuildsOrInstalls},
    {"README.md", "build/geoshift/geoshift -r 20 30 0 -s 2 2 2 -c samples/house.iv -o house-shifted.iv", Check::RunHere,
     ""},
    {"README.md", "build/graytint/graytint house-shifted.iv house-tinted.iv", Check::RunHere, ""},
    {"README.md", "build/modelroam/modelroam samples/house.iv", Check::NotHere, kWindow},
    {"README.md", "build/segwriter/segwriter", Check::Output, ""},
    {"README.md", "build/segreader/segreader", Check::Output, ""},
    {"README.md", "build/linkrelay/linkrelay import hostB greeting yes", Check::NotHere, kOtherHosts},
    {"README.md", "build/examples/eventcat/eventcat listen greeting", Check::NotHere, kOtherHosts},
    {"README.md", "echo 'hello from B' | build/examples/eventcat/eventcat post greeting", Check::NotHere, kOtherHosts},
    {"README.md", "build/examples/eventcat/eventcat listen greeting --count 1 --timeout 10", Check::NotHere,
     kOtherHosts},
    {"geoshift.1", "geoshift -r 0 90 0 -s 2 2 2 -c house.iv -o house-turned.iv", Check::RunHere, ""},
    {"geoshift.1", "geoshift -r 0 0 90 house.iv -o /dev/stdout | graytint /dev/stdin out.iv", Check::RunHere, ""},
    {"graytint.1", "graytint house.iv house-tinted.iv", Check::RunHere, ""},
    {"graytint.1", "geoshift -r 0 0 90 house.iv -o /dev/stdout | graytint /dev/stdin out.iv", Check::RunHere, ""},
    {"linkrelay.1", "linkrelay import hostB typeB yes", Check::NotHere, kOtherHosts},
    {"linkrelay.1", "linkrelay export hostA typeB no", Check::NotHere, kOtherHosts},
    {"linkrelay.1", "linkrelay import hostB typeB yes --revent-host hostA --revent-broker site.example", Check::NotHere,
     "needs the site broker site.example"},
    {"modelroam.1", "modelroam house.iv", Check::NotHere, kWindow},
    {"modelroam.1", "modelroam", Check::NotHere, kWindow},
    {"segwriter.1", "segwriter", Check::Output, ""},
    {"segwriter.1", "segreader", Check::Output, ""},
    {"eventcat.1", "hostA$ eventcat listen greeting &", Check::Output, ""},
    {"eventcat.1", "hostA$ linkrelay import hostB greeting yes", Check::Output, ""},
    {"eventcat.1", "hostB$ echo 'hello from B' | eventcat post greeting", Check::Output, ""},
    {"eventcat.1", "hostA$ eventcat listen greeting --count 1 --timeout 10", Check::Output, ""},
    {"eventcat.1", "$ mosquitto_sub -h hostB -v -C 1 -W 10 -t 'velmora/v1/event/+/greeting'", Check::Output, ""},
};

const char *const kPages[] = {"geoshift.1",  "graytint.1", "linkrelay.1",  "modelroam.1",
                              "segwriter.1", "eventcat.1", "velmora.xml.5"};

// Each command the README and the pages print is in the table: a new one
// is checked, or said why not, before it ships.
TEST(Docs, EveryPrintedCommandIsChecked) {
  std::map<std::string, std::vector<std::string>> printed;
  printed["README.md"] = readmeCommands();
  for (const char *page : kPages) printed[page] = exampleCommands(page);
  size_t commands = 0;
  for (const auto &[source, lines] : printed)
    for (const std::string &command : lines) {
      ++commands;
      bool listed = false;
      for (const Example &e : kExamples) listed = listed || (source == e.source && command == e.command);
      EXPECT_TRUE(listed) << source << " prints a command the table does not check: " << command;
    }
  // And nothing in the table is left over from an example since removed.
  for (const Example &e : kExamples) {
    const auto &lines = printed[e.source];
    EXPECT_NE(std::find(lines.begin(), lines.end(), e.command), lines.end())
        << e.source << " no longer prints: " << e.command;
  }
  EXPECT_GE(commands, 20u);
}

// A folder like the user's: the README's commands find build/ and samples/
// there, the pages' a copy of the sample house; the programs are found by
// their names.
std::string programPath() {
  std::string path;
  for (const char *program : {GEOSHIFT_BIN, GRAYTINT_BIN, LINKRELAY_BIN, SEGWRITER_BIN, SEGREADER_BIN, EVENTCAT_BIN}) {
    const std::string folder = std::string(program).substr(0, std::string(program).rfind('/'));
    path += folder + ":";
  }
  return path + "/usr/bin:/bin";
}

TEST(Docs, ModelCommandsRunAsPrinted) {
  std::map<std::string, std::unique_ptr<TempDir>> folders;  // one per source, its commands in order
  for (const Example &e : kExamples) {
    if (e.check != Check::RunHere) continue;
    SCOPED_TRACE(std::string(e.source) + ": " + e.command);
    auto &folder = folders[e.source];
    if (!folder) {
      folder = std::make_unique<TempDir>();
      const std::string samples = std::string(SOURCE_DIR) + "/samples";
      writeFile(folder->file("house.iv"), readFile(samples + "/house.iv"));
      ASSERT_EQ(symlink(BUILD_DIR, folder->file("build").c_str()), 0);
      ASSERT_EQ(symlink(samples.c_str(), folder->file("samples").c_str()), 0);
    }
    RunOptions options;
    options.workingDirectory = folder->path();
    options.env = {"PATH=" + programPath()};
    const ProgramRun run = runProgram("/bin/bash", {"-o", "pipefail", "-c", e.command}, options);
    EXPECT_EQ(run.status, 0) << describe(run);
    // The model it writes is the last word of the command.
    const std::string command = e.command;
    const std::string written = command.substr(command.rfind(' ') + 1);
    EXPECT_EQ(readFile(folder->file(written)).rfind("#Inventor V2.1 ascii", 0), 0u) << written;
  }
}

// The README's picture of the house after geoshift is the demo's rendering of
// the command the README prints beside it.
TEST(Docs, ThePictureIsOfThePrintedCommand) {
  const std::string readme = readFile(std::string(SOURCE_DIR) + "/README.md");
  const std::string header = "after `geoshift ";
  const auto at = readme.find(header);
  ASSERT_NE(at, std::string::npos);
  const std::string options =
      readme.substr(at + header.size(), readme.find('`', at + header.size()) - at - header.size());
  EXPECT_NE(readme.find("build/geoshift/geoshift " + options + " samples/house.iv -o house-shifted.iv"),
            std::string::npos)
      << options;
  // The demo prints the matrix too (-m), which leaves the model as it is.
  std::string demoOptions;
  for (const std::string &line : linesOf(readFile(std::string(SOURCE_DIR) + "/scripts/demo"))) {
    const auto start = line.find("geoshift\" ");
    if (start == std::string::npos || line.find("house-shifted.iv") == std::string::npos) continue;
    demoOptions = line.substr(start + 10, line.find(" \"$SAMPLE\"") - start - 10);
  }
  const auto matrix = demoOptions.find(" -m");
  if (matrix != std::string::npos) demoOptions.erase(matrix, 3);
  EXPECT_EQ(demoOptions, options);
  EXPECT_NE(readme.find("![the house turned and centred](docs/house-shifted.png)"), std::string::npos);
}

// The line the reader prints for the record of counter value n.
std::string readerLine(long n) {
  const auto square = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(n));
  const auto cube = static_cast<std::int32_t>(static_cast<std::uint32_t>(square) * static_cast<std::uint32_t>(n));
  return "data: " + std::to_string(n) + "\t\t" + std::to_string(square) + "\t\t" + std::to_string(cube) + "\t\t" +
         std::to_string(cube);
}

// The first line of a rendered page that starts (after its indent) with
// `start`; empty when none does.
std::string renderedLine(const std::string &page, const std::string &start) {
  for (const std::string &line : linesOf(rendered(page)))
    if (trimmed(line).rfind(start, 0) == 0) return trimmed(line);
  return "";
}

// The pair's page shows the reader's line with its tabs written out, as man
// shows them; the pair, run side by side on a segment of their own, prints
// lines of that form.
TEST(Docs, ThePairPrintsTheLineItsPageShows) {
  std::string shown = renderedLine("segwriter.1", "data: ");
  for (std::string::size_type at; (at = shown.find("<TAB>")) != std::string::npos;) shown.replace(at, 5, "\t");
  EXPECT_EQ(shown, readerLine(2));

  const std::vector<std::string> env = {"VELMORA_SHM_PREFIX=vtest-docs-" + std::to_string(getpid()) + "-",
                                        "PATH=" + programPath()};
  ChildProcess writer("/bin/sh", {"-c", "exec segwriter"}, env);
  ChildProcess reader("/bin/sh", {"-c", "exec segreader"}, env);
  std::string line, seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  long n = 0;
  while (std::chrono::steady_clock::now() < deadline && reader.readLine(line, 1000))
    if (std::sscanf(line.c_str(), "data: %ld", &n) == 1 && n >= 2) {
      seen = line;
      break;
    }
  reader.finish(SIGTERM);
  writer.finish(SIGTERM);
  unlink(("/dev/shm/vtest-docs-" + std::to_string(getpid()) + "-velmora-9200-TestSegment").c_str());
  EXPECT_EQ(seen, readerLine(n));
}

// eventcat's page: hostA's listener prints what hostB posted, in the form the
// page shows, and the raw topic carries it as the page's mosquitto_sub line
// shows. One site broker stands for the hosts' brokers: the names hostA and
// hostB are then names only.
TEST(Docs, EventcatPrintsWhatItsPageShows) {
  TestBroker site({});
  ASSERT_TRUE(site.start()) << site.log();
  const std::string broker = "127.0.0.1:" + std::to_string(site.port());
  const auto as = [&](const std::string &host) { return " --revent-host " + host + " --revent-broker " + broker; };
  RunOptions options;
  options.env = {"PATH=" + programPath()};
  const ProgramRun link = runProgram("/bin/sh", {"-c", "linkrelay import hostB greeting yes" + as("hostA")}, options);
  ASSERT_EQ(link.status, 0) << describe(link);

  const std::string shownByListener = renderedLine("eventcat.1", "hostA's listener prints");
  EXPECT_EQ(shownByListener, "hostA's listener prints “hostB TAB 1 TAB hello from B”.");
  const std::string topicLine = renderedLine("eventcat.1", "velmora/v1/event/");
  EXPECT_EQ(topicLine, "velmora/v1/event/hostB/greeting hello from B");

  ChildProcess listener("/bin/sh", {"-c", "exec eventcat listen greeting --count 1 --timeout 60" + as("hostA")},
                        options.env);
  ChildProcess watcher(MOSQUITTO_SUB_BIN, {"-h", "127.0.0.1", "-p", std::to_string(site.port()), "-v", "-C", "1", "-W",
                                           "60", "-t", "velmora/v1/event/+/greeting"});
  // Each post is a process of its own, whose first event is number 1; posted
  // until both have heard one.
  std::string heard, watched;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < deadline && (heard.empty() || watched.empty())) {
    const ProgramRun post =
        runProgram("/bin/sh", {"-c", "echo 'hello from B' | eventcat post greeting" + as("hostB")}, options);
    ASSERT_EQ(post.status, 0) << describe(post);
    if (heard.empty()) listener.readLine(heard, 200);
    if (watched.empty()) watcher.readLine(watched, 200);
  }
  EXPECT_EQ(heard, "hostB\t1\thello from B");
  EXPECT_EQ(watched, topicLine);
  EXPECT_EQ(listener.finish(0, kPatienceMs), 0) << listener.errorOutput();
  EXPECT_EQ(watcher.finish(0, kPatienceMs), 0) << watcher.errorOutput();
}

}  // namespace
