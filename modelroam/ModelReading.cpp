// SPDX-License-Identifier: BSD-3-Clause
#include "ModelReading.h"

#include "guardedrun/GuardedRun.h"
#include "ModelInput.h"
#include <velmora/Tracer.h>

#include <Inventor/SoInteraction.h>
#include <Inventor/nodes/SoSeparator.h>
#include <osgDB/ReadFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The framework's names this program uses.
using velmora::Tracer;

namespace {

// How the guarded child ended, in the original process.
ModelReading endOfGuardedChild(const guardedrun::GuardedPart &guard, const std::string &modelFile) {
  ModelReading reading;
  if (guard.role == guardedrun::GuardedPart::Role::ChildExited) {
    reading.end = ModelReading::End::ChildExited;
    reading.number = guard.status;
    return reading;
  }
  const char *name = modelFile.c_str();
  switch (guard.end) {
    case guardedrun::GuardedEnd::ReadFailed:
      Tracer::error("cannot read the model file \"%s\"", name);
      break;
    case guardedrun::GuardedEnd::ReadStalled:
      Tracer::error("cannot read the model file \"%s\": the read made no progress", name);
      break;
    case guardedrun::GuardedEnd::WriteFailed:  // the viewer itself went down after reading
      reading.end = ModelReading::End::ChildFailed;
      break;
    case guardedrun::GuardedEnd::Stopped:
      reading.end = ModelReading::End::Stopped;
      reading.number = guard.signal;
      break;
  }
  return reading;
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
  ivcommon::ModelInput input;
  if (!input.openFile(modelFile.c_str(), TRUE) || !input.isValidFile()) return {};
  const ivcommon::ModelRead model = ivcommon::readModel(input);
  input.closeFile();
  if (!model.unsafe) return {};
  if (!model.refused.empty()) return model.refused;
  return "'" + model.reference + "', named by the model: " + model.why;
}

}  // namespace

ModelReading readModelForViewer(const std::string &modelFile) {
  const guardedrun::GuardedPart guard = guardedrun::continueInGuardedChild();
  if (!guard.inChild()) return endOfGuardedChild(guard, modelFile);
  ModelReading reading;
  const std::string harm = harmOf(modelFile);
  if (!harm.empty()) {
    Tracer::error("cannot read the model file \"%s\": %s", modelFile.c_str(), harm.c_str());
    reading.end = ModelReading::End::Refused;
    return reading;
  }
  reading.model = osgDB::readNodeFile(modelFile);
  guardedrun::guardedReadFinished();
  // Without this the user would face an empty window and not know why.
  if (!reading.model) Tracer::error("cannot read the model file \"%s\"", modelFile.c_str());
  return reading;
}
