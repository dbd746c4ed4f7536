// SPDX-License-Identifier: BSD-3-Clause
#include "ModelReading.h"

#include "GuardedRun.h"
#include <velmora/Tracer.h>

#include <osgDB/ReadFile>

namespace {

int reportGuardedEnd(GuardedEnd end, int, void *modelFile) {
  const char *name = static_cast<const std::string *>(modelFile)->c_str();
  switch (end) {
  case GuardedEnd::ReadFailed:
    Tracer::error("cannot read the model file \"%s\"", name);
    return kCarryOnWithoutChild;
  case GuardedEnd::ReadStalled:
    Tracer::error("cannot read the model file \"%s\": the read made no progress", name);
    return kCarryOnWithoutChild;
  case GuardedEnd::WriteFailed:  // the viewer itself went down after reading
  case GuardedEnd::Stopped:
    break;
  }
  // Ended as the child ended: the guard then ends this process by the same
  // signal, or with status 1 for a fault in the viewer.
  return 1;
}

}  // namespace

osg::ref_ptr<osg::Node> readModel(const std::string &modelFile) {
  std::string name = modelFile;
  if (!continueInGuardedChild(reportGuardedEnd, &name)) return nullptr;
  osg::ref_ptr<osg::Node> model = osgDB::readNodeFile(modelFile);
  guardedReadFinished();
  // Without this the user would face an empty window and not know why.
  if (!model) Tracer::error("cannot read the model file \"%s\"", modelFile.c_str());
  return model;
}
