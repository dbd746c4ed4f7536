// SPDX-License-Identifier: BSD-3-Clause
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string buildDir = BUILD_DIR;
const std::string libDir = INSTALL_LIBDIR;  // lib, or lib/<multiarch> for a /usr prefix

std::string describe(const ProgramRun &run) {
  return "status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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

// The build tree installed at a prefix of its own, one the build was not
// configured for, so everything found there is found relative to the prefix.
// Installed afresh for every case: each runs in a process of its own.
class InstalledTree : public ::testing::Test {
protected:
  void SetUp() override {
    // Installed as the component that holds everything, so the build's own
    // install manifest keeps listing the user's real install.
    ProgramRun install =
        runProgram(CMAKE_BIN, {"--install", buildDir, "--prefix", prefix(), "--component", INSTALL_COMPONENT});
    ASSERT_EQ(install.status, 0) << describe(install);
  }
  std::string prefix() const { return dir_.file("prefix"); }
  std::string path(const std::string &relative) const { return prefix() + "/" + relative; }

  // Configures and builds the application in tests/fixtures/install/consumer
  // against the installed package, asking for the given components.
  ProgramRun buildConsumer(const std::string &components) const {
    const std::string binary = dir_.file("consumer-build");
    RunOptions slow;
    slow.timeoutMs = 240000;  // a compiler on a busy machine
    ProgramRun configure =
        runProgram(CMAKE_BIN, {"-S", CONSUMER_SOURCE, "-B", binary, "-DCMAKE_PREFIX_PATH=" + prefix(),
                               "-DCMAKE_CXX_FLAGS=" CONSUMER_FLAGS, "-DVELMORA_COMPONENTS=" + components},
                   slow);
    if (configure.status != 0) return configure;
    return runProgram(CMAKE_BIN, {"--build", binary}, slow);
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
      "LIB/cmake/velmora/velmoraTargets.cmake",
  };
  for (std::string relative : expected) {
    if (relative.rfind("LIB/", 0) == 0) relative.replace(0, 3, libDir);
    EXPECT_TRUE(fileExists(path(relative))) << relative;
  }
}

TEST_F(InstalledTree, ProgramsRunFromThePrefix) {
  struct Case {
    const char *program;
    std::vector<std::string> args;
    int status;
    const char *firstLine;
  };
  const Case cases[] = {
      {"geoshift", {"-h"}, 255, "geoshift reads an inventor file,applies transformations and saves the result."},
      {"graytint", {}, 1, "HSV = 0.083333,1.000000,1.000000"},
      // Loads the framework's core library.
      {"linkrelay", {}, 255, "Usage: ./linkrelay [import|export] [hostname] [eventtype][yes|no] [Other Options]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    ProgramRun run = runProgram(path("bin/") + c.program, c.args, withoutLibraryPath());
    EXPECT_EQ(run.status, c.status) << describe(run);
    std::vector<std::string> lines = linesOf(run.out);
    ASSERT_FALSE(lines.empty()) << describe(run);
    EXPECT_EQ(lines[0], c.firstLine);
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
    for (const std::string &library : loaded) EXPECT_EQ(library.rfind(path("bin/../" + libDir + "/"), 0), 0u) << library;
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

// The whole tree as one Debian package, made by cpack into a folder of its
// own and read back with dpkg-deb; it is never installed.
TEST(DebianPackage, HoldsTheProgramsAndDependsOnTheLibrariesTheyLoad) {
  TempDir dir;
  RunOptions slow;
  slow.timeoutMs = 240000;
  ProgramRun pack =
      runProgram(CPACK_BIN, {"-G", "DEB", "--config", buildDir + "/CPackConfig.cmake", "-B", dir.path()}, slow);
  ASSERT_EQ(pack.status, 0) << describe(pack);

  std::string deb;
  if (DIR *folder = opendir(dir.path().c_str())) {
    while (dirent *entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) deb = dir.file(name);
    }
    closedir(folder);
  }
  ASSERT_FALSE(deb.empty()) << describe(pack);

  ProgramRun info = runProgram(DPKG_DEB_BIN, {"-I", deb});
  ASSERT_EQ(info.status, 0) << describe(info);
  std::string depends;
  for (const std::string &line : linesOf(info.out))
    if (line.rfind(" Depends: ", 0) == 0) depends = line.substr(10);
  EXPECT_NE(info.out.find(" Package: velmora-tools\n"), std::string::npos) << info.out;
  // Read off the programs and libraries: the Inventor, scene-graph, Qt and
  // MQTT client libraries are there, the package's own are not.
  for (const char *dependency : {"libc6", "libcoin", "libopenscenegraph", "libqt6core6", "libmosquitto"})
    EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " in: " << depends;
  EXPECT_EQ(depends.find("velmora"), std::string::npos) << depends;
  // The package declares its libraries, and installing and removing it
  // updates the linker's cache.
  for (const char *control : {" shlibs", " postinst", " postrm"})
    EXPECT_NE(info.out.find(control), std::string::npos) << control << " in:\n" << info.out;

  ProgramRun contents = runProgram(DPKG_DEB_BIN, {"-c", deb});
  ASSERT_EQ(contents.status, 0) << describe(contents);
  const std::string lib = "./usr/" + libDir;
  const std::vector<std::string> files = {
      "./usr/bin/geoshift",  "./usr/bin/graytint",  "./usr/bin/linkrelay",          "./usr/bin/segwriter",
      "./usr/bin/segreader", "./usr/bin/modelroam", "./usr/bin/eventcat", lib + "/libvelmora_core.so.0", "./usr/include/velmora/Tracer.h",
      lib + "/cmake/velmora/velmoraConfig.cmake"};
  for (const std::string &file : files) {
    // The name is the last word of a line, or comes before " -> " for a link.
    bool listed = false;
    for (const std::string &line : linesOf(contents.out)) {
      const std::string entry = " " + file;
      listed = listed || line.find(entry + " -> ") != std::string::npos ||
               (line.size() >= entry.size() && line.compare(line.size() - entry.size(), entry.size(), entry) == 0);
    }
    EXPECT_TRUE(listed) << file << " in:\n" << contents.out;
  }
}

}  // namespace
