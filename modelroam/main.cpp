// SPDX-License-Identifier: BSD-3-Clause
// modelroam: shows one model file in the framework's scene-graph application,
// lit by a default light source, until the window is closed.

#include "guardedrun/GuardedRun.h"
#include "ModelReading.h"
#include "Screenshot.h"

#include <velmora/Tracer.h>
#include <velmora/VOsgApp.h>

#include <osg/LightSource>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The framework's names this program uses.
using velmora::Tracer;
using velmora::VOsgApp;
namespace VOSG = velmora::VOSG;

static bool checkUsage(int argc, char **) {
  if (argc <= 2) return true;
  Tracer::error("Usage: ./modelroam [model_file]");
  return false;
}

// Why a model file cannot be read at all, as the file itself tells before
// any reading: empty when it may be read. Looked at without opening it for
// reading (a FIFO or a device would already act on that).
static std::string unreadableBecause(const char *modelFile) {
  const int file = open(modelFile, O_PATH | O_CLOEXEC);
  if (file < 0) return std::strerror(errno);
  struct stat info;
  std::string reason;
  if (fstat(file, &info) != 0)
    reason = std::strerror(errno);
  else if (S_ISDIR(info.st_mode))
    reason = "it is a directory";
  else if (!S_ISREG(info.st_mode))
    reason = "it is not a regular file";
  else if (faccessat(file, "", R_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 && errno == EACCES)
    reason = std::strerror(errno);
  close(file);
  return reason;
}

int main(int argc, char **argv) {
  if (!checkUsage(argc, argv)) return 1;

  // Read before the application opens its window: the reading is guarded in
  // a process of its own, which must not share a display connection.
  // A file that cannot be read at all is named with the reason, and the
  // world shows only the light, as for any model that could not be read.
  osg::ref_ptr<osg::Node> model;
  if (argc == 2) {
    const std::string reason = unreadableBecause(argv[1]);
    if (reason.empty()) {
      // Past the read, the guarded child runs the whole viewer: the
      // original process ends as that child ended.
      const ModelReading reading = readModelForViewer(argv[1]);
      switch (reading.end) {
        case ModelReading::End::Show:
          model = reading.model;
          break;
        case ModelReading::End::Refused:
        case ModelReading::End::ChildFailed:  // a fault in the viewer
          return 1;
        case ModelReading::End::ChildExited:
          return reading.number;
        case ModelReading::End::Stopped:
          guardedrun::endGuardedRunBySignal(reading.number);
      }
    } else {
      Tracer::error("cannot read model '%s': %s", argv[1], reason.c_str());
    }
  }

  VOsgApp app(argc, argv, std::string("velmora.xml"), true);
  app.setScreenshotWriter(writeScreenshotSafely);

  VOSG::m_world->addChild(new osg::LightSource);
  if (argc == 2) VOSG::m_world->addChild(model.get());

  // A window that could not open or a screenshot that could not be written
  // has been reported; the status tells an unattended run.
  return app.run() == 0 ? 0 : 1;
}
