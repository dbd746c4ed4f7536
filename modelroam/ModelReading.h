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
osg::ref_ptr<osg::Node> readModel(const std::string &modelFile);
