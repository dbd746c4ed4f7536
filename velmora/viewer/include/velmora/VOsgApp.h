// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <velmora/VOsgConfig.h>
#include <velmora/VelmoraApp.h>

#include <osg/Group>
#include <osg/Image>
#include <osg/ref_ptr>
#include <osgViewer/Viewer>

#include <functional>
#include <string>
#include <utility>

namespace velmora {

namespace VOSG {
// The world group of the running scene-graph application: programs add their
// models and lights here. Set by the VOsgApp constructor and owned by that
// application; null before it is built and after it is gone.
extern osg::Group *m_world;
}  // namespace VOSG

// The framework's scene-graph application: one window with a trackball that
// is homed on whatever is in the world when run() starts, the statistics
// ('s'), window size ('f') and render state ('l', 'w', 't', 'b') keys, and
// Escape to quit. Window, background and unattended runs (a frame limit and
// a screenshot) come from the configuration file named at construction.
//
// `headlight`: true lights the scene with a light that rides with the camera,
// so that a model is lit from wherever it is looked at; false leaves the
// lighting entirely to the light sources the program puts into the world.
class VOsgApp : public VelmoraApp {
public:
  VOsgApp(int argc, char **argv, const std::string &configName, bool headlight);
  ~VOsgApp() override;

  const VOsgConfig &config() const { return config_; }
  // False when no window could be opened (no display); run() then returns at
  // once.
  bool hasWindow() const { return windowOpen_; }
  osgViewer::Viewer &viewer() { return *viewer_; }

  // Puts the screenshot's picture into the file `path`; false when the
  // whole picture could not be written (the application then reports "cannot
  // write the screenshot" and run() returns 1). `confined`: the name came
  // from a configuration found in the current directory, and may lead only
  // to a regular file there (or a new one), never through a link, to a
  // device or to a pipe.
  using ScreenshotWriter = std::function<bool(const osg::Image &picture, const std::string &path, bool confined)>;
  // By default OpenSceneGraph's image writer writes the picture straight to
  // its file. A program that must never leave a damaged picture in place of
  // the previous one hands its own writer here, before run().
  void setScreenshotWriter(ScreenshotWriter writer) { screenshotWriter_ = std::move(writer); }

protected:
  bool startRun() override;
  bool isDone() const override;
  void runPass(bool last) override;
  bool endRun(bool reachedFrameLimit) override;

private:
  class FrameGrab;

  bool openWindow();
  void useHeadlight(bool headlight);
  void addEventHandlers();
  bool writeScreenshot();

  VOsgConfig config_;
  osg::ref_ptr<osgViewer::Viewer> viewer_;
  osg::ref_ptr<osg::Group> root_;
  osg::ref_ptr<osg::Group> world_;
  osg::ref_ptr<FrameGrab> grab_;
  ScreenshotWriter screenshotWriter_;
  bool windowOpen_ = false;
};

}  // namespace velmora
