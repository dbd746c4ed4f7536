// SPDX-License-Identifier: BSD-3-Clause
// modelroam as a user runs it: under a virtual display, with a configuration
// that draws a couple of small frames and keeps the last one as a PNG file.
// What the program showed is judged from that picture.

#include "BlockedWriter.h"
#include "RunProgram.h"
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <osg/Image>
#include <osgDB/ReadFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kUsage = "[velmora] error: Usage: ./modelroam [model_file]\n";

// Pure blue: neither the gray of the sample nor any orange comes near it.
const std::string kConfig =
    "<velmora>\n"
    "  <window x=\"0\" y=\"0\" width=\"160\" height=\"120\"/>\n"
    "  <background color=\"0 0 1\"/>\n"
    "  <frames limit=\"2\"/>\n"
    "  <screenshot file=\"shot.png\"/>\n"
    "</velmora>\n";

struct Rgb {
  int r, g, b;
};

// Runs modelroam in `dir` with only that directory's configuration in reach.
ProgramRun roam(const TempDir &dir, const std::vector<std::string> &args) {
  RunOptions options;
  options.workingDirectory = dir.path();
  // Under the sanitizer build the leak check stays off for this program:
  // the Inventor reader plugin leaves a few bytes inside Coin, and by the
  // time the check runs the plugin is unloaded, so no suppression can name
  // them. The viewer's own code is leak-checked in-process elsewhere.
  options.env = {"LIBGL_ALWAYS_SOFTWARE=1", "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("xdg"),
                 "ASAN_OPTIONS=detect_leaks=0"};
  options.timeoutMs = 60000;
  return runProgram(MODELROAM_BIN, args, options);
}

class Picture {
public:
  explicit Picture(const std::string &path) : image_(osgDB::readRefImageFile(path)) {}
  bool valid() const { return image_.valid() && image_->s() > 0 && image_->t() > 0; }
  int width() const { return image_->s(); }
  int height() const { return image_->t(); }
  Rgb at(int x, int y) const {
    const unsigned char *p = image_->data(x, y);
    const bool gray = image_->getPixelFormat() == GL_LUMINANCE;
    return gray ? Rgb{p[0], p[0], p[0]} : Rgb{p[0], p[1], p[2]};
  }
  Rgb centre() const { return at(width() / 2, height() / 2); }
  int countUnlike(Rgb c) const {
    int n = 0;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) {
        const Rgb p = at(x, y);
        if (std::abs(p.r - c.r) > 2 || std::abs(p.g - c.g) > 2 || std::abs(p.b - c.b) > 2) ++n;
      }
    return n;
  }

private:
  osg::ref_ptr<osg::Image> image_;
};

// Hue in degrees and saturation from 0 to 1 of an 8-bit colour.
void hueAndSaturation(Rgb c, double &hue, double &saturation) {
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  saturation = hi == 0 ? 0.0 : double(hi - lo) / hi;
  if (hi == lo) {
    hue = 0.0;
    return;
  }
  const double d = hi - lo;
  if (hi == c.r)
    hue = 60.0 * ((c.g - c.b) / d);
  else if (hi == c.g)
    hue = 60.0 * (2.0 + (c.b - c.r) / d);
  else
    hue = 60.0 * (4.0 + (c.r - c.g) / d);
  if (hue < 0) hue += 360.0;
}

// Pixels of the tools' orange (hue 30 degrees), lit or shaded but clearly
// coloured.
int countOrange(const Picture &picture) {
  int n = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      double hue = 0, saturation = 0;
      const Rgb p = picture.at(x, y);
      hueAndSaturation(p, hue, saturation);
      if (saturation > 0.5 && std::max({p.r, p.g, p.b}) > 40 && hue > 20.0 && hue < 40.0) ++n;
    }
  return n;
}

enum class Shows { BackgroundOnly, GrayModel, OrangeModel };

// The sample after recolouring: made by the real tool when it is built.
std::string tintedSample(const TempDir &dir) {
#ifdef GRAYTINT_BIN
  const std::string out = dir.file("house-tinted.iv");
  RunOptions options;
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // Coin's own start-up leaves a few bytes
  const ProgramRun tint = runProgram(GRAYTINT_BIN, {SAMPLE_HOUSE, out}, options);
  EXPECT_EQ(tint.status, 0) << tint.out;
  return out;
#else
  (void)dir;
  return ORANGE_FIXTURE;
#endif
}

TEST(ModelroamPicture, ShowsWhatTheWorldHolds) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "<tinted>" stands for the recoloured sample
    std::string err;                // must appear on standard error; empty: no error line
    Shows shows;
  };
  const std::vector<Case> cases = {
      {"the sample house", {SAMPLE_HOUSE}, "", Shows::GrayModel},
      {"the sample after recolouring", {"<tinted>"}, "", Shows::OrangeModel},
      {"no model: only the light source", {}, "", Shows::BackgroundOnly},
      {"a model that does not exist",
       {"missing.iv"},
       "[velmora] error: cannot read model 'missing.iv': No such file or directory\n",
       Shows::BackgroundOnly},
      {"a directory", {"."}, "[velmora] error: cannot read model '.': it is a directory\n", Shows::BackgroundOnly},
      {"a model that cannot be read",
       {"<broken>"},
       "[velmora] error: cannot read the model file \"",
       Shows::BackgroundOnly},
      {"an option is taken as a file name",
       {"--help"},
       "[velmora] error: cannot read model '--help': No such file or directory\n",
       Shows::BackgroundOnly},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("velmora.xml"), kConfig);
    std::vector<std::string> args = c.args;
    for (std::string &a : args) {
      if (a == "<tinted>") a = tintedSample(dir);
      if (a == "<broken>") {
        a = dir.file("broken.iv");
        writeFile(a, "#Inventor V2.1 ascii\n\nSeparator { Cube { width \n");
      }
    }

    const ProgramRun run = roam(dir, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.timedOut);
    if (c.err.empty())
      EXPECT_EQ(run.err.find("[velmora] error"), std::string::npos) << run.err;
    else
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;

    const Picture picture(dir.file("shot.png"));
    ASSERT_TRUE(picture.valid());
    EXPECT_EQ(picture.width(), 160);
    EXPECT_EQ(picture.height(), 120);
    const Rgb blue{0, 0, 255};
    // The house is homed into the middle of the view.
    const Rgb centre = picture.centre();
    double hue = 0, saturation = 0;
    hueAndSaturation(centre, hue, saturation);
    const std::string centreText =
        std::to_string(centre.r) + "," + std::to_string(centre.g) + "," + std::to_string(centre.b);
    switch (c.shows) {
      case Shows::BackgroundOnly:
        EXPECT_EQ(picture.countUnlike(blue), 0);
        break;
      case Shows::GrayModel:
        EXPECT_GT(centre.r, 20) << centreText;
        EXPECT_LT(saturation, 0.1) << centreText;
        EXPECT_EQ(countOrange(picture), 0);
        break;
      case Shows::OrangeModel:
        // A highlight may push a face towards yellow; the shaded faces keep
        // the pure hue, and there must be a fair patch of them.
        EXPECT_GT(saturation, 0.5) << centreText;
        EXPECT_GT(countOrange(picture), picture.width() * picture.height() / 100);
        break;
    }
  }
}

// A binary model whose value count (2^31 - 1) sends the reading library into
// an endless loop: the read is given up, and the run goes on with the empty
// world as for any file that cannot be read.
TEST(ModelroamPicture, ModelWhoseReadNeverEndsLeavesTheWorldEmpty) {
  TempDir dir;
  writeFile(dir.file("velmora.xml"), kConfig);
  const ProgramRun run = roam(dir, {ENDLESS_FIXTURE});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(std::string("[velmora] error: cannot read the model file \"") + ENDLESS_FIXTURE +
                         "\": the read made no progress\n"),
            std::string::npos)
      << run.err;
  const Picture picture(dir.file("shot.png"));
  ASSERT_TRUE(picture.valid());
  EXPECT_EQ(picture.countUnlike(Rgb{0, 0, 255}), 0);
}

// An Inventor or VRML model that names a pipe (a texture, an included
// file), or whose graph contains itself, is refused before the viewer's
// reader sees it: today's reader blocks for good on the pipe (an open that
// waits uses no processor time, so the guard never ends it) or lets a
// process blocked writing to it go on, and walks the cycle until the stack
// overflows. The run ends with status 1 and a message naming the cause; no
// window opens; a writer blocked on the pipe stays blocked.
TEST(ModelroamPicture, ModelNamingAPipeOrContainingItselfIsRefused) {
  struct Case {
    const char *name;
    const char *model;  // "pipe" is a named pipe beside it
    const char *why;    // @ stands for the test's directory
  };
  const Case cases[] = {
      {"File naming a pipe", "#Inventor V2.1 ascii\nSeparator { File { name \"pipe\" } }\n",
       "'@/pipe', named by the model: not a regular file"},
      {"Texture2 naming a pipe", "#Inventor V2.1 ascii\nSeparator { Texture2 { filename \"pipe\" } Cube {} }\n",
       "'@/pipe', named by the model: not a regular file"},
      {"VRML Inline naming a pipe", "#VRML V2.0 utf8\nInline { url \"pipe\" }\n",
       "'@/pipe', named by the model: not a regular file"},
      {"separator containing itself", "#Inventor V2.1 ascii\nDEF S Separator { Cube {} USE S }\n",
       "the node 'S' (Separator) contains itself"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("velmora.xml"), kConfig);
    const std::string model = dir.file("model.iv"), pipe = dir.file("pipe");
    writeFile(model, c.model);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    BlockedWriter writer(pipe);
    ASSERT_TRUE(writer.waitUntilBlocked());
    std::string why = c.why;
    if (why.find('@') != std::string::npos) why.replace(why.find('@'), 1, dir.path());

    const ProgramRun run = roam(dir, {model});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("[velmora] error: cannot read the model file \"" + model + "\": " + why + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fileExists(dir.file("shot.png")));
    EXPECT_TRUE(writer.blocked()) << "the writer was let go on";
    EXPECT_EQ(writer.release(), "");
  }
}

TEST(ModelroamUsage, MoreThanOneArgumentBuildsNoApplication) {
  const std::vector<std::vector<std::string>> cases = {
      {"a.iv", "b.iv"},
      {SAMPLE_HOUSE, "--fullscreen"},
      {"a.iv", "b.iv", "c.iv"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[1]);
    TempDir dir;
    writeFile(dir.file("velmora.xml"), kConfig);
    const ProgramRun run = roam(dir, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fileExists(dir.file("shot.png")));
  }
}

TEST(ModelroamDisplay, NoDisplayIsReportedAndTheRunEnds) {
  TempDir dir;
  writeFile(dir.file("velmora.xml"), kConfig);
  // Run through env(1): an added DISPLAY= entry would not hide the
  // inherited one.
  RunOptions options;
  options.workingDirectory = dir.path();
  options.env = {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("xdg"), "ASAN_OPTIONS=detect_leaks=0"};
  const ProgramRun run = runProgram("/usr/bin/env", {"-u", "DISPLAY", MODELROAM_BIN, SAMPLE_HOUSE}, options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, 0);
  // Nothing was shown: an unattended run must be able to tell.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("[velmora] error: cannot open a window: no display"), std::string::npos) << run.err;
  EXPECT_FALSE(fileExists(dir.file("shot.png")));
}

TEST(ModelroamConfiguration, BadValueIsReportedWithItsLineAndDefaulted) {
  TempDir dir;
  std::string config = kConfig;
  config.replace(config.find("0 0 1"), 5, "blue");
  writeFile(dir.file("velmora.xml"), config);
  const ProgramRun run = roam(dir, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("[velmora] error: velmora.xml:3: background color \"blue\""), std::string::npos) << run.err;
  // The other settings still hold: a small picture in the default colour.
  const Picture picture(dir.file("shot.png"));
  ASSERT_TRUE(picture.valid());
  EXPECT_EQ(picture.width(), 160);
  EXPECT_EQ(picture.countUnlike(Rgb{51, 51, 102}), 0);
}

TEST(ModelroamConfiguration, WindowAndScreenshotSettings) {
  struct Case {
    std::string name;
    std::string from, to;  // replaced in the test configuration
    std::string err;       // must appear on standard error; empty: no error line
    std::string picture;   // expected file, empty: none
    int width, height;
    int status;
  };
  // The test display is 640 x 480 (see modelroam.cmake).
  const std::vector<Case> cases = {
      {"full screen covers the display", "y=\"0\"", "y=\"0\" fullscreen=\"true\"", "", "shot.png", 640, 480, 0},
      {"screenshot into a missing directory", "shot.png", "no/such/dir/shot.png",
       "[velmora] error: cannot write the screenshot \"no/such/dir/shot.png\"", "", 0, 0, 1},
      // A configuration found in the current directory may have come with
      // the model; it names no file outside, nor this one by an absolute name.
      // The run then cannot end as the file asked: its status says so.
      {"absolute screenshot name from the current directory", "shot.png", "<dir>/shot.png",
       "velmora.xml:5: screenshot file \"<dir>/shot.png\" is not inside the current directory", "", 0, 0, 1},
      {"screenshot that is not a PNG file", "shot.png", "shot.jpg",
       "[velmora] error: no screenshot written: the configuration's screenshot file \"shot.jpg\" was refused", "", 0, 0,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto here = [&dir](std::string text) {
      const std::string::size_type at = text.find("<dir>");
      if (at != std::string::npos) text.replace(at, 5, dir.path());
      return text;
    };
    std::string config = kConfig;
    config.replace(config.find(c.from), c.from.size(), here(c.to));
    writeFile(dir.file("velmora.xml"), config);
    const ProgramRun run = roam(dir, {SAMPLE_HOUSE});
    EXPECT_EQ(run.status, c.status);
    if (c.err.empty())
      EXPECT_EQ(run.err.find("[velmora] error"), std::string::npos) << run.err;
    else
      EXPECT_NE(run.err.find(here(c.err)), std::string::npos) << run.err;
    if (c.picture.empty()) {
      EXPECT_FALSE(fileExists(dir.file("shot.png")));
      continue;
    }
    const Picture picture(dir.file(c.picture));
    ASSERT_TRUE(picture.valid());
    EXPECT_EQ(picture.width(), c.width);
    EXPECT_EQ(picture.height(), c.height);
  }
}

// The picture replaces the previous one only when all of it was written; a
// picture that could not be written whole fails the run, and what was there
// before stays as it was, with nothing else left beside it.
TEST(ModelroamScreenshot, ReplacesThePreviousPictureOnlyWhenWrittenWhole) {
  struct Case {
    std::string name;
    bool linkToDevFull;  // shot.png is a link to /dev/full, where every write fails for want of space
    bool sizeLimit;      // the run's file-size limit is far below the picture's size
    int status;
  };
  const std::vector<Case> cases = {
      {"an earlier picture is replaced", false, false, 0},
      {"a link to a full device", true, false, 1},
      {"a file-size limit below the picture's size", false, true, 1},
  };
  const std::string old = "the previous picture\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string config = kConfig;
    // The whole display: a picture of several kilobytes. The user's own
    // configuration, which may name a link (one in the current directory
    // may not).
    config.replace(config.find("y=\"0\""), 5, "y=\"0\" fullscreen=\"true\"");
    ASSERT_EQ(system(("mkdir -p '" + dir.file("xdg/velmora") + "'").c_str()), 0);
    writeFile(dir.file("xdg/velmora/velmora.xml"), config);
    if (c.linkToDevFull)
      ASSERT_EQ(symlink("/dev/full", dir.file("shot.png").c_str()), 0);
    else
      writeFile(dir.file("shot.png"), old);

    ProgramRun run;
    if (c.sizeLimit) {
      RunOptions options;
      options.workingDirectory = dir.path();
      // 1 block is at most 1 KiB, whichever block size the shell uses; the
      // graphics library's shader cache must not meet the limit first.
      options.env = {"LIBGL_ALWAYS_SOFTWARE=1", "MESA_SHADER_CACHE_DISABLE=true", "HOME=" + dir.path(),
                     "XDG_CONFIG_HOME=" + dir.file("xdg"), "ASAN_OPTIONS=detect_leaks=0"};
      options.timeoutMs = 60000;
      run = runProgram("/bin/sh", {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", MODELROAM_BIN, SAMPLE_HOUSE}, options);
    } else {
      run = roam(dir, {SAMPLE_HOUSE});
    }
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"shot.png", "xdg"}));
    if (c.status == 0) {
      EXPECT_EQ(run.err.find("[velmora] error"), std::string::npos) << run.err;
      const Picture picture(dir.file("shot.png"));
      ASSERT_TRUE(picture.valid());
      EXPECT_EQ(picture.width(), 640);
      continue;
    }
    EXPECT_NE(run.err.find("[velmora] error: cannot write the screenshot \"shot.png\""), std::string::npos) << run.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("shot.png").c_str(), &st), 0);
    if (c.linkToDevFull) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(readFile(dir.file("shot.png")), old);
    }
  }
}

// What reaches the reading end of the named pipe `path` while `run` runs.
std::string readWhile(const std::string &path, const std::function<void()> &run) {
  // Open without waiting for a writer, so that a run that never opens the
  // pipe cannot hold the test up; the run's own open then finds a reader.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "(cannot open the pipe)";
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      poll(&ready, 1, 100);
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (done.load()) break;
    }
  });
  run();
  done = true;
  reader.join();
  close(fd);
  return got;
}

// A configuration found in the current directory may have come with a
// downloaded model: its screenshot is refused when the name leads to a
// device or a pipe (never opened for writing), and the run ends with status
// 1. The per-user configuration may name any place, and its picture goes
// there.
TEST(ModelroamScreenshot, ADeviceOrPipeNamedByAConfigurationFoundHereIsRefused) {
  struct Case {
    const char *name;
    bool device;   // shot.png is a character device like /dev/null; otherwise a named pipe read meanwhile
    bool perUser;  // the configuration is the per-user one, not one in the current directory
  };
  const Case cases[] = {
      {"device, configuration found here", true, false},
      {"named pipe, configuration found here", false, false},
      {"device, per-user configuration", true, true},
      {"named pipe, per-user configuration", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string shot = dir.file("shot.png");
    if (c.device) {
      if (mknod(shot.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        EXPECT_EQ(errno, EPERM);  // making a device takes privilege; the pipes still run
        continue;
      }
    } else {
      ASSERT_EQ(mkfifo(shot.c_str(), 0666), 0);
    }
    if (c.perUser) {
      ASSERT_EQ(system(("mkdir -p '" + dir.file("xdg/velmora") + "'").c_str()), 0);
      writeFile(dir.file("xdg/velmora/velmora.xml"), kConfig);
    } else {
      writeFile(dir.file("velmora.xml"), kConfig);
    }
    struct stat before;
    ASSERT_EQ(lstat(shot.c_str(), &before), 0);

    ProgramRun run;
    const auto roamHere = [&] { run = roam(dir, {SAMPLE_HOUSE}); };
    std::string piped;
    if (c.device)
      roamHere();
    else
      piped = readWhile(shot, roamHere);

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    struct stat after;
    ASSERT_EQ(lstat(shot.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    if (c.perUser) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err.find("[velmora] error"), std::string::npos) << run.err;
      if (!c.device) {
        EXPECT_EQ(piped.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      }
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("[velmora] error: cannot write the screenshot \"shot.png\""), std::string::npos) << run.err;
    EXPECT_EQ(piped, "");
  }
}

#ifdef GEOSHIFT_BIN
// The largest difference between two colours, channel by channel.
int colourDistance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

// A model mirrored left to right by geoshift looks like the mirror image of
// the original: the view is homed on the model's bounds, which the mirror
// keeps symmetric, and the lights ride with the camera or shine along its
// axis. Before, the mirrored solids showed their insides (every front face
// culled, the faces left lit from behind: a dark house).
TEST(ModelroamPicture, AModelMirroredByGeoshiftIsTheMirrorImageOfTheOriginal) {
  struct Case {
    const char *name;
    std::string model;
  };
  const Case cases[] = {
      {"the house: solid, its lists edited", SAMPLE_HOUSE},
      {"the table: shared parts and cubes, corrected", SAMPLE_TABLE},
      {"boxes: a shared part winding clockwise, its normals made", CLOCKWISE_FIXTURE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string config = kConfig;
    config.replace(config.find("width=\"160\" height=\"120\""), 24, "width=\"320\" height=\"240\"");
    writeFile(dir.file("velmora.xml"), config);
    ProgramRun run = roam(dir, {c.model});
    ASSERT_EQ(run.status, 0) << run.err;
    const Picture original(dir.file("shot.png"));

    RunOptions options;
    options.workingDirectory = dir.path();
    run = runProgram(GEOSHIFT_BIN, {"-s", "-1", "1", "1", c.model, "-o", "mirrored.iv"}, options);
    ASSERT_EQ(run.status, 0) << run.out;
    run = roam(dir, {"mirrored.iv"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Picture mirrored(dir.file("shot.png"));

    ASSERT_TRUE(original.valid());
    ASSERT_TRUE(mirrored.valid());
    ASSERT_EQ(mirrored.width(), original.width());
    ASSERT_EQ(mirrored.height(), original.height());
    EXPECT_GT(original.countUnlike(Rgb{0, 0, 255}), 1000);
    int differing = 0;
    for (int y = 0; y < original.height(); ++y)
      for (int x = 0; x < original.width(); ++x)
        if (colourDistance(mirrored.at(x, y), original.at(original.width() - 1 - x, y)) > 8) ++differing;
    // Edges may fall on the other side of a pixel's centre.
    EXPECT_LE(differing, original.width() * original.height() / 500);
  }
}
#endif

TEST(ModelroamConfiguration, PerUserFileIsUsedWhenTheCurrentDirectoryHasNone) {
  TempDir dir;
  ASSERT_EQ(system(("mkdir -p '" + dir.file("xdg/velmora") + "'").c_str()), 0);
  writeFile(dir.file("xdg/velmora/velmora.xml"), kConfig);
  const ProgramRun run = roam(dir, {});
  EXPECT_EQ(run.status, 0) << run.err;
  const Picture picture(dir.file("shot.png"));
  ASSERT_TRUE(picture.valid());
  EXPECT_EQ(picture.countUnlike(Rgb{0, 0, 255}), 0);
}

}  // namespace
