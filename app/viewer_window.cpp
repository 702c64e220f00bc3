/*
 * Opens a second window that shares GL objects with the main window, floats above it and can go
 * borderless full screen, then runs it from the frame loop. Left-button presses are queued by a
 * GLFW callback and replayed in order by handleInput, which turns them into the bar button's
 * state, a full-screen request or a window drag. present draws a caller-built ImGui draw list into
 * this window's own context. Methods that make this window's context current switch back to the
 * main window's before returning. The static callbacks reach the object through the window user
 * pointer set in open, and the destructor destroys the window before the object goes.
 */
#include "viewer_window.h"

#include <epoxy/gl.h>
// After epoxy, which provides the GL declarations GLFW would otherwise include.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl2.h>

#include <algorithm>
#include <utility>

#include "macos_utils.h"

namespace tessaline {

std::unique_ptr<DetachedViewerWindow> DetachedViewerWindow::open(GLFWwindow* mainWindow) {
  int x = 0, y = 0, width = 0, height = 0;
  glfwGetWindowPos(mainWindow, &x, &y);
  glfwGetWindowSize(mainWindow, &width, &height);
  // The hints are reset before and after creation so that the undecorated, floating and hidden
  // hints apply to this window only and not to windows created later.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
  // Created hidden so that it can be moved into place before it is first shown.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // With the header's offsets, a 1280 x 800 main window gives 830 x 700. A main window 500 wide
  // gives max(50, 100), so the width never falls below 100.
  GLFWwindow* window = glfwCreateWindow(std::max(width - static_cast<int>(kViewerLeftOffset), 100),
                                        std::max(height - static_cast<int>(kViewerBottomGap), 100),
                                        kDetachedViewerTitle, nullptr, mainWindow);
  glfwDefaultWindowHints();
  if (window == nullptr) return nullptr;
  glfwSetWindowPos(window, x + static_cast<int>(kViewerLeftOffset), y);
  glfwShowWindow(window);
  // The swap interval belongs to the current context, so this window's context must be current
  // while it is set.
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);  // the main window's swap paces the frame loop
  glfwMakeContextCurrent(mainWindow);
  std::unique_ptr<DetachedViewerWindow> viewer(new DetachedViewerWindow(mainWindow, window));
  // The callbacks below are captureless lambdas, so this pointer is their only way back to the
  // object.
  glfwSetWindowUserPointer(window, viewer.get());
  // Its keys are the editor's, whichever window has the focus.
  glfwSetKeyCallback(window, [](GLFWwindow* source, int key, int scancode, int action, int mods) {
    ImGui_ImplGlfw_KeyCallback(static_cast<DetachedViewerWindow*>(glfwGetWindowUserPointer(source))->mainWindow_, key,
                               scancode, action, mods);
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* source, int button, int action, int) {
    if (button != GLFW_MOUSE_BUTTON_LEFT) return;
    // The cursor is read inside the callback, so the press keeps where it happened even if the
    // mouse has moved by the time handleInput runs.
    Press press{action == GLFW_PRESS, 0.0, 0.0};
    glfwGetCursorPos(source, &press.x, &press.y);
    static_cast<DetachedViewerWindow*>(glfwGetWindowUserPointer(source))->presses_.push_back(press);
  });
  return viewer;
}

DetachedViewerWindow::~DetachedViewerWindow() {
  // Full screen is left first so that the window is destroyed from its normal state. Restoring the
  // main context afterwards keeps the promise that the main context is current.
  if (fullScreen_) macos_exit_borderless_fullscreen(window_);
  macos_set_window_floating(window_, false);
  glfwDestroyWindow(window_);
  glfwMakeContextCurrent(mainWindow_);
}

bool DetachedViewerWindow::enterFullScreen() {
  if (fullScreen_) return true;
  fullScreen_ = macos_enter_borderless_fullscreen(window_);
  return fullScreen_;
}

void DetachedViewerWindow::leaveFullScreen() {
  if (!fullScreen_) return;
  macos_exit_borderless_fullscreen(window_);
  macos_set_window_floating(window_, true);
  fullScreen_ = false;
}

PixelSize DetachedViewerWindow::size() const {
  PixelSize size;
  glfwGetWindowSize(window_, &size.width, &size.height);
  return size;
}

void DetachedViewerWindow::handleInput(const Box& button, float barHeight) {
  const auto onButton = [&button](double x, double y) {
    return x >= button.x && x < button.right() && y >= button.y && y < button.bottom();
  };
  // std::exchange empties the queue before the loop, so each press is handled once even though the
  // loop can stop early.
  for (const Press& press : std::exchange(presses_, {})) {
    // Once a release has entered full screen, the presses still queued are dropped.
    if (fullScreen_) break;
    if (!press.down) {
      // A click counts only when the press started on the button and the release also lands on it.
      // Any release ends both the hold and the drag.
      if (barButton_.held && onButton(press.x, press.y)) enterFullScreen();
      barButton_.held = false;
      draggingBar_ = false;
    } else if (onButton(press.x, press.y)) {
      barButton_.held = true;
    } else if (press.y >= 0.0 && press.y < barHeight) {
      draggingBar_ = true;
      dragStartX_ = press.x;
      dragStartY_ = press.y;
    }
  }
  if (fullScreen_) {
    barButton_ = {};
    draggingBar_ = false;
    return;
  }
  double cursorX = 0.0, cursorY = 0.0;
  glfwGetCursorPos(window_, &cursorX, &cursorY);
  barButton_.hovered = onButton(cursorX, cursorY);
  if (draggingBar_) {
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    // The window moves by the cursor's offset from the drag start, which puts the cursor back at
    // that start point in window coordinates. A start of (200, 10) with the cursor now at (230,
    // 14) moves the window by (30, 4).
    glfwSetWindowPos(window_, x + static_cast<int>(cursorX - dragStartX_), y + static_cast<int>(cursorY - dragStartY_));
  }
}

void DetachedViewerWindow::present(ImDrawList& list) {
  glfwMakeContextCurrent(window_);
  const PixelSize window = size();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // A zero-sized window would divide by zero in the scale below, so the frame is only cleared.
  if (window.width > 0 && window.height > 0) {
    ImDrawList* lists[] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.TotalVtxCount = list.VtxBuffer.Size;
    data.TotalIdxCount = list.IdxBuffer.Size;
    data.DisplayPos = ImVec2(0.0f, 0.0f);
    data.DisplaySize = ImVec2(static_cast<float>(window.width), static_cast<float>(window.height));
    // A 800 x 600 window with a 1600 x 1200 framebuffer gives a scale of (2, 2), so the
    // screen-coordinate list fills the pixels.
    data.FramebufferScale = ImVec2(static_cast<float>(width) / static_cast<float>(window.width),
                                   static_cast<float>(height) / static_cast<float>(window.height));
    ImGui_ImplOpenGL2_RenderDrawData(&data);
  }
  glfwSwapBuffers(window_);
  glfwMakeContextCurrent(mainWindow_);
}

}  // namespace tessaline
