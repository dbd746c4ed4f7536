// SPDX-License-Identifier: BSD-3-Clause
#include <velmora/VOsgApp.h>

#include <velmora/Tracer.h>

#include <osg/Camera>
#include <osg/LightSource>
#include <osgDB/WriteFile>
#include <osgGA/StateSetManipulator>
#include <osgGA/TrackballManipulator>
#include <osgViewer/ViewerEventHandlers>
#include <osgViewer/config/SingleScreen>
#include <osgViewer/config/SingleWindow>

#include <cstdlib>
#include <sys/stat.h>

namespace velmora {

namespace VOSG {
osg::Group *m_world = nullptr;
}

// Reads the finished frame back from the window when armed. It runs as the
// camera's final draw callback, after the scene is drawn and before the
// buffers are swapped, so the back buffer holds exactly that frame.
class VOsgApp::FrameGrab : public osg::Camera::DrawCallback {
public:
  void arm() { armed_ = true; }
  const osg::Image *image() const { return image_.get(); }

  void operator()(osg::RenderInfo &renderInfo) const override {
    if (!armed_) return;
    armed_ = false;
    const osg::Viewport *viewport = renderInfo.getCurrentCamera()->getViewport();
    if (!viewport || viewport->width() < 1 || viewport->height() < 1) return;
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->readPixels(static_cast<int>(viewport->x()), static_cast<int>(viewport->y()),
                      static_cast<int>(viewport->width()), static_cast<int>(viewport->height()), GL_RGB,
                      GL_UNSIGNED_BYTE);
    image_ = image;
  }

private:
  mutable bool armed_ = false;
  mutable osg::ref_ptr<osg::Image> image_;
};

namespace {

std::string programName(int argc, char **argv) {
  if (argc < 1 || !argv || !argv[0]) return "velmora";
  const std::string path = argv[0];
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// OpenSceneGraph's own image writer, for a program that hands none of its
// own. It opens the name as it stands; a confined name is at least refused
// when it leads to a link or to anything but a regular file as it is now.
bool writeImageFile(const osg::Image &picture, const std::string &path, bool confined) {
  struct stat found;
  if (confined && lstat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) return false;
  return osgDB::writeImageFile(picture, path);
}

}  // namespace

VOsgApp::VOsgApp(int argc, char **argv, const std::string &configName, bool headlight)
    : VelmoraApp(argc, argv),
      config_(VOsgConfig::load(configName)),
      viewer_(new osgViewer::Viewer),
      root_(new osg::Group),
      world_(new osg::Group),
      grab_(new FrameGrab) {
  setFrameLimit(config_.frameLimit);

  world_->setName("world");
  root_->addChild(world_);
  VOSG::m_world = world_.get();

  // One thread draws, so a frame is complete, screenshot included, when
  // frame() returns; the scenes shown here are small.
  viewer_->setThreadingModel(osgViewer::Viewer::SingleThreaded);
  useHeadlight(headlight);
  viewer_->setSceneData(root_);
  viewer_->setCameraManipulator(new osgGA::TrackballManipulator);
  viewer_->setKeyEventSetsDone(osgGA::GUIEventAdapter::KEY_Escape);
  addEventHandlers();
  viewer_->getCamera()->setFinalDrawCallback(grab_.get());

  windowOpen_ = openWindow();
  const float *bg = config_.background;
  viewer_->getCamera()->setClearColor(osg::Vec4(bg[0], bg[1], bg[2], 1.0f));
}

VOsgApp::~VOsgApp() {
  if (VOSG::m_world == world_.get()) VOSG::m_world = nullptr;
}

bool VOsgApp::openWindow() {
  if (config_.fullScreen)
    viewer_->apply(new osgViewer::SingleScreen(0));
  else
    viewer_->apply(new osgViewer::SingleWindow(config_.x, config_.y, config_.width, config_.height));

  auto *window = dynamic_cast<osgViewer::GraphicsWindow *>(viewer_->getCamera()->getGraphicsContext());
  if (!window) {
    const char *display = std::getenv("DISPLAY");
    if (display && *display)
      Tracer::error("cannot open a window on display \"%s\"; nothing will be shown", display);
    else
      Tracer::error("cannot open a window: no display (DISPLAY is not set); nothing will be shown");
    return false;
  }
  window->setWindowName(programName(argc(), argv()));
  return true;
}

void VOsgApp::useHeadlight(bool headlight) {
  if (!headlight) {
    viewer_->setLightingMode(osg::View::NO_LIGHT);
    return;
  }
  viewer_->setLightingMode(osg::View::HEADLIGHT);
  // The view puts its headlight on light 0, which is also the light a
  // default light source in a scene takes, and such a light source replaces
  // it: a model would then be lit from one fixed direction only. So the
  // headlight moves to light 1, and light 0 stays switched on for the world.
  osg::StateSet *state = viewer_->getCamera()->getOrCreateStateSet();
  osg::Light *head = viewer_->getLight();
  state->removeAttribute(head);
  head->setLightNum(1);
  state->setAttributeAndModes(head, osg::StateAttribute::ON);
  state->setMode(GL_LIGHT0, osg::StateAttribute::ON);

  // Light 0 is dark until a light source in the world places it: light
  // sources are positioned in scene order, so one in the world, coming after
  // this one, wins.
  osg::ref_ptr<osg::Light> dark = new osg::Light(0);
  dark->setAmbient(osg::Vec4(0, 0, 0, 1));
  dark->setDiffuse(osg::Vec4(0, 0, 0, 1));
  dark->setSpecular(osg::Vec4(0, 0, 0, 1));
  osg::ref_ptr<osg::LightSource> placeholder = new osg::LightSource;
  placeholder->setLight(dark);
  root_->insertChild(0, placeholder);
}

void VOsgApp::addEventHandlers() {
  viewer_->addEventHandler(new osgViewer::StatsHandler);
  viewer_->addEventHandler(new osgViewer::WindowSizeHandler);
  viewer_->addEventHandler(new osgGA::StateSetManipulator(viewer_->getCamera()->getOrCreateStateSet()));
}

bool VOsgApp::startRun() {
  if (!windowOpen_) return false;
  viewer_->realize();
  if (!viewer_->isRealized()) {
    Tracer::error("the window could not be made ready for drawing; nothing will be shown");
    return false;
  }
  // Models are added after construction, so the view is homed now that the
  // world is complete: the first frame already shows all of it.
  viewer_->home();
  return true;
}

bool VOsgApp::isDone() const { return viewer_->done(); }

void VOsgApp::runPass(bool last) {
  if (last && !config_.screenshot.empty()) {
    grab_->arm();
  }
  viewer_->frame();
}

bool VOsgApp::endRun(bool reachedFrameLimit) {
  if (!config_.refusedScreenshot.empty()) {
    // Said when the configuration was read; said again where an unattended
    // run looks, at its end.
    Tracer::error("no screenshot written: the configuration's screenshot file \"%s\" was refused",
                  config_.refusedScreenshot.c_str());
    return false;
  }
  if (config_.screenshot.empty()) return true;
  // Closed by the user before any limit: the window is still there, so one
  // more frame gives the picture of the scene as it was left.
  if (!reachedFrameLimit && !grab_->image() && viewer_->isRealized()) runPass(true);
  return writeScreenshot();
}

bool VOsgApp::writeScreenshot() {
  const osg::Image *image = grab_->image();
  if (!image || !image->data()) {
    Tracer::error("no frame could be read back for the screenshot \"%s\"", config_.screenshot.c_str());
    return false;
  }
  const bool written = screenshotWriter_ ? screenshotWriter_(*image, config_.screenshot, config_.screenshotConfined)
                                         : writeImageFile(*image, config_.screenshot, config_.screenshotConfined);
  if (!written) {
    Tracer::error("cannot write the screenshot \"%s\"", config_.screenshot.c_str());
    return false;
  }
  return true;
}

}  // namespace velmora
