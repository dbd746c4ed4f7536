// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <osg/Image>

#include <string>

// Writes the viewer's picture as a PNG file through the same safe output as
// the Inventor tools: the picture is encoded in memory first, then written to
// a new file beside the target that replaces it only once every byte is
// synced. A full disk, a file-size limit or a link to /dev/full is a failure,
// and the previous picture stays as it was.
bool writeScreenshotSafely(const osg::Image &picture, const std::string &path);
