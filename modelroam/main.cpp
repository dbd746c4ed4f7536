// modelroam: shows one model file in the framework's scene-graph application,
// lit by a default light source, until the window is closed.

#include "Tracer.h"
#include "VOsgApp.h"

#include <osg/LightSource>
#include <osgDB/ReadFile>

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

  VOsgApp app(argc, argv, std::string("velmora.xml"), true);

  VOSG::m_world->addChild(new osg::LightSource);

  if (argc == 2) {
    const std::string modelFile = argv[1];
    osg::Node *model = osgDB::readNodeFile(modelFile);
    // Without this the user would face an empty window and not know why.
    if (!model) Tracer::error("cannot read the model file \"%s\"", modelFile.c_str());
    VOSG::m_world->addChild(model);
  }

  app.run();
  return 0;
}
