// SPDX-License-Identifier: BSD-3-Clause
// The viewer part of the framework without a display: how the configuration
// file is found and read, how the run loop treats a frame limit, and that an
// application built where no window can open still offers its world and
// returns from run() at once.

#include "TestFiles.h"
#include <velmora/VOsgApp.h>
#include <velmora/VOsgConfig.h>
#include <velmora/VelmoraApp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The framework's names these tests use.
using velmora::VelmoraApp;
using velmora::VOsgApp;
using velmora::VOsgConfig;
namespace VOSG = velmora::VOSG;

namespace {

// One row of the reader test: the file's text and what must come out of it. The window's x and y
// have no expected field, so the row that sets them shows only that they are accepted without a
// problem.
struct ReadCase {
  std::string name;
  std::string xml;
  // Expected settings after reading.
  int width, height;
  bool fullScreen;
  // Only the first colour component is compared, so a row that must show a colour being taken
  // needs a red that differs from the default.
  float red;
  // 0 stands for no limit, and it is also what a refused limit leaves behind.
  unsigned frameLimit;
  std::string screenshot;
  // "line: words" every problem must start with; empty when the file is fine.
  std::vector<std::string> problems;
};

// Each row is written to disk and read back through VOsgConfig::read, which returns the settings
// together with a list of problems instead of failing as a whole. A refused value costs only its
// own setting, as in the row where width "wide" is dropped but height 90 and limit 5 are kept.
// Text that is not well-formed, or that has another root element, loses everything: the limit of 5
// in those rows comes back as 0.
TEST(VOsgConfigRead, SettingsAndProblemsByLine) {
  // Rows name the default size and background through this object, so a change of those defaults
  // needs no edit here. Full screen, frame limit and screenshot defaults are written out as false,
  // 0 and "".
  const VOsgConfig d;  // the defaults
  const std::vector<ReadCase> cases = {
      {"every setting",
       "<velmora>\n"
       "  <window x=\"10\" y=\"-20\" width=\"160\" height=\"120\" fullscreen=\"true\"/>\n"
       "  <background color=\"1 0.5 0\"/>\n"
       "  <frames limit=\"3\"/>\n"
       "  <screenshot file=\"out/view.PNG\"/>\n"
       "</velmora>\n",
       160,
       120,
       true,
       1.0f,
       3,
       "out/view.PNG",
       {}},
      {"empty root keeps defaults", "<velmora/>", d.width, d.height, false, d.background[0], 0, "", {}},
      {"sections of other services are left alone",
       "<velmora>\n  <sound volume=\"11\"><device name=\"x\"/></sound>\n  <frames limit=\"2\"/>\n</velmora>\n",
       d.width,
       d.height,
       false,
       d.background[0],
       2,
       "",
       {}},
      {"a bad value keeps its own default only",
       "<velmora>\n  <frames limit=\"5\"/>\n  <window width=\"wide\" height=\"90\"/>\n</velmora>\n",
       d.width,
       90,
       false,
       d.background[0],
       5,
       "",
       {"3: window width \"wide\""}},
      {"sizes outside the screen's range",
       "<velmora>\n  <window width=\"0\"\n          height=\"99999\"/>\n</velmora>\n",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"3: window width \"0\"", "3: window height \"99999\""}},
      {"fullscreen that is no yes or no",
       "<velmora><window fullscreen=\"maybe\"/></velmora>",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"1: window fullscreen \"maybe\""}},
      {"colour with two parts or out of range",
       "<velmora>\n<background color=\"1 0.5\"/>\n<background color=\"1.5 0 0\"/>\n</velmora>",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"2: background color \"1 0.5\"", "3: background color \"1.5 0 0\""}},
      {"negative frame limit",
       "<velmora>\n\n<frames limit=\"-1\"/></velmora>",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"3: frames limit \"-1\""}},
      {"screenshot that is not a PNG",
       "<velmora><screenshot file=\"view.jpg\"/></velmora>",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"1: screenshot file \"view.jpg\""}},
      {"misspelt attribute",
       "<velmora>\n<window widht=\"100\"/>\n</velmora>",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"2: window has no attribute \"widht\""}},
      {"not well-formed: every setting falls back",
       "<velmora>\n  <frames limit=\"5\"/>\n  <window width=\"100\">\n</velmora>\n",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"4: not well-formed XML"}},
      {"another root element",
       "\n<config><frames limit=\"5\"/></config>",
       d.width,
       d.height,
       false,
       d.background[0],
       0,
       "",
       {"2: the root element is <config>"}},
      {"empty file", "", d.width, d.height, false, d.background[0], 0, "", {"1: not well-formed XML"}},
  };

  TempDir dir;
  const std::string path = dir.file("settings.xml");
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The same path serves every row, so each write has to replace the previous row's text
    // completely.
    writeFile(path, c.xml);
    const VOsgConfig::Reading r = VOsgConfig::read(path);
    EXPECT_EQ(r.config.width, c.width);
    EXPECT_EQ(r.config.height, c.height);
    EXPECT_EQ(r.config.fullScreen, c.fullScreen);
    EXPECT_FLOAT_EQ(r.config.background[0], c.red);
    EXPECT_EQ(r.config.frameLimit, c.frameLimit);
    EXPECT_EQ(r.config.screenshot, c.screenshot);
    // This is fatal because the loop below indexes both lists by the same i. A wrong count ends
    // the whole test, so later rows are not tried.
    ASSERT_EQ(r.problems.size(), c.problems.size());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. A row's "3: window width \"wide\"" becomes the path, a colon and those words, and
    // whatever explanation follows in the message is left open. Problems must also come in file
    // order.
    for (size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_EQ(r.problems[i].rfind(path + ":" + c.problems[i], 0), 0u) << r.problems[i];
  }
}

// Runs a test body inside a directory of its own with the per-user
// configuration places pointed into it, and puts everything back afterwards.
class ConfigPlaces : public ::testing::Test {
protected:
  // The old directory is recorded before the change, since TearDown has no other way back. A fatal
  // failure here makes GoogleTest skip the test body but still call TearDown.
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    oldCwd_ = here;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    saveEnv("XDG_CONFIG_HOME", oldXdg_);
    saveEnv("HOME", oldHome_);
  }
  // Leaving the directory happens here, before the member dir_ is destroyed, so the process is no
  // longer standing in it at that point.
  void TearDown() override {
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    restoreEnv("XDG_CONFIG_HOME", oldXdg_);
    restoreEnv("HOME", oldHome_);
  }
  // The flag keeps "unset" apart from "set to nothing", which the text alone could not. The value
  // is copied because a later setenv may invalidate the pointer getenv returned.
  static void saveEnv(const char *name, std::pair<bool, std::string> &slot) {
    const char *v = std::getenv(name);
    slot = {v != nullptr, v ? v : ""};
  }
  static void restoreEnv(const char *name, const std::pair<bool, std::string> &slot) {
    if (slot.first)
      setenv(name, slot.second.c_str(), 1);
    else
      unsetenv(name);
  }
  // Creates the parent directories first, so "xdg/velmora/v.xml" works in an empty test directory.
  // The content is a bare root element, because the search looks only at where files are. A failed
  // assertion returns from this helper only; the calling test goes on.
  void put(const std::string &relative) {
    const std::string full = dir_.file(relative);
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + full + "')\"").c_str()), 0);
    writeFile(full, "<velmora/>");
  }

  TempDir dir_;
  std::string oldCwd_;
  std::pair<bool, std::string> oldXdg_, oldHome_;
};

// Files are laid out in several places at once, and dropping the winner from one row to the next
// shows which place comes second. The row without XDG_CONFIG_HOME still has a file under xdg,
// proving that the directory is not searched unless the variable names it.
TEST_F(ConfigPlaces, CurrentDirectoryFirstThenThePerUserPlace) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the test directory
    bool xdgSet;                     // XDG_CONFIG_HOME=<dir>/xdg, HOME=<dir>/home
    std::string expected;            // relative to the test directory, empty: none
  };
  const std::vector<Case> cases = {
      {"none anywhere", {}, true, ""},
      {"current directory wins", {"v.xml", "xdg/velmora/v.xml", "home/.config/velmora/v.xml"}, true, "v.xml"},
      {"XDG_CONFIG_HOME next", {"xdg/velmora/v.xml", "home/.config/velmora/v.xml"}, true, "xdg/velmora/v.xml"},
      {"~/.config when XDG_CONFIG_HOME is unset",
       {"xdg/velmora/v.xml", "home/.config/velmora/v.xml"},
       false,
       "home/.config/velmora/v.xml"},
      {"a file of another name is not taken", {"xdg/velmora/other.xml"}, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the directory but keeps it, as it is the process's current one. The pattern skips
    // names starting with a dot, yet home/.config still goes because home itself is removed.
    ASSERT_EQ(system(("rm -rf \"" + dir_.path() + "\"/*").c_str()), 0);
    for (const std::string &f : c.files) put(f);
    if (c.xdgSet)
      setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    // HOME is set in every row, so the XDG_CONFIG_HOME row wins over a ~/.config file that could
    // really have been found.
    setenv("HOME", dir_.file("home").c_str(), 1);
    const std::string found = VOsgConfig::locate("v.xml");
    // A hit in the current directory comes back as the bare name, while a per-user hit comes back
    // as a full path. The two forms need separate comparisons.
    if (c.expected.empty())
      EXPECT_EQ(found, "");
    else if (c.expected == "v.xml")
      EXPECT_EQ(found, "v.xml");
    else
      EXPECT_EQ(found, dir_.file(c.expected));
  }
}

TEST_F(ConfigPlaces, LoadIsSilentWithoutAFileAndTracesProblemsWithTheirLine) {
  // Points at a directory that is not created in this test, so no per-user file turns up there.
  setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
  // GoogleTest allows one stderr capture at a time, so each must be collected before the next
  // begins.
  testing::internal::CaptureStderr();
  const VOsgConfig absent = VOsgConfig::load("velmora.xml");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(absent.width, VOsgConfig().width);

  // The relative name lands in the test directory because SetUp moved there. The trace below
  // therefore starts with the bare "velmora.xml" and not with a full path.
  writeFile("velmora.xml", "<velmora>\n  <frames limit=\"many\"/>\n</velmora>\n");
  testing::internal::CaptureStderr();
  const VOsgConfig bad = VOsgConfig::load("velmora.xml");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[velmora] error: velmora.xml:2: frames limit \"many\""), std::string::npos) << err;
  EXPECT_EQ(bad.frameLimit, 0u);
}

// A configuration in the current directory may have come with a downloaded
// model: its screenshot must stay inside that directory. The per-user file is
// the user's own and names any place.
TEST_F(ConfigPlaces, ScreenshotOfAFileInTheCurrentDirectoryStaysInside) {
  struct Case {
    std::string name;
    std::string screenshot;  // "<dir>" stands for the test directory's absolute path
    bool perUser;            // the file is the per-user one, not the current directory's
    bool taken;
  };
  // The rows separate what a name looks like from where it leads. "..view.png" is an ordinary file
  // name, so checking for two leading dots would be too strict, while "shots/../../view.png"
  // starts harmlessly and still ends one level above. An absolute name is refused even if it
  // points into the directory.
  const std::vector<Case> cases = {
      {"plain name", "view.png", false, true},
      {"in a subdirectory", "shots/view.png", false, true},
      {"a name that only starts with dots", "..view.png", false, true},
      {"absolute, even when it leads here", "<dir>/view.png", false, false},
      {"absolute elsewhere", "/tmp/view.png", false, false},
      {"up one level", "../view.png", false, false},
      {"up and back in", "shots/../../view.png", false, false},
      {"through a linked directory", "linked/view.png", false, false},
      {"a linked picture", "linked.png", false, false},
      {"per-user file: absolute", "<dir>/view.png", true, true},
      {"per-user file: up one level", "../view.png", true, true},
  };
  setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
  ASSERT_EQ(mkdir(dir_.file("shots").c_str(), 0755), 0);
  // mkdir makes one level at a time, so xdg has to exist before xdg/velmora.
  ASSERT_EQ(mkdir(dir_.file("xdg").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.file("xdg/velmora").c_str(), 0755), 0);
  // symlink does not check its target. Nothing here creates /tmp/elsewhere.png, so refusing the
  // linked picture must not depend on the target being there.
  ASSERT_EQ(symlink("/tmp", dir_.file("linked").c_str()), 0);
  ASSERT_EQ(symlink("/tmp/elsewhere.png", dir_.file("linked.png").c_str()), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string screenshot = c.screenshot;
    // The 5 is the length of "<dir>". The real path is known only at run time, so the table
    // carries this mark instead.
    if (screenshot.rfind("<dir>", 0) == 0) screenshot.replace(0, 5, dir_.path());
    const std::string file = c.perUser ? dir_.file("xdg/velmora/velmora.xml") : dir_.file("velmora.xml");
    // A file in the current directory would win over the per-user one, so none may be present when
    // a per-user row loads. Usually there is nothing to remove, and the result is ignored.
    unlink(dir_.file("velmora.xml").c_str());
    writeFile(file, "<velmora>\n  <screenshot file=\"" + screenshot + "\"/>\n</velmora>\n");
    testing::internal::CaptureStderr();
    const VOsgConfig config = VOsgConfig::load("velmora.xml");
    const std::string err = testing::internal::GetCapturedStderr();
    unlink(file.c_str());
    if (c.taken) {
      EXPECT_EQ(config.screenshot, screenshot);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(config.screenshot, "");
      EXPECT_EQ(err, "[velmora] error: velmora.xml:2: screenshot file \"" + screenshot +
                         "\" is not inside the current directory, which a configuration found there must "
                         "keep to (no absolute name, no \"..\", no symbolic link); no screenshot\n");
    }
  }
}

// Counts the passes the loop asks for and says when it is done.
class CountingApp : public VelmoraApp {
public:
  // The three values script the run: whether it starts, after how many passes it reports being
  // done, and whether its end succeeds. VelmoraApp::run() drives the overrides below, and the test
  // reads back what they recorded.
  CountingApp(bool starts, unsigned doneAfter, bool endSucceeds)
      : VelmoraApp(0, nullptr), starts_(starts), doneAfter_(doneAfter), endSucceeds_(endSucceeds) {}
  std::vector<bool> passes;  // the `last` flag of each pass
  // An int rather than a bool, so that "endRun was never called" stays distinct from "ended
  // without reaching the limit".
  int ended = -1;            // -1 not ended, else reachedFrameLimit

protected:
  bool startRun() override { return starts_; }
  // Done is worked out from the passes recorded so far, so runPass must record each one or a run
  // without a limit would not end.
  bool isDone() const override { return passes.size() >= doneAfter_; }
  void runPass(bool last) override { passes.push_back(last); }
  bool endRun(bool reachedFrameLimit) override {
    ended = reachedFrameLimit;
    return endSucceeds_;
  }

private:
  bool starts_;
  unsigned doneAfter_;
  bool endSucceeds_;
};

TEST(VelmoraAppRun, FrameLimitEndsTheLoopAndMarksTheLastPass) {
  struct Case {
    std::string name;
    bool starts;
    unsigned doneAfter, limit;
    bool endSucceeds;  // false: what the end must produce (a screenshot) could not be made
    int status;
    std::vector<bool> passes;
    int ended;
  };
  // With a limit of 3 the flags are false, false, true: the loop knows before a pass that it is
  // the last. When the application is done first, after 2 passes of 5, no pass carries the flag
  // and endRun gets false. A run that does not start skips both passes and endRun, and gives
  // status 1, as does an end that fails.
  const std::vector<Case> cases = {
      {"limit reached first", true, 10, 3, true, 0, {false, false, true}, 1},
      {"limit of one", true, 10, 1, true, 0, {true}, 1},
      {"closed before the limit", true, 2, 5, true, 0, {false, false}, 0},
      {"no limit runs until done", true, 4, 0, true, 0, {false, false, false, false}, 0},
      {"nothing to run", false, 10, 3, true, 1, {}, -1},
      {"end that fails", true, 10, 2, false, 1, {false, true}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CountingApp app(c.starts, c.doneAfter, c.endSucceeds);
    app.setFrameLimit(c.limit);
    EXPECT_EQ(app.run(), c.status);
    EXPECT_EQ(app.passes, c.passes);
    EXPECT_EQ(app.ended, c.ended);
    EXPECT_EQ(app.framesRun(), c.passes.size());
  }
}

TEST(VOsgAppWithoutDisplay, WorldIsLiveAndRunReturnsAtOnce) {
  // Has to come before the application is constructed below, which is where a window would be
  // opened.
  unsetenv("DISPLAY");
  // argv elements are pointers to writable characters, so the name is an array and not a string
  // literal.
  char name[] = "viewer_test";
  char *argv[] = {name, nullptr};
  // The world pointer is global and follows the application's lifetime: null before it, set inside
  // the block, and null again after the block closes.
  EXPECT_EQ(VOSG::m_world, nullptr);
  testing::internal::CaptureStderr();
  {
    VOsgApp app(1, argv, "no-such-configuration.xml", true);
    ASSERT_NE(VOSG::m_world, nullptr);
    // OSG nodes are reference counted and a parent holds its children, so the new group needs no
    // delete here.
    EXPECT_TRUE(VOSG::m_world->addChild(new osg::Group));
    EXPECT_EQ(VOSG::m_world->getNumChildren(), 1u);
    EXPECT_FALSE(app.hasWindow());
    // The same status as a run that does not start in the loop test above, with no frame counted.
    EXPECT_EQ(app.run(), 1);
    EXPECT_EQ(app.framesRun(), 0u);
  }
  // Collected after the block, so anything written while the application is destroyed is part of
  // the text too.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[velmora] error: cannot open a window: no display"), std::string::npos) << err;
  EXPECT_EQ(VOSG::m_world, nullptr);
}

}  // namespace
