#pragma once
// The detached viewer "点云预览": a second window sharing the main window's GL context, floating
// over the others, able to go borderless full screen. What it shows is drawn by the caller into a
// draw list of the GUI library (so in the program's font and colours); this window acts on its own
// mouse (the bar's full-screen button, dragging the bar) and presents the list. Its keys go to the
// GUI library as the main window's. Main thread only.
#include <memory>
#include <vector>

#include "viewer.h"

struct GLFWwindow;
struct ImDrawList;

namespace tessaline {

inline constexpr const char* kDetachedViewerTitle = "点云预览";

class DetachedViewerWindow {
 public:
  // A window at the main window's position + (450, 0), sized as the main window less (450, 100).
  // Null when the window library refuses.
  static std::unique_ptr<DetachedViewerWindow> open(GLFWwindow* mainWindow);
  // Leaves full screen and drops the floating state before the window goes; the main window's
  // context is current afterwards.
  ~DetachedViewerWindow();
  DetachedViewerWindow(const DetachedViewerWindow&) = delete;
  DetachedViewerWindow& operator=(const DetachedViewerWindow&) = delete;

  // False when the platform refuses; the window then stays as it was.
  bool enterFullScreen();
  // Back to the rectangle before full screen, floating again.
  void leaveFullScreen();
  bool fullScreen() const { return fullScreen_; }
  GLFWwindow* window() const { return window_; }
  // In screen coordinates, which the draw list uses.
  PixelSize size() const;

  // The bar's full-screen button as the mouse leaves it: under the mouse, pressed and held.
  struct BarButton {
    bool hovered = false;
    bool held = false;
  };
  // Acts on the mouse since the last call: a press and release on `button` enters full screen,
  // dragging the rest of the bar (`barHeight` high) moves the window.
  void handleInput(const Box& button, float barHeight);
  const BarButton& barButton() const { return barButton_; }

  // Draws `list` (window coordinates) over a cleared window and swaps; the main context is current
  // again afterwards.
  void present(ImDrawList& list);

 private:
  struct Press {
    bool down;
    double x;
    double y;
  };
  DetachedViewerWindow(GLFWwindow* mainWindow, GLFWwindow* window) : mainWindow_(mainWindow), window_(window) {}

  GLFWwindow* mainWindow_;
  GLFWwindow* window_;
  bool fullScreen_ = false;
  // Left button presses and releases in order, from the window library's callback, so that a click
  // shorter than a frame still counts.
  std::vector<Press> presses_;
  BarButton barButton_;
  bool draggingBar_ = false;
  double dragStartX_ = 0.0;
  double dragStartY_ = 0.0;
};

}  // namespace tessaline
