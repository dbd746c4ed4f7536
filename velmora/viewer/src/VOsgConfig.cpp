// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/VOsgConfig.h>

#include <velmora/Tracer.h>

#include <QFile>
#include <QXmlStreamReader>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

namespace velmora {

namespace {

// Uses stat, which follows links, so a link to a regular file counts as one. A directory, a device
// or a name that cannot be examined gives false.
bool isRegularFile(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Collects the problems of one file, each tagged with the file and the line of
// the element it was found on.
class ProblemList {
public:
  // Keeps references rather than copies, so the path and the vector must outlive this object.
  // read() meets this by passing its own parameter and the problem list of the result it is
  // building.
  ProblemList(const std::string &path, std::vector<std::string> &out) : path_(path), out_(out) {}
  void add(qint64 line, const std::string &what) { out_.push_back(path_ + ":" + std::to_string(line) + ": " + what); }

private:
  const std::string &path_;
  std::vector<std::string> &out_;
};

std::string quoted(const QStringView &text) { return "\"" + text.toString().toStdString() + "\""; }

// Like the other parse helpers here, it writes to `value` only on success, so a bad setting leaves
// what was there before. Callers rely on this when they report the value still in use. Trailing
// text ("40px") and numbers too large for an int fail as well as those outside low..high, both
// ends of which are allowed.
bool parseInt(QStringView text, int low, int high, int &value) {
  bool ok = false;
  const int parsed = text.trimmed().toInt(&ok);
  if (!ok || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// Case and surrounding blanks do not matter, so " Yes " is true; any other word, the empty one
// included, is refused.
bool parseBool(QStringView text, bool &value) {
  const QString word = text.trimmed().toString().toLower();
  if (word == "true" || word == "yes" || word == "1") {
    value = true;
    return true;
  }
  if (word == "false" || word == "no" || word == "0") {
    value = false;
    return true;
  }
  return false;
}

bool parseColor(QStringView text, float (&rgb)[3]) {
  // simplified() turns tabs, line breaks and runs of blanks into single spaces, so "0.2  0.2\n0.4"
  // still splits into three parts.
  const QStringList parts = text.toString().simplified().split(' ', Qt::SkipEmptyParts);
  if (parts.size() != 3) return false;
  // Parsed into a local array first, so that a bad third number cannot leave the colour half
  // changed.
  float parsed[3];
  for (int i = 0; i < 3; ++i) {
    bool ok = false;
    parsed[i] = parts[i].toFloat(&ok);
    // The range test is written as a negated "inside" so that NaN, for which both comparisons are
    // false, is refused too.
    if (!ok || !(parsed[i] >= 0.0f && parsed[i] <= 1.0f)) return false;
  }
  for (int i = 0; i < 3; ++i) rgb[i] = parsed[i];
  return true;
}

// Zero passes, since it stands for no limit. Text that is no unsigned number, or too large for
// one, fails and leaves `value` alone.
bool parseCount(QStringView text, unsigned &value) {
  bool ok = false;
  const uint parsed = text.trimmed().toUInt(&ok);
  if (!ok) return false;
  value = parsed;
  return true;
}

bool parsePngName(QStringView text, std::string &value) {
  const QString name = text.trimmed().toString();
  // The length test refuses a bare ".png", which has 4 characters; "a.png" with 5 is the shortest
  // name that passes. "VIEW.PNG" passes as well.
  if (name.size() <= 4 || !name.endsWith(".png", Qt::CaseInsensitive)) return false;
  value = name.toStdString();
  return true;
}

// Whether `name` stays inside the current directory: relative, without a
// ".." step, and without a symbolic link among the parts that exist (a link
// shipped beside the file could lead anywhere the user may write).
bool staysInCurrentDirectory(const std::string &name) {
  if (name.empty() || name[0] == '/') return false;
  std::string::size_type start = 0;
  // Walks the name one part at a time. For "shots/view.png", the first round checks the part
  // "shots", the second checks "view.png" by way of the whole path "shots/view.png", and then
  // start is 15, past the size of 14, which ends the loop.
  while (start <= name.size()) {
    std::string::size_type end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    // Compares the whole part, so a name such as "..view.png" is not mistaken for a step upwards.
    if (name.compare(start, end - start, "..") == 0) return false;
    struct stat info;
    // lstat looks at the link itself, where stat would look at its target. A part that does not
    // exist yet makes lstat fail and is accepted, which lets a new file be named. Empty parts, as
    // in "a//b.png", are skipped.
    if (end > start && lstat(name.substr(0, end).c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return false;
    start = end + 1;
  }
  return true;
}

// Bounds both positions and sizes of the window. The messages in readWindow spell the number out,
// so they must change together with it.
constexpr int kMaxExtent = 16384;

void readWindow(const QXmlStreamAttributes &attributes, qint64 line, VOsgConfig &config, ProblemList &problems) {
  for (const QXmlStreamAttribute &attribute : attributes) {
    const QStringView name = attribute.name();
    const QStringView value = attribute.value();
    const std::string what = "window " + name.toString().toStdString() + " " + quoted(value);
    if (name == u"x" || name == u"y") {
      // A reference to the field itself, so that after a failed parse the message shows the value
      // that really stays in force.
      int &target = name == u"x" ? config.x : config.y;
      if (!parseInt(value, -kMaxExtent, kMaxExtent, target))
        problems.add(line, what + " is not a whole number from -16384 to 16384; using " + std::to_string(target));
    } else if (name == u"width" || name == u"height") {
      int &target = name == u"width" ? config.width : config.height;
      if (!parseInt(value, 1, kMaxExtent, target))
        problems.add(line, what + " is not a whole number from 1 to 16384; using " + std::to_string(target));
    } else if (name == u"fullscreen") {
      if (!parseBool(value, config.fullScreen))
        problems.add(line, what + " is not true or false; using " + (config.fullScreen ? "true" : "false"));
    } else {
      problems.add(line, "window has no attribute " + quoted(name) + " (known: x, y, width, height, fullscreen)");
    }
  }
}

void readBackground(const QXmlStreamAttributes &attributes, qint64 line, VOsgConfig &config, ProblemList &problems) {
  for (const QXmlStreamAttribute &attribute : attributes) {
    if (attribute.name() == u"color") {
      if (!parseColor(attribute.value(), config.background))
        problems.add(line, "background color " + quoted(attribute.value()) +
                               " is not three numbers from 0 to 1 (red green blue); using the default");
    } else {
      problems.add(line, "background has no attribute " + quoted(attribute.name()) + " (known: color)");
    }
  }
}

void readFrames(const QXmlStreamAttributes &attributes, qint64 line, VOsgConfig &config, ProblemList &problems) {
  for (const QXmlStreamAttribute &attribute : attributes) {
    if (attribute.name() == u"limit") {
      if (!parseCount(attribute.value(), config.frameLimit))
        problems.add(line, "frames limit " + quoted(attribute.value()) + " is not a whole number of 0 or more; using " +
                               std::to_string(config.frameLimit));
    } else {
      problems.add(line, "frames has no attribute " + quoted(attribute.name()) + " (known: limit)");
    }
  }
}

void readScreenshot(const QXmlStreamAttributes &attributes, qint64 line, bool inCurrentDirectory, VOsgConfig &config,
                    ProblemList &problems) {
  for (const QXmlStreamAttribute &attribute : attributes) {
    if (attribute.name() == u"file") {
      std::string name;
      // Each file attribute starts afresh and counts as refused until every check has passed. With
      // two screenshot elements, "a.png" and then "b.jpg", the later one decides: no screenshot
      // remains and "b.jpg" is kept as refused, which makes VOsgApp::endRun() report failure.
      config.screenshot.clear();
      config.refusedScreenshot = attribute.value().toString().toStdString();
      if (!parsePngName(attribute.value(), name)) {
        problems.add(line,
                     "screenshot file " + quoted(attribute.value()) + " is not the name of a .png file; no screenshot");
      } else if (inCurrentDirectory && !staysInCurrentDirectory(name)) {
        problems.add(line, "screenshot file " + quoted(attribute.value()) +
                               " is not inside the current directory, which a configuration found "
                               "there must keep to (no absolute name, no \"..\", no symbolic link); "
                               "no screenshot");
      } else {
        config.screenshot = name;
        config.screenshotConfined = inCurrentDirectory;
        config.refusedScreenshot.clear();
      }
    } else {
      problems.add(line, "screenshot has no attribute " + quoted(attribute.name()) + " (known: file)");
    }
  }
}

}  // namespace

std::string VOsgConfig::locate(const std::string &name) {
  if (name.empty()) return {};
  if (name[0] == '/') return isRegularFile(name) ? name : std::string();
  // Returned as given, still relative; load() tells from the missing leading slash that the file
  // came from the current directory.
  if (isRegularFile(name)) return name;

  std::string userDir;
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  const char *home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is no configuration home: it would depend on
  // the directory the program happens to start in, so it is ignored.
  if (xdg && xdg[0] == '/')
    userDir = std::string(xdg) + "/velmora/";
  else if (home && home[0] == '/')
    userDir = std::string(home) + "/.config/velmora/";
  // Only one per-user directory is tried: when XDG_CONFIG_HOME is absolute but holds no such file,
  // ~/.config is not searched.
  if (!userDir.empty() && isRegularFile(userDir + name)) return userDir + name;
  return {};
}

VOsgConfig::Reading VOsgConfig::read(const std::string &path, bool inCurrentDirectory) {
  Reading result;
  ProblemList problems(path, result.problems);

  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    result.problems.push_back(path + ": cannot be read (" + file.errorString().toStdString() + "); using the defaults");
    return result;
  }

  // Settings gather in this local and reach the result only at the very end, so each early return
  // hands back plain defaults.
  VOsgConfig config;
  QXmlStreamReader xml(&file);
  if (xml.readNextStartElement()) {
    if (xml.name() != u"velmora") {
      problems.add(xml.lineNumber(), "the root element is <" + xml.name().toString().toStdString() +
                                         ">, not <velmora>; using the defaults");
      return result;
    }
    while (xml.readNextStartElement()) {
      const qint64 line = xml.lineNumber();
      const QXmlStreamAttributes attributes = xml.attributes();
      if (xml.name() == u"window")
        readWindow(attributes, line, config, problems);
      else if (xml.name() == u"background")
        readBackground(attributes, line, config, problems);
      else if (xml.name() == u"frames")
        readFrames(attributes, line, config, problems);
      else if (xml.name() == u"screenshot")
        readScreenshot(attributes, line, inCurrentDirectory, config, problems);
      // Moves past the element's end, children included. Without it the next
      // readNextStartElement() would step into a child and take it for a setting of its own.
      // Unknown elements pass through here without a message.
      xml.skipCurrentElement();
    }
  }
  // Read to the end so that damage after the root element is found as well.
  while (!xml.atEnd()) xml.readNext();
  if (xml.hasError()) {
    // The settings these messages speak of are dropped along with the rest, so only the XML error
    // is reported.
    result.problems.clear();
    QString reason = xml.errorString();
    if (reason.endsWith('.')) reason.chop(1);
    problems.add(xml.lineNumber(), "not well-formed XML: " + reason.toStdString() + "; using the defaults");
    return result;
  }
  result.config = config;
  return result;
}

VOsgConfig VOsgConfig::load(const std::string &name) {
  const std::string path = locate(name);
  if (path.empty()) return {};
  // locate() gives a relative name back only when it found it here.
  Reading reading = read(path, path[0] != '/');
  // The text goes through "%s" because it quotes the configuration file, where a percent sign
  // would otherwise be read as a format.
  for (const std::string &problem : reading.problems) Tracer::error("%s", problem.c_str());
  return reading.config;
}

}  // namespace velmora
