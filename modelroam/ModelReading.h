// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <osg/Node>
#include <osg/ref_ptr>

#include <string>

// Reads the model file for the viewer. A damaged file can make the reading
// library crash or loop for ever, so the rest of the program (reading, then
// the whole viewer) runs in a guarded child process. When that child dies
// while reading, or its read makes no progress and is ended, this returns in
// the original process with no model, and the program goes on there to show
// the empty world, as for any file that cannot be read. Every failure is
// reported on the tracer as "cannot read the model file ...".
//
// An Inventor or VRML model is first read through the checks of the
// Inventor tools (ModelInput.h): one that names a pipe, a device or a file
// of /proc or /sys, includes itself, or whose graph contains itself or nests
// too deep is refused before the viewer's reader sees it, with that message
// naming the cause, and the run is to end with a failure.
struct ModelReading {
  enum class End {
    Show,         // show `model`, or the empty world when it is null
    Refused,      // the model is refused as harmful
    ChildExited,  // the guarded child, which ran the viewer, exited with status `number`
    ChildFailed,  // the guarded child went down by a fault after reading
    Stopped,      // the run was stopped from outside by signal `number`
  };
  End end = End::Show;
  osg::ref_ptr<osg::Node> model;
  int number = 0;
};

ModelReading readModelForViewer(const std::string &modelFile);
