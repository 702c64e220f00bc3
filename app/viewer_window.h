#pragma once
// The detached viewer "点云预览": a second window sharing the main window's GL context, floating
// over the others, able to go borderless full screen. It draws the viewer's image itself, with its
// own full-screen button in a bar at the top; Escape leaves full screen. Main thread only.
#include <epoxy/gl.h>

#include <memory>

#include "viewer.h"

struct GLFWwindow;

namespace tessaline {

inline constexpr const char* kDetachedViewerTitle = "点云预览";
inline constexpr int kDetachedBarHeight = 24;

// The "##pc_fs" button inside the bar: a square of the bar's height less 4, 12 pixels in.
Box fullScreenButtonBox();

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

  // Acts on Escape, the full-screen button and dragging the bar, then draws `texture` fitted to
  // `aspect` with the safe frame and swaps; the main context is current again afterwards.
  void present(GLuint texture, float aspect, int safeArea);

 private:
  DetachedViewerWindow(GLFWwindow* mainWindow, GLFWwindow* window) : mainWindow_(mainWindow), window_(window) {}
  void handleInput();

  GLFWwindow* mainWindow_;
  GLFWwindow* window_;
  bool fullScreen_ = false;
  // Set by the window library's callbacks, so that a tap shorter than a frame still counts.
  bool escapePressed_ = false;
  bool leftPressed_ = false;
  bool draggingBar_ = false;
  double dragStartX_ = 0.0;
  double dragStartY_ = 0.0;
};

}  // namespace tessaline
