// SPDX-License-Identifier: BSD-3-Clause
// modelroam: shows one model file in the framework's scene-graph application,
// lit by a default light source, until the window is closed.

#include "ModelReading.h"
#include "Screenshot.h"

#include <velmora/Tracer.h>
#include <velmora/VOsgApp.h>

#include <osg/LightSource>

#include <string>

static bool checkUsage(int argc, char **)
{
  if (argc <= 2) return true;
  Tracer::error("Usage: ./modelroam [model_file]");
  return false;
}

int main(int argc, char **argv)
{
  if (!checkUsage(argc, argv)) return 1;

  // Read before the application opens its window: the reading is guarded in
  // a process of its own, which must not share a display connection.
  osg::ref_ptr<osg::Node> model;
  if (argc == 2) model = readModel(argv[1]);

  VOsgApp app(argc, argv, std::string("velmora.xml"), true);
  app.setScreenshotWriter(writeScreenshotSafely);

  VOSG::m_world->addChild(new osg::LightSource);
  if (argc == 2) VOSG::m_world->addChild(model.get());

  // A window that could not open or a screenshot that could not be written
  // has been reported; the status tells an unattended run.
  return app.run() == 0 ? 0 : 1;
}
