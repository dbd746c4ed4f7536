// SPDX-License-Identifier: BSD-3-Clause
#include "Screenshot.h"

#include "safefile/SafeWrite.h"

#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cstdio>
#include <sstream>

// Encodes the picture with osgDB's PNG plugin into a string, then passes safefile a callback that
// writes it, so a failed encoding returns false before the target is touched.
bool writeScreenshotSafely(const osg::Image &picture, const std::string &path, bool confined) {
  osgDB::ReaderWriter *png = osgDB::Registry::instance()->getReaderWriterForExtension("png");
  if (!png) return false;
  std::ostringstream encoded;
  if (!png->writeImage(picture, encoded).success() || !encoded) return false;
  const std::string bytes = encoded.str();
  // An encoder reporting success without output would otherwise yield an empty picture file.
  if (bytes.empty()) return false;
  // With an item size of 1, fwrite returns bytes, so a short write compares unequal.
  const auto content = [&bytes](FILE *fp) { return std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size(); };
  return safefile::writeFileSafely(path.c_str(), content,
                                   confined ? safefile::TargetRule::RegularFileHere : safefile::TargetRule::Anything) ==
         safefile::WriteResult::Written;
}
