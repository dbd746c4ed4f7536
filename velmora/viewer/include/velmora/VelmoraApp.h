// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace velmora {

// The application object every framework program with a run loop builds once
// in main. It owns the loop itself; a derived application supplies what one
// pass of it means (drawing a frame, for the viewer) and when it is over.
class VelmoraApp {
public:
  VelmoraApp(int argc, char **argv);
  virtual ~VelmoraApp();

  VelmoraApp(const VelmoraApp &) = delete;
  VelmoraApp &operator=(const VelmoraApp &) = delete;

  // Runs passes until the application is done or the frame limit is reached.
  // Returns 0 after a normal end, 1 when the application could not start or
  // could not finish what its end asks for, such as a screenshot (it has
  // already said why through the tracer).
  int run();

  // 0 means no limit: the loop runs until the application says it is done.
  void setFrameLimit(unsigned frames) { frameLimit_ = frames; }
  unsigned frameLimit() const { return frameLimit_; }

  // Passes completed by the last run().
  unsigned framesRun() const { return framesRun_; }

protected:
  int argc() const { return argc_; }
  char **argv() const { return argv_; }

  // False when there is nothing to run; then no pass is made.
  virtual bool startRun() = 0;
  virtual bool isDone() const = 0;
  // `last` is true for the pass that the frame limit makes the final one, so
  // that the application can keep what that pass produced.
  virtual void runPass(bool last) = 0;
  // False when what the end of a run must produce could not be made.
  virtual bool endRun(bool reachedFrameLimit) {
    (void)reachedFrameLimit;
    return true;
  }

private:
  int argc_;
  char **argv_;
  unsigned frameLimit_ = 0;
  unsigned framesRun_ = 0;
};

}  // namespace velmora
