// SPDX-License-Identifier: BSD-3-Clause
#include "RunProgram.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string buildDir = BUILD_DIR;
const std::string libDir = INSTALL_LIBDIR;  // lib, or lib/<multiarch> for a /usr prefix

bool holds(const std::vector<std::string> &files, const std::string &file) {
  return std::find(files.begin(), files.end(), file) != files.end();
}

// No library path of any kind: a program finds the libraries only the way it
// was installed to. The Inventor library's start-up keeps a few bytes to the
// end, which is not the installation's business.
RunOptions withoutLibraryPath() {
  RunOptions options;
  options.env = {"LD_LIBRARY_PATH=", "ASAN_OPTIONS=detect_leaks=0"};
  return options;
}

// The libraries a program loads, as `ldd` resolves them: for every line that
// names one of the framework's libraries, the path it is loaded from (or
// "not found").
std::vector<std::string> frameworkLibrariesOf(const std::string &program) {
  ProgramRun run = runProgram(LDD_BIN, {program}, withoutLibraryPath());
  std::vector<std::string> loaded;
  for (const std::string &line : linesOf(run.out)) {
    if (line.find("libvelmora_") == std::string::npos) continue;
    auto arrow = line.find("=> ");
    std::string path = arrow == std::string::npos ? line : line.substr(arrow + 3);
    loaded.push_back(path.substr(0, path.find(" (")));
  }
  return loaded;
}

// Whether the set-up test made `folder` in full: its mark is written last.
// Run alone, these tests find nothing there; ctest runs the set-up first.
::testing::AssertionResult madeBySetUp(const std::string &folder, const char *setUpTest) {
  if (fileExists(folder + ".done")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << folder << " was not made: its set-up test " << setUpTest
                                       << " failed or did not run (ctest runs it before the tests that need it)";
}

// Configures the application in tests/fixtures/install/consumer against the
// framework installed at `prefix`, asking for the given components (as
// "COMPONENTS;core;..."), and builds it in `binary`.
ProgramRun buildConsumerAt(const std::string &prefix, const std::string &binary, const std::string &components) {
  RunOptions slow;
  slow.timeoutMs = 240000;  // a compiler on a busy machine
  ProgramRun configure = runProgram(CMAKE_BIN,
                                    {"-S", CONSUMER_SOURCE, "-B", binary, "-DCMAKE_PREFIX_PATH=" + prefix,
                                     "-DCMAKE_CXX_FLAGS=" CONSUMER_FLAGS, "-DVELMORA_COMPONENTS=" + components},
                                    slow);
  if (configure.status != 0) return configure;
  return runProgram(CMAKE_BIN, {"--build", binary}, slow);
}

// The build tree installed at a prefix of its own, one the build was not
// configured for, so everything found there is found relative to the prefix.
// Installed once per test run by the set-up test InstallFixture.Make-tree
// (tests/install_fixture.cmake), component by component, one per package,
// so the build's own install manifest keeps listing the user's real install.
// The cases only read it: what they make goes into folders of their own.
class InstalledTree : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(madeBySetUp(prefix(), "InstallFixture.Make-tree")); }
  std::string prefix() const { return INSTALLED_TREE; }
  std::string path(const std::string &relative) const { return prefix() + "/" + relative; }
  std::string scratch(const std::string &name) const { return dir_.file(name); }

  // Configures and builds the application in tests/fixtures/install/consumer
  // against the installed package, asking for the given components.
  ProgramRun buildConsumer(const std::string &components) const {
    return buildConsumerAt(prefix(), dir_.file("consumer-build"), components);
  }
  std::string consumer() const { return dir_.file("consumer-build/consumer"); }

private:
  TempDir dir_;
};

TEST_F(InstalledTree, PutsProgramsLibrariesHeadersAndPackageUnderThePrefix) {
  const char *expected[] = {
      "bin/geoshift",
      "bin/graytint",
      "bin/linkrelay",
      "bin/segwriter",
      "bin/segreader",
      "bin/modelroam",
      "bin/eventcat",
      "LIB/libvelmora_core.so.0",
      "LIB/libvelmora_shm.so.0",
      "LIB/libvelmora_viewer.so.0",
      "LIB/libvelmora_core.so",  // what a linker looks for
      "include/velmora/Tracer.h",
      "include/velmora/ShmManager.h",
      "include/velmora/VOsgApp.h",
      "include/velmora/VOsgConfig.h",  // included by VOsgApp.h
      "LIB/cmake/velmora/velmoraConfig.cmake",
      "LIB/cmake/velmora/velmoraConfigVersion.cmake",
      "LIB/cmake/velmora/velmora-coreTargets.cmake",
      "LIB/cmake/velmora/velmora-viewerTargets.cmake",
      "LIB/pkgconfig/velmora-core.pc",
      "LIB/pkgconfig/velmora-shm.pc",
      "LIB/pkgconfig/velmora-viewer.pc",
      "share/man/man1/geoshift.1.gz",
      "share/man/man1/segreader.1.gz",
      "share/man/man5/velmora.xml.5.gz",
  };
  for (std::string relative : expected) {
    if (relative.rfind("LIB/", 0) == 0) relative.replace(0, 3, libDir);
    EXPECT_TRUE(fileExists(path(relative))) << relative;
  }
  // The libraries' own headers are not part of what an application uses.
  for (const char *internal : {"BrokerConnection.h", "BusErrorGuard.h", "RemoteTopics.h"})
    EXPECT_FALSE(fileExists(path(std::string("include/velmora/") + internal))) << internal;
}

TEST_F(InstalledTree, ProgramsRunFromThePrefix) {
  struct Case {
    const char *program;
    std::vector<std::string> args;
    int status;
    const char *firstLine;
    bool onStandardError;  // and nothing on standard output
  };
  const Case cases[] = {
      {"geoshift", {"-h"}, 255, "geoshift reads an inventor file,applies transformations and saves the result.", false},
      {"graytint", {}, 1, "HSV = 0.083333,1.000000,1.000000", false},
      // Load the framework's core library.
      {"linkrelay",
       {},
       255,
       "Usage: ./linkrelay [import|export] [hostname] [eventtype][yes|no] [Other Options]",
       false},
      {"eventcat", {"--version"}, 0, "eventcat " VELMORA_VERSION, false},
      {"eventcat", {"listen"}, 2, "Usage: eventcat listen|post TYPE [Other Options]", true},
      {"eventcat", {"cat", "T"}, 2, "Unknown mode: cat", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    ProgramRun run = runProgram(path("bin/") + c.program, c.args, withoutLibraryPath());
    EXPECT_EQ(run.status, c.status) << describe(run);
    std::vector<std::string> lines = linesOf(c.onStandardError ? run.err : run.out);
    ASSERT_FALSE(lines.empty()) << describe(run);
    EXPECT_EQ(lines[0], c.firstLine);
    if (c.onStandardError) {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(InstalledTree, FrameworkProgramsLoadTheInstalledLibraries) {
  const struct {
    const char *program;
    size_t libraries;  // framework libraries it links directly or through another
  } cases[] = {{"linkrelay", 1}, {"segwriter", 2}, {"segreader", 2}, {"modelroam", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> loaded = frameworkLibrariesOf(path("bin/") + c.program);
    EXPECT_EQ(loaded.size(), c.libraries);
    for (const std::string &library : loaded)
      EXPECT_EQ(library.rfind(path("bin/../" + libDir + "/"), 0), 0u) << library;
  }
}

TEST_F(InstalledTree, AnApplicationBuildsAgainstThePackageAndRuns) {
  ProgramRun build = buildConsumer("");
  ASSERT_EQ(build.status, 0) << describe(build);

  ProgramRun run = runProgram(consumer(), {"--trace", "info", "first", "second"}, withoutLibraryPath());
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "first\nsecond\n");
  EXPECT_EQ(run.err, "[velmora] info: consumer started with 2 argument(s) of its own\n");

  std::vector<std::string> loaded = frameworkLibrariesOf(consumer());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], path(libDir + "/libvelmora_core.so.0"));
}

TEST_F(InstalledTree, PackageComponentsAreTheThreeLibraries) {
  const struct {
    const char *components;
    bool found;
  } cases[] = {
      {"COMPONENTS;core", true},
      {"COMPONENTS;core;shm;viewer", true},
      {"COMPONENTS;core;sound", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.components);
    ProgramRun build = buildConsumer(c.components);
    EXPECT_EQ(build.status == 0, c.found) << describe(build);
    if (!c.found) {
      EXPECT_NE(build.err.find("velmora has no component \"sound\""), std::string::npos) << describe(build);
    }
  }
}

// The run path entries of a program or library, as readelf reads them
// (RPATH and RUNPATH alike).
std::vector<std::string> runPathEntriesOf(const std::string &file) {
  ProgramRun run = runProgram(READELF_BIN, {"-d", file});
  EXPECT_EQ(run.status, 0) << describe(run);
  std::vector<std::string> entries;
  for (const std::string &line : linesOf(run.out)) {
    if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos) continue;
    auto open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string list = line.substr(open + 1, close - open - 1);
    // Every entry, empty ones included: the loader reads "" as the current
    // directory.
    size_t start = 0;
    for (;;) {
      size_t colon = list.find(':', start);
      entries.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return entries;
}

// Only an absolute folder or one relative to the file's own folder is safe:
// anything else is looked up from wherever the program is started.
void expectOnlyAbsoluteOrOriginEntries(const std::string &file) {
  SCOPED_TRACE(file);
  for (const std::string &entry : runPathEntriesOf(file)) {
    bool safe =
        (!entry.empty() && entry[0] == '/') || entry.rfind("$ORIGIN", 0) == 0 || entry.rfind("${ORIGIN}", 0) == 0;
    EXPECT_TRUE(safe) << "run path entry \"" << entry << "\"";
  }
}

TEST(BuildTree, ProgramsAndLibrariesCarryOnlyAbsoluteOrOriginRunPaths) {
  std::vector<std::string> files = linesOf(readFile(BUILD_TREE_BINARIES));
  ASSERT_GE(files.size(), 10u);
  for (const std::string &file : files) expectOnlyAbsoluteOrOriginEntries(file);
  // The programs find the libraries of the build tree through it.
  std::vector<std::string> loaded = frameworkLibrariesOf(files[0]);
  ASSERT_FALSE(loaded.empty());
  for (const std::string &library : loaded) EXPECT_EQ(library.find("not found"), std::string::npos) << library;
}

// The names a file exports (nm -D --defined-only), without their versions.
// A name with a version in a program is a copy of a C library object the
// program refers to (stdout), placed there by the linker, not a definition
// of the program's own; those are left out unless `versioned`.
std::set<std::string> exportedNames(const std::string &file, bool versioned) {
  const ProgramRun run = runProgram(NM_BIN, {"-D", "--defined-only", file}, withoutLibraryPath());
  EXPECT_EQ(run.status, 0) << file << "\n" << run.err;
  std::set<std::string> names;
  for (const std::string &line : linesOf(run.out)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (!(fields >> address >> kind >> name)) continue;
    const std::string::size_type at = name.find('@');
    if (at != std::string::npos && !versioned) continue;
    names.insert(name.substr(0, at));
  }
  return names;
}

// No program defines a name of the C library (fopen, open, read, the printf
// family, its fortified entry points...): such a definition would take the C
// library's place for every library the program loads, the viewer's
// OpenSceneGraph, Qt and Mesa included. The names are those the C library
// the tests run with exports itself.
TEST(BuildTree, ProgramsDefineNoNameOfTheCLibrary) {
  // The C library itself, as the loader found it: asking where fopen lives
  // would name the sanitizer's runtime in a sanitizer build.
  void *handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  link_map *map = nullptr;
  ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  const std::string libcFile = map->l_name;
  dlclose(handle);
  const std::set<std::string> libc = exportedNames(libcFile, true);
  for (const char *name : {"fopen", "fopen64", "__vsnprintf_chk", "open", "open64", "read", "printf", "snprintf"})
    ASSERT_TRUE(libc.count(name)) << name << " in " << libcFile;
  size_t programs = 0;
  for (const std::string &file : linesOf(readFile(BUILD_TREE_BINARIES))) {
    if (file.find(".so") != std::string::npos || file.find("install_test") != std::string::npos) continue;
    ++programs;
    std::string defined;
    for (const std::string &name : exportedNames(file, false))
      if (libc.count(name)) defined += " " + name;
    EXPECT_EQ(defined, "") << file << " defines C library names";
  }
  EXPECT_EQ(programs, 7u);
}

TEST_F(InstalledTree, ProgramsAndLibrariesCarryOnlyOriginRunPaths) {
  for (const char *program : {"geoshift", "graytint", "linkrelay", "segwriter", "segreader", "modelroam", "eventcat"})
    expectOnlyAbsoluteOrOriginEntries(path("bin/") + program);
  for (const char *library : {"libvelmora_core.so.0", "libvelmora_shm.so.0", "libvelmora_viewer.so.0"})
    expectOnlyAbsoluteOrOriginEntries(path(libDir + "/" + library));
}

// Every page renders without a warning, and man finds the pages by name.
TEST_F(InstalledTree, ManualPagesRenderWithoutWarningsAndAreFoundByName) {
  const char *pages[] = {"man1/geoshift.1.gz",  "man1/graytint.1.gz",  "man1/linkrelay.1.gz", "man1/segwriter.1.gz",
                         "man1/segreader.1.gz", "man1/modelroam.1.gz", "man1/eventcat.1.gz",  "man5/velmora.xml.5.gz"};
  RunOptions plain;
  plain.env = {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80", "LC_ALL=C.UTF-8"};
  for (const char *page : pages) {
    SCOPED_TRACE(page);
    ProgramRun run =
        runProgram(MAN_BIN, {"--warnings", "-E", "UTF-8", "-l", path(std::string("share/man/") + page)}, plain);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("NAME"), std::string::npos) << describe(run);
  }
  const struct {
    std::vector<std::string> query;
    const char *page;
  } lookups[] = {{{"geoshift"}, "/man1/geoshift.1.gz"},
                 {{"segreader"}, "/man1/segwriter.1.gz"},  // the page of the pair
                 {{"5", "velmora.xml"}, "/man5/velmora.xml.5.gz"}};
  for (const auto &lookup : lookups) {
    std::vector<std::string> args = {"-M", path("share/man"), "-w"};
    args.insert(args.end(), lookup.query.begin(), lookup.query.end());
    ProgramRun run = runProgram(MAN_BIN, args, plain);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, path("share/man") + lookup.page + "\n");
  }
}

// The documentation installed beside the programs links what it names, the
// manual pages included, to files that are installed too.
TEST_F(InstalledTree, DocumentationLinksLeadToInstalledFiles) {
  const std::string docs = path("share/doc/velmora-tools");
  size_t pages = 0, links = 0;
  DIR *dir = opendir(docs.c_str());
  ASSERT_NE(dir, nullptr) << docs;
  while (dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    ++pages;
    // Only the prose: code blocks and code spans hold no links.
    std::string text;
    bool inCode = false;
    for (const std::string &line : linesOf(readFile(docs + "/" + name))) {
      if (line.rfind("```", 0) == 0) inCode = !inCode;
      if (inCode) continue;
      bool inSpan = false;
      for (char c : line) {
        if (c == '`') inSpan = !inSpan;
        if (!inSpan && c != '`') text += c;
      }
      text += '\n';
    }
    for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
      const size_t end = text.find(')', at);
      std::string target = text.substr(at + 2, end - at - 2);
      target = target.substr(0, target.find('#'));
      if (target.empty() || target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
      ++links;
      EXPECT_TRUE(fileExists(docs + "/" + target)) << name << " links " << target;
    }
  }
  closedir(dir);
  EXPECT_GE(pages, 4u);
  EXPECT_GE(links, 5u);
}

// Every file and folder under `folder`, as paths relative to it (folders
// with a trailing '/').
void listTree(const std::string &folder, const std::string &relative, std::vector<std::string> &entries) {
  DIR *dir = opendir((folder + "/" + relative).c_str());
  if (!dir) return;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = relative.empty() ? name : relative + "/" + name;
    if (entry->d_type == DT_DIR) {
      entries.push_back(path + "/");
      listTree(folder, path, entries);
    } else {
      entries.push_back(path);
    }
  }
  closedir(dir);
}

// A plain install into a prefix, as a user makes one, carries the programs,
// libraries, manual pages and documentation but none of the Debian
// packages' own files; the documented removal leaves the prefix as it was.
// The build's own install list, the user's, is put back afterwards.
TEST(PlainInstall, CarriesNoDebianFileAndIsRemovedWhole) {
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  const std::string manifest = buildDir + "/install_manifest.txt";
  const bool hadManifest = fileExists(manifest);
  const std::string usersManifest = hadManifest ? readFile(manifest) : "";
  // What was there before stays: a folder the install shares with it.
  const std::string before = prefix + "/share/doc/mine";
  ASSERT_EQ(runProgram("/bin/mkdir", {"-p", before}).status, 0);
  writeFile(before + "/notes.txt", "kept\n");

  ProgramRun install = runProgram(CMAKE_BIN, {"--install", buildDir, "--prefix", prefix});
  std::vector<std::string> installed;
  listTree(prefix, "", installed);
  ProgramRun uninstall = runProgram(CMAKE_BIN, {"--build", buildDir, "--target", "uninstall"});
  std::vector<std::string> left;
  listTree(prefix, "", left);
  std::sort(left.begin(), left.end());
  if (hadManifest)
    writeFile(manifest, usersManifest);
  else
    unlink(manifest.c_str());

  ASSERT_EQ(install.status, 0) << describe(install);
  for (const std::string &expected : std::vector<std::string>{
           "bin/geoshift", "bin/segreader", libDir + "/libvelmora_core.so.0", "include/velmora/Tracer.h",
           "share/man/man1/geoshift.1.gz", "share/doc/velmora-tools/geoshift.md", "share/doc/velmora-tools/house.png",
           "share/doc/velmora-tools/examples/broker/velmora.conf", "lib/velmora/velmora_id_owner.so"})
    EXPECT_TRUE(holds(installed, expected)) << expected;
  for (const std::string &entry : installed) {
    EXPECT_EQ(entry.find("lintian"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("changelog"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("/copyright"), std::string::npos) << entry;
  }
  EXPECT_EQ(uninstall.status, 0) << describe(uninstall);
  EXPECT_EQ(left, (std::vector<std::string>{"share/", "share/doc/", "share/doc/mine/", "share/doc/mine/notes.txt"}));
}

// Compiles the consumer with the flags pkg-config gives for velmora-core,
// found through the given folder of .pc files.
ProgramRun buildWithPkgConfig(const std::string &pcDir, const std::string &binary) {
  RunOptions pc;
  pc.env = {"PKG_CONFIG_PATH=" + pcDir};
  ProgramRun flags = runProgram(PKG_CONFIG_BIN, {"--cflags", "--libs", "velmora-core"}, pc);
  if (flags.status != 0) return flags;
  std::vector<std::string> args;
  std::istringstream words(std::string(CONSUMER_FLAGS) + " -fPIC " + flags.out);
  for (std::string word; words >> word;) args.push_back(word);
  // The installed library's folder as the consumer's run path.
  for (const std::string &arg : std::vector<std::string>(args))
    if (arg.rfind("-L", 0) == 0) args.push_back("-Wl,-rpath," + arg.substr(2));
  args.insert(args.begin(), {"-std=c++17", std::string(CONSUMER_SOURCE) + "/main.cpp", "-o", binary});
  RunOptions slow;
  slow.timeoutMs = 240000;
  return runProgram(CXX_BIN, args, slow);
}

// The consumer built with pkg-config from `pcDir` runs and prints `word`.
void expectBuiltWithPkgConfigAndRunning(const std::string &pcDir, const std::string &binary, const std::string &word) {
  ProgramRun build = buildWithPkgConfig(pcDir, binary);
  ASSERT_EQ(build.status, 0) << describe(build);
  ProgramRun run = runProgram(binary, {word}, withoutLibraryPath());
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, word + "\n");
}

TEST_F(InstalledTree, AnApplicationBuildsWithPkgConfigAndRuns) {
  expectBuiltWithPkgConfigAndRunning(path(libDir + "/pkgconfig"), scratch("consumer-pc"), "only");
}

const char *const kPackages[] = {"velmora-tools",         "libvelmora-core0",    "libvelmora-shm0",
                                 "libvelmora-viewer0",    "libvelmora-core-dev", "libvelmora-shm-dev",
                                 "libvelmora-viewer-dev", "libvelmora-dev",      "velmora-broker"};
const char *const kLibraryPackages[] = {"libvelmora-core0", "libvelmora-shm0", "libvelmora-viewer0"};

// The .deb files in `folder`, by package name.
std::map<std::string, std::string> debsIn(const std::string &folder) {
  std::map<std::string, std::string> debs;
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
        debs[name.substr(0, name.find('_'))] = folder + "/" + name;
    }
    closedir(dir);
  }
  return debs;
}

// cpack's Debian packages of the build folder `build`, made into `folder`.
ProgramRun makePackages(const std::string &build, const std::string &folder) {
  RunOptions slow;
  slow.timeoutMs = 400000;
  return runProgram(CPACK_BIN, {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", folder}, slow);
}

// The Debian packages, made by cpack once per test run by the set-up
// test InstallFixture.Make-packages (tests/install_fixture.cmake) and read
// back with dpkg-deb and lintian; they are never installed.
class DebianPackages : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(madeBySetUp(INSTALLED_PACKAGES, "InstallFixture.Make-packages"));
    debs_ = debsIn(INSTALLED_PACKAGES);
    ASSERT_EQ(debs_.size(), std::size(kPackages)) << INSTALLED_PACKAGES;
    for (const char *package : kPackages) ASSERT_EQ(debs_.count(package), 1u) << package << " not made";
  }
  const std::string &deb(const std::string &package) { return debs_[package]; }
  std::string field(const std::string &package, const std::string &name) {
    ProgramRun info = runProgram(DPKG_DEB_BIN, {"-f", deb(package), name});
    EXPECT_EQ(info.status, 0) << describe(info);
    return info.out.empty() ? "" : info.out.substr(0, info.out.size() - 1);
  }
  // The package's files, each as "./usr/..." (a link as its own name).
  std::vector<std::string> contents(const std::string &package) {
    ProgramRun list = runProgram(DPKG_DEB_BIN, {"-c", deb(package)});
    EXPECT_EQ(list.status, 0) << describe(list);
    std::vector<std::string> files;
    for (const std::string &line : linesOf(list.out)) {
      auto start = line.find(" ./");
      if (start == std::string::npos) continue;
      std::string name = line.substr(start + 1);
      files.push_back(name.substr(0, name.find(" -> ")));
    }
    return files;
  }
  // A folder of the case's own, for what it unpacks or builds.
  std::string folder() const { return dir_.path(); }

private:
  TempDir dir_;
  std::map<std::string, std::string> debs_;
};

TEST_F(DebianPackages, EachHoldsItsPartAndDependsOnWhatItNeeds) {
  const std::string lib = "./usr/" + libDir + "/";
  const std::string doc = "./usr/share/doc/velmora-tools/";
  const struct {
    const char *package;
    std::vector<std::string> files;
    std::vector<std::string> notFiles;
    std::vector<std::string> depends;
    std::vector<std::string> notDepends;
    const char *multiArch;  // "no" when the package has no such field
  } cases[] = {
      {"velmora-tools",
       {"./usr/bin/geoshift", "./usr/bin/graytint", "./usr/bin/linkrelay", "./usr/bin/segwriter", "./usr/bin/segreader",
        "./usr/bin/modelroam", "./usr/bin/eventcat", "./usr/share/man/man1/geoshift.1.gz",
        "./usr/share/man/man5/velmora.xml.5.gz", doc + "geoshift.md", doc + "remote-events.md", doc + "house.png",
        doc + "examples/broker/velmora.conf", doc + "examples/broker/velmora.acl", doc + "examples/broker/bridge.conf",
        "./usr/share/lintian/overrides/velmora-tools"},
       {lib + "libvelmora_core.so.0", lib + "libvelmora_viewer.so.0"},
       // Read off the programs: the Inventor, scene-graph and Qt libraries,
       // and the framework's from their own packages.
       {"libc6", "libcoin", "libopenscenegraph", "libqt6core6",
        "libvelmora-core0 (>= ", "libvelmora-shm0 (>= ", "libvelmora-viewer0 (>= "},
       {},
       "no"},
      {"libvelmora-core0",
       {lib + "libvelmora_core.so.0", lib + "libvelmora_core.so." VELMORA_VERSION},
       {lib + "libvelmora_shm.so.0", lib + "libvelmora_viewer.so.0", lib + "libvelmora_core.so", "./usr/bin/geoshift",
        "./usr/include/velmora/Tracer.h", doc + "geoshift.md"},
       {"libc6", "libqt6core6", "libmosquitto"},
       {"libopenscenegraph", "libcoin", "libvelmora-"},
       "same"},
      {"libvelmora-shm0",
       {lib + "libvelmora_shm.so.0"},
       {lib + "libvelmora_core.so.0", lib + "libvelmora_viewer.so.0", lib + "libvelmora_shm.so"},
       {"libc6", "libvelmora-core0 (>= "},
       {"libopenscenegraph", "libvelmora-viewer0"},
       "same"},
      {"libvelmora-viewer0",
       {lib + "libvelmora_viewer.so.0"},
       {lib + "libvelmora_core.so.0", lib + "libvelmora_shm.so.0", lib + "libvelmora_viewer.so"},
       {"libc6", "libopenscenegraph", "libvelmora-core0 (>= "},
       {"libvelmora-shm0"},
       "same"},
      // Each library's development files on their own, so that an
      // application of the core builds without Qt's or OpenSceneGraph's.
      {"libvelmora-core-dev",
       {lib + "libvelmora_core.so", "./usr/include/velmora/Tracer.h", "./usr/include/velmora/REventClient.h",
        lib + "cmake/velmora/velmoraConfig.cmake", lib + "cmake/velmora/velmoraConfigVersion.cmake",
        lib + "cmake/velmora/velmora-coreTargets.cmake", lib + "pkgconfig/velmora-core.pc"},
       {lib + "libvelmora_shm.so", lib + "libvelmora_viewer.so", lib + "libvelmora_core.so.0",
        "./usr/include/velmora/ShmManager.h", "./usr/include/velmora/VOsgApp.h",
        "./usr/include/velmora/BrokerConnection.h", "./usr/include/velmora/RemoteTopics.h",
        lib + "cmake/velmora/velmora-viewerTargets.cmake", lib + "cmake/velmora/OpenSceneGraphTarget.cmake",
        lib + "pkgconfig/velmora-viewer.pc"},
       {"libvelmora-core0 (= "},
       {"qt6-base-dev", "libopenscenegraph-dev", "libvelmora-shm", "libvelmora-viewer"},
       "no"},
      {"libvelmora-shm-dev",
       {lib + "libvelmora_shm.so", "./usr/include/velmora/ShmManager.h", "./usr/include/velmora/ShMem.h",
        lib + "cmake/velmora/velmora-shmTargets.cmake", lib + "pkgconfig/velmora-shm.pc"},
       {lib + "libvelmora_core.so", "./usr/include/velmora/Tracer.h", "./usr/include/velmora/BusErrorGuard.h",
        lib + "cmake/velmora/velmoraConfig.cmake"},
       {"libvelmora-shm0 (= ", "libvelmora-core-dev (= "},
       {"qt6-base-dev", "libopenscenegraph-dev", "libvelmora-viewer"},
       "no"},
      {"libvelmora-viewer-dev",
       {lib + "libvelmora_viewer.so", "./usr/include/velmora/VOsgApp.h",
        "./usr/include/velmora/VOsgConfig.h",  // included by VOsgApp.h
        lib + "cmake/velmora/velmora-viewerTargets.cmake", lib + "cmake/velmora/OpenSceneGraphTarget.cmake",
        lib + "pkgconfig/velmora-viewer.pc"},
       {lib + "libvelmora_core.so", "./usr/include/velmora/Tracer.h", lib + "cmake/velmora/velmoraConfig.cmake"},
       {"libvelmora-viewer0 (= ", "libvelmora-core-dev (= ", "libopenscenegraph-dev"},
       {"qt6-base-dev", "libvelmora-shm"},
       "no"},
      // Whoever builds on the whole framework, by the name it always had.
      {"libvelmora-dev",
       {},
       {lib + "libvelmora_core.so", "./usr/include/velmora/Tracer.h", lib + "cmake/velmora/velmoraConfig.cmake"},
       {"libvelmora-core-dev (= ", "libvelmora-shm-dev (= ", "libvelmora-viewer-dev (= "},
       {"qt6-base-dev"},
       "no"},
      // At the fixed place the shipped velmora.conf names; the broker
      // program provides what it calls.
      {"velmora-broker",
       {"./usr/lib/velmora/velmora_id_owner.so"},
       {lib + "libvelmora_core.so.0", "./usr/bin/eventcat"},
       {"libc6", "mosquitto (>= 2.0)"},
       {"libvelmora-", "libmosquitto"},
       "no"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.package);
    std::vector<std::string> files = contents(c.package);
    std::string own = std::string("./usr/share/doc/") + c.package + "/";
    for (const std::string &file : c.files) EXPECT_TRUE(holds(files, file)) << file;
    for (const std::string &file : {own + "copyright", own + "changelog.gz"}) EXPECT_TRUE(holds(files, file)) << file;
    for (const std::string &file : c.notFiles) EXPECT_FALSE(holds(files, file)) << file;
    std::string depends = field(c.package, "Depends");
    for (const std::string &dependency : c.depends)
      EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " in: " << depends;
    for (const std::string &dependency : c.notDepends)
      EXPECT_EQ(depends.find(dependency), std::string::npos) << dependency << " in: " << depends;
    EXPECT_EQ(depends.find(std::string(c.package) + " "), std::string::npos) << depends;
    EXPECT_EQ(field(c.package, "Multi-Arch"), c.multiArch);
  }
  // The linker's cache follows the libraries through dpkg's trigger, not
  // through scripts; each library is declared for other packages by its own
  // package.
  for (const char *package : kLibraryPackages) {
    SCOPED_TRACE(package);
    ProgramRun control = runProgram(DPKG_DEB_BIN, {"-I", deb(package)});
    for (const char *file : {" shlibs", " triggers"})
      EXPECT_NE(control.out.find(file), std::string::npos) << control.out;
    ProgramRun shlibs = runProgram(DPKG_DEB_BIN, {"--info", deb(package), "shlibs"});
    std::string library = std::string(package).substr(3, std::string(package).size() - 4);  // velmora-core
    library.replace(library.find('-'), 1, "_");
    EXPECT_EQ(shlibs.out, "lib" + library + " 0 " + package + " (>= " VELMORA_VERSION ")\n");
  }
  for (const char *package : kPackages) {
    ProgramRun info = runProgram(DPKG_DEB_BIN, {"-I", deb(package)});
    for (const char *script : {" postinst", " postrm", " preinst", " prerm"})
      EXPECT_EQ(info.out.find(script), std::string::npos) << package << script;
  }
}

// The names of the packages a Depends field names, alternatives included,
// without their versions.
std::vector<std::string> packagesNamedIn(const std::string &depends) {
  std::vector<std::string> names;
  std::string word;
  std::istringstream in(depends);
  bool inVersion = false;
  for (char c; in.get(c);) {
    if (c == '(') inVersion = true;
    if (!inVersion && c != ',' && c != '|' && c != ' ') word += c;
    if (c == ')') inVersion = false;
    if ((c == ',' || c == '|' || c == ' ') && !word.empty()) {
      names.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) names.push_back(word);
  return names;
}

// What installing a package would bring in, as apt reads it: every package
// its Depends lead to, recursively, from the machine's package lists; our
// own packages, which apt does not know, through their own Depends.
std::string everythingPulledIn(const std::string &depends,
                               const std::function<std::string(const std::string &)> &ownDepends) {
  std::vector<std::string> args = {"depends",        "--recurse",   "--no-recommends", "--no-suggests",
                                   "--no-conflicts", "--no-breaks", "--no-replaces",   "--no-enhances"};
  std::vector<std::string> pending = packagesNamedIn(depends), seen;
  std::string ours;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (holds(seen, name)) continue;
    seen.push_back(name);
    if (name.rfind("libvelmora-", 0) == 0) {
      const std::string more = ownDepends(name);
      ours += name + "\n  Depends: " + more + "\n";
      for (const std::string &next : packagesNamedIn(more)) pending.push_back(next);
    } else {
      args.push_back(name);
    }
  }
  ProgramRun run = runProgram(APT_CACHE_BIN, args);
  EXPECT_EQ(run.status, 0) << describe(run);
  return ours + run.out;
}

// The packages named at the start of a line of what everythingPulledIn
// reads: the packages themselves, not what they depend on.
std::set<std::string> packagesListed(const std::string &pulled) {
  std::set<std::string> names;
  for (const std::string &line : linesOf(pulled))
    if (!line.empty() && line[0] != ' ') names.insert(line);
  return names;
}

// An application of the core alone (events, remote events) installs no
// scene-graph library, and builds without OpenSceneGraph's or Qt's
// development files; the viewer's packages, read the same way, bring them.
TEST_F(DebianPackages, CoreAlonePullsInNoOpenSceneGraphNorQtDevelopmentFiles) {
  const struct {
    const char *package;
    bool pullsOpenSceneGraph;
    bool pullsOpenSceneGraphDev;
    bool pullsQtDev;
  } cases[] = {
      {"libvelmora-core0", false, false, false},   {"libvelmora-shm0", false, false, false},
      {"libvelmora-viewer0", true, false, false},  {"libvelmora-core-dev", false, false, false},
      {"libvelmora-shm-dev", false, false, false}, {"libvelmora-viewer-dev", true, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.package);
    const std::string depends = field(c.package, "Depends");
    ASSERT_FALSE(depends.empty());
    const std::string pulled =
        everythingPulledIn(depends, [this](const std::string &package) { return field(package, "Depends"); });
    const std::set<std::string> listed = packagesListed(pulled);
    EXPECT_TRUE(listed.count("libqt6core6")) << pulled;
    EXPECT_EQ(pulled.find("libopenscenegraph") != std::string::npos, c.pullsOpenSceneGraph) << depends;
    EXPECT_EQ(listed.count("libopenscenegraph-dev") == 1, c.pullsOpenSceneGraphDev) << depends;
    EXPECT_EQ(listed.count("qt6-base-dev") == 1, c.pullsQtDev) << depends;
  }
}

TEST_F(DebianPackages, LintianReportsNoErrorWarningOrHardeningTag) {
  // A sanitizer build leaves out the fortified functions (the sanitizers
  // check those calls themselves): its packages are not for shipping.
  if (SANITIZED) GTEST_SKIP() << "packages of a sanitizer build are not checked for shipping";
  RunOptions slow;
  slow.timeoutMs = 400000;
  std::vector<std::string> args = {"--display-info", "--pedantic", "--tag-display-limit", "0"};
  for (const char *package : kPackages) args.push_back(deb(package));
  ProgramRun lint = runProgram(LINTIAN_BIN, args, slow);
  ASSERT_FALSE(lint.timedOut) << describe(lint);
  for (const std::string &line : linesOf(lint.out)) {
    EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 || line.rfind("P: ", 0) == 0) << line;
    EXPECT_EQ(line.find("hardening-"), std::string::npos) << line;
  }
  EXPECT_EQ(lint.status, 0) << describe(lint);
}

// The packages unpacked into a folder stand for an installed system: an
// application builds against the development package with CMake and with
// pkg-config, and the programs run.
TEST_F(DebianPackages, AnApplicationBuildsAgainstTheDevelopmentPackage) {
  const std::string root = folder() + "/root";
  for (const char *package : kPackages) {
    ProgramRun unpack = runProgram(DPKG_DEB_BIN, {"-x", deb(package), root});
    ASSERT_EQ(unpack.status, 0) << describe(unpack);
  }
  RunOptions slow;
  slow.timeoutMs = 240000;
  const std::string cmakeBuild = folder() + "/consumer-cmake";
  ProgramRun configure =
      runProgram(CMAKE_BIN,
                 {"-S", CONSUMER_SOURCE, "-B", cmakeBuild, "-DCMAKE_PREFIX_PATH=" + root + "/usr",
                  "-DCMAKE_CXX_FLAGS=" CONSUMER_FLAGS, "-DVELMORA_COMPONENTS=COMPONENTS;core;viewer"},
                 slow);
  ASSERT_EQ(configure.status, 0) << describe(configure);
  ProgramRun build = runProgram(CMAKE_BIN, {"--build", cmakeBuild}, slow);
  ASSERT_EQ(build.status, 0) << describe(build);
  ProgramRun run = runProgram(cmakeBuild + "/consumer", {"cmake"}, withoutLibraryPath());
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "cmake\n");

  expectBuiltWithPkgConfigAndRunning(root + "/usr/" + libDir + "/pkgconfig", folder() + "/consumer-pc", "pkg-config");

  run = runProgram(root + "/usr/bin/eventcat", {"--version"}, withoutLibraryPath());
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, "eventcat " VELMORA_VERSION "\n");
}

// The core's library and development packages alone, unpacked into a folder
// of their own, stand for a system with nothing else of the framework: an
// application of the core builds against them with CMake (with or without
// components) and with pkg-config, and runs; asking for a library whose
// development package is missing names that package.
TEST_F(DebianPackages, ACoreApplicationBuildsAgainstTheCoreDevelopmentPackageAlone) {
  const std::string root = folder() + "/root";
  for (const char *package : {"libvelmora-core0", "libvelmora-core-dev"}) {
    ProgramRun unpack = runProgram(DPKG_DEB_BIN, {"-x", deb(package), root});
    ASSERT_EQ(unpack.status, 0) << describe(unpack);
  }
  const std::string prefix = root + "/usr";
  const struct {
    const char *components;
    const char *missing;  // the component the failure names, or null when it builds
  } cases[] = {
      {"", nullptr},
      {"COMPONENTS;core", nullptr},
      {"COMPONENTS;core;viewer", "viewer"},
      {"COMPONENTS;shm", "shm"},
  };
  int built = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.components);
    const std::string binary = folder() + "/consumer-" + std::to_string(built++);
    ProgramRun build = buildConsumerAt(prefix, binary, c.components);
    if (c.missing) {
      EXPECT_NE(build.status, 0) << describe(build);
      // CMake folds the message's lines where it likes: read word by word.
      std::string words;
      std::istringstream in(build.err);
      for (std::string word; in >> word;) words += word + " ";
      const std::string missing = c.missing;
      EXPECT_NE(words.find("velmora's component \"" + missing + "\" is not installed (Debian: libvelmora-" + missing +
                           "-dev)"),
                std::string::npos)
          << describe(build);
      continue;
    }
    ASSERT_EQ(build.status, 0) << describe(build);
    ProgramRun run = runProgram(binary + "/consumer", {"core"}, withoutLibraryPath());
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "core\n");
  }

  expectBuiltWithPkgConfigAndRunning(prefix + "/" + libDir + "/pkgconfig", folder() + "/consumer-pc", "pkg-config");
}

// Two builds of the same sources, from different folders, make the same
// packages byte for byte: the sources are copied to a folder of their own,
// configured as this build was, and only what the packages hold is built.
TEST(ReproduciblePackages, AnotherFolderMakesTheSameBytes) {
  // A second sanitizer build would take many minutes to show what the plain
  // build shows; its packages are not for shipping anyway.
  if (SANITIZED) GTEST_SKIP() << "packages of a sanitizer build are not checked for shipping";
  TempDir dir;
  const std::string source = dir.file("elsewhere/sources");
  const std::string build = dir.file("elsewhere/build");
  ASSERT_EQ(runProgram("/bin/mkdir", {"-p", source}).status, 0);
  std::vector<std::string> copy = {"-a"};
  if (DIR *folder = opendir(SOURCE_DIR)) {
    while (dirent *entry = readdir(folder)) {
      std::string name = entry->d_name;
      // Build folders and the demo's results are no sources.
      if (name == "." || name == ".." || name == ".git" || name.rfind("build", 0) == 0 || name == "demo-output")
        continue;
      copy.push_back(std::string(SOURCE_DIR) + "/" + name);
    }
    closedir(folder);
  }
  copy.push_back(source);
  ProgramRun copied = runProgram("/bin/cp", copy);
  ASSERT_EQ(copied.status, 0) << describe(copied);

  RunOptions slow;
  slow.timeoutMs = 1500000;
  std::vector<std::string> options = {"-S",
                                      source,
                                      "-B",
                                      build,
                                      "-DCMAKE_BUILD_TYPE=" BUILD_TYPE,
                                      "-DBUILD_TESTING=OFF",
                                      std::string("-DVELMORA_SANITIZE=") + (SANITIZED ? "ON" : "OFF"),
                                      std::string("-DVELMORA_HARDENING=") + (HARDENING ? "ON" : "OFF"),
                                      "-DCMAKE_CXX_COMPILER=" CXX_BIN};
  // Known here only when this build was configured more than once (the
  // packaging rules come after the tests); otherwise the other build takes
  // the same default from the same environment.
  if (std::string(PACKAGE_CONTACT).empty() == false) options.push_back("-DVELMORA_PACKAGE_CONTACT=" PACKAGE_CONTACT);
  ProgramRun configure = runProgram(CMAKE_BIN, options, slow);
  ASSERT_EQ(configure.status, 0) << describe(configure);
  ProgramRun built = runProgram(CMAKE_BIN, {"--build", build, "-j2"}, slow);
  ASSERT_EQ(built.status, 0) << describe(built);

  // Ours are those the set-up test made from this build.
  ASSERT_TRUE(madeBySetUp(INSTALLED_PACKAGES, "InstallFixture.Make-packages"));
  ProgramRun theirs = makePackages(build, dir.file("theirs"));
  ASSERT_EQ(theirs.status, 0) << describe(theirs);
  std::map<std::string, std::string> first = debsIn(INSTALLED_PACKAGES), second = debsIn(dir.file("theirs"));
  ASSERT_EQ(first.size(), std::size(kPackages));
  ASSERT_EQ(second.size(), std::size(kPackages));
  for (const auto &[package, deb] : first) {
    SCOPED_TRACE(package);
    ASSERT_EQ(second.count(package), 1u);
    // Compared whole; on a difference, the files that differ are named.
    if (readFile(deb) == readFile(second[package])) continue;
    ADD_FAILURE() << "the two builds' packages differ";
    ProgramRun a = runProgram(DPKG_DEB_BIN, {"-x", deb, dir.file("a-" + package)});
    ProgramRun b = runProgram(DPKG_DEB_BIN, {"-x", second[package], dir.file("b-" + package)});
    ProgramRun diff = runProgram("/usr/bin/diff", {"-r", "-q", dir.file("a-" + package), dir.file("b-" + package)});
    ProgramRun infoA = runProgram(DPKG_DEB_BIN, {"-I", deb}), infoB = runProgram(DPKG_DEB_BIN, {"-I", second[package]});
    ADD_FAILURE() << diff.out << "\n" << infoA.out << "\n" << infoB.out;
  }
}

}  // namespace
