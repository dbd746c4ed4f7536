// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <osg/Image>

#include <string>

// Writes the viewer's picture as a PNG file through the same safe output as
// the Inventor tools: the picture is encoded in memory first, then written to
// a new file beside the target that replaces it only once every byte is
// synced. A full disk, a file-size limit or a link to /dev/full is a failure,
// and the previous picture stays as it was.
//
// `confined` (a name from a configuration found in the current directory,
// which may have come with a downloaded model): the name must lead, without
// a symbolic link, to a regular file inside the current directory or to no
// file yet; a device, a pipe or a link there is refused without being
// opened for writing.
bool writeScreenshotSafely(const osg::Image &picture, const std::string &path, bool confined);
