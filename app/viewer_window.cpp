#include "viewer_window.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "macos_utils.h"

namespace tessaline {

Box fullScreenButtonBox() {
  const float side = kDetachedBarHeight - 4.0f;
  return {12.0f, 2.0f, side, side};
}

std::unique_ptr<DetachedViewerWindow> DetachedViewerWindow::open(GLFWwindow* mainWindow) {
  int x = 0, y = 0, width = 0, height = 0;
  glfwGetWindowPos(mainWindow, &x, &y);
  glfwGetWindowSize(mainWindow, &width, &height);
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(std::max(width - static_cast<int>(kViewerLeftOffset), 100),
                                        std::max(height - static_cast<int>(kViewerBottomGap), 100),
                                        kDetachedViewerTitle, nullptr, mainWindow);
  glfwDefaultWindowHints();
  if (window == nullptr) return nullptr;
  glfwSetWindowPos(window, x + static_cast<int>(kViewerLeftOffset), y);
  glfwShowWindow(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);  // the main window's swap paces the frame loop
  glfwMakeContextCurrent(mainWindow);
  std::unique_ptr<DetachedViewerWindow> viewer(new DetachedViewerWindow(mainWindow, window));
  glfwSetWindowUserPointer(window, viewer.get());
  glfwSetKeyCallback(window, [](GLFWwindow* source, int key, int, int action, int) {
    if (key == GLFW_KEY_ESCAPE && action == GLFW_PRESS) {
      static_cast<DetachedViewerWindow*>(glfwGetWindowUserPointer(source))->escapePressed_ = true;
    }
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* source, int button, int action, int) {
    if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS) {
      static_cast<DetachedViewerWindow*>(glfwGetWindowUserPointer(source))->leftPressed_ = true;
    }
  });
  return viewer;
}

DetachedViewerWindow::~DetachedViewerWindow() {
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

void DetachedViewerWindow::handleInput() {
  if (std::exchange(escapePressed_, false)) leaveFullScreen();

  double cursorX = 0.0, cursorY = 0.0;
  glfwGetCursorPos(window_, &cursorX, &cursorY);
  const bool buttonDown = glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS;
  const bool pressed = std::exchange(leftPressed_, false);
  if (!buttonDown) draggingBar_ = false;
  if (fullScreen_) return;
  const Box button = fullScreenButtonBox();
  const bool onButton = cursorX >= button.x && cursorX < button.right() && cursorY >= button.y &&
                        cursorY < button.bottom();
  if (pressed && onButton) {
    enterFullScreen();
  } else if (pressed && cursorY >= 0.0 && cursorY < kDetachedBarHeight) {
    draggingBar_ = true;
    dragStartX_ = cursorX;
    dragStartY_ = cursorY;
  } else if (draggingBar_) {
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    glfwSetWindowPos(window_, x + static_cast<int>(cursorX - dragStartX_), y + static_cast<int>(cursorY - dragStartY_));
  }
}

namespace {

void fillBox(const Box& box) {
  glBegin(GL_QUADS);
  glVertex2f(box.x, box.y);
  glVertex2f(box.right(), box.y);
  glVertex2f(box.right(), box.bottom());
  glVertex2f(box.x, box.bottom());
  glEnd();
}

void outlineBox(const Box& box) {
  glBegin(GL_LINE_LOOP);
  glVertex2f(box.x + 0.5f, box.y + 0.5f);
  glVertex2f(box.right() - 0.5f, box.y + 0.5f);
  glVertex2f(box.right() - 0.5f, box.bottom() - 0.5f);
  glVertex2f(box.x + 0.5f, box.bottom() - 0.5f);
  glEnd();
}

// The button with four corner brackets spanning 0.6 of its side, arms of 3 pixels.
void drawFullScreenButton() {
  const Box button = fullScreenButtonBox();
  glColor4ub(70, 70, 70, 180);
  fillBox(button);
  const float span = button.width * 0.6f;
  const float left = button.x + (button.width - span) * 0.5f;
  const float top = button.y + (button.height - span) * 0.5f;
  const float right = left + span;
  const float bottom = top + span;
  constexpr float arm = 3.0f;
  glColor4ub(220, 220, 220, 255);
  glLineWidth(1.5f);
  glBegin(GL_LINES);
  for (const auto& [x, y, dx, dy] : {std::array<float, 4>{left, top, arm, arm}, {right, top, -arm, arm},
                                     {left, bottom, arm, -arm}, {right, bottom, -arm, -arm}}) {
    glVertex2f(x, y);
    glVertex2f(x + dx, y);
    glVertex2f(x, y);
    glVertex2f(x, y + dy);
  }
  glEnd();
  glLineWidth(1.0f);
}

}  // namespace

void DetachedViewerWindow::present(GLuint texture, float aspect, int safeArea) {
  handleInput();
  glfwMakeContextCurrent(window_);
  int width = 0, height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0.0, width, height, 0.0, -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

  const float barHeight = fullScreen_ ? 0.0f : static_cast<float>(kDetachedBarHeight);
  const Box shown = fitAspect(Box{0.0f, barHeight, static_cast<float>(width), static_cast<float>(height) - barHeight},
                              aspect);
  if (texture != 0) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    glColor4ub(255, 255, 255, 255);
    glBegin(GL_QUADS);
    // The target's rows run bottom up: turned upright here.
    glTexCoord2f(0, 1);
    glVertex2f(shown.x, shown.y);
    glTexCoord2f(1, 1);
    glVertex2f(shown.right(), shown.y);
    glTexCoord2f(1, 0);
    glVertex2f(shown.right(), shown.bottom());
    glTexCoord2f(0, 0);
    glVertex2f(shown.x, shown.bottom());
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
  }
  const SafeFrame frame = safeFrame(shown, safeArea);
  if (frame.shown) {
    glColor4ub(0, 0, 0, 160);
    for (const Box& band : frame.bands) fillBox(band);
    glColor4ub(100, 100, 100, 150);
    outlineBox(frame.safe);
  }
  if (!fullScreen_) {
    glColor4ub(36, 36, 36, 255);
    fillBox(Box{0.0f, 0.0f, static_cast<float>(width), barHeight});
    drawFullScreenButton();
  }
  glDisable(GL_BLEND);
  glfwSwapBuffers(window_);
  glfwMakeContextCurrent(mainWindow_);
}

}  // namespace tessaline
