// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <vector>

namespace velmora {

// The viewer's settings from the framework's configuration file, for example
//
//   <velmora>
//     <window x="40" y="40" width="800" height="600" fullscreen="false"/>
//     <background color="0.2 0.2 0.4"/>
//     <frames limit="0"/>
//     <screenshot file="view.png"/>
//   </velmora>
//
// Every element and attribute is optional. Elements the viewer does not know
// are left alone: they belong to the framework's other services.
struct VOsgConfig {
  int x = 40;
  int y = 40;
  int width = 800;
  int height = 600;
  bool fullScreen = false;
  float background[3] = {0.2f, 0.2f, 0.4f};
  // Frames to draw before the run ends on its own; 0 draws until the window
  // closes.
  unsigned frameLimit = 0;
  // PNG file written from the last frame drawn; empty writes none.
  std::string screenshot;
  // The screenshot was named by a file found in the current directory: it
  // may only be a regular file there (or a new one), reached without links.
  bool screenshotConfined = false;
  // A screenshot the file asked for but named in a way that was refused:
  // the run cannot end as the file asked, which its status must tell.
  std::string refusedScreenshot;

  // Where a configuration file of this name is taken from: the current
  // directory first, then $XDG_CONFIG_HOME/velmora/ (or ~/.config/velmora/
  // when XDG_CONFIG_HOME is unset). An absolute name is taken as it stands.
  // Empty when no such file exists.
  static std::string locate(const std::string &name);

  struct Reading;
  // Reads one file. A file that is not well-formed XML, or whose root is not
  // <velmora>, gives all defaults; a bad value keeps the default of that one
  // setting. Each problem is "file:line: what is wrong".
  //
  // `inCurrentDirectory`: the file was found in the current directory, which
  // may be a folder that came with a downloaded model, so it may only name a
  // screenshot inside that directory: an absolute name, a ".." or a symbolic
  // link on the way is refused and no screenshot is written.
  static Reading read(const std::string &path, bool inCurrentDirectory = false);

  // locate() and read() together; problems go to the tracer, a missing file
  // gives the defaults without a word. A file found in the current directory
  // is read with inCurrentDirectory set; the per-user file, and a name given
  // as an absolute path, are trusted as they stand.
  static VOsgConfig load(const std::string &name);
};

struct VOsgConfig::Reading {
  VOsgConfig config;
  std::vector<std::string> problems;
};

}  // namespace velmora
