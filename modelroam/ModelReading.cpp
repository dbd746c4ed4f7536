// SPDX-License-Identifier: BSD-3-Clause
#include "ModelReading.h"

#include "GuardedRun.h"
#include "ModelInput.h"
#include <velmora/Tracer.h>

#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>
#include <osgDB/ReadFile>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The framework's names this program uses.
using velmora::Tracer;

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

bool isRegularFile(const std::string &path) {
  const int handle = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (handle < 0) return false;
  struct stat st;
  const bool regular = fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
  close(handle);
  return regular;
}

// OpenSceneGraph's Inventor plugin reads a model through the Inventor
// library, which opens every file the model names by name, the current
// directory first, and blocks for good on a pipe nobody writes (or lets a
// process blocked writing to it go on). An Inventor or VRML model is
// therefore read once through the checks of the Inventor tools first
// (ModelInput.h); what they refuse as harmful (a named pipe or device, a
// file of /proc or /sys, a file that includes itself, a graph that contains
// itself or nests too deep) is never handed to the plugin. Empty when the
// model may be read; a file that is simply missing is left to the plugin,
// which shows the model without it as before.
std::string harmOf(const std::string &modelFile) {
  // A pipe or a device given as the model itself is the user's to give; a
  // second reader would find it consumed.
  if (!isRegularFile(modelFile)) return {};
  SoInteraction::init();
  ModelInput input;
  if (!input.openFile(modelFile.c_str(), TRUE) || !input.isValidFile()) return {};
  const ModelRead model = readModel(input);
  input.closeFile();
  if (!model.unsafe) return {};
  if (!model.refused.empty()) return model.refused;
  return "'" + model.reference + "', named by the model: " + model.why;
}

}  // namespace

osg::ref_ptr<osg::Node> readModelForViewer(const std::string &modelFile) {
  std::string name = modelFile;
  if (!continueInGuardedChild(reportGuardedEnd, &name)) return nullptr;
  const std::string harm = harmOf(modelFile);
  if (!harm.empty()) {
    Tracer::error("cannot read the model file \"%s\": %s", modelFile.c_str(), harm.c_str());
    exit(1);
  }
  osg::ref_ptr<osg::Node> model = osgDB::readNodeFile(modelFile);
  guardedReadFinished();
  // Without this the user would face an empty window and not know why.
  if (!model) Tracer::error("cannot read the model file \"%s\"", modelFile.c_str());
  return model;
}
