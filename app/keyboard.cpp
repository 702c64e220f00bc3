#include "keyboard.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>

#include "key_taps.h"

namespace tessaline {

namespace {

KeyTaps& keyTaps() {
  static KeyTaps taps;
  return taps;
}

}  // namespace

bool initWindowInput(GLFWwindow* mainWindow) {
  // Installed first, so that the back-end's key callback calls it for every key of the main window
  // (and of the detached viewer, which reports its keys as the main window's).
  glfwSetKeyCallback(mainWindow, [](GLFWwindow*, int key, int, int action, int) {
    if (action == GLFW_PRESS) keyTaps().press(key);
    if (action == GLFW_RELEASE) keyTaps().release(key);
  });
  return ImGui_ImplGlfw_InitForOpenGL(mainWindow, true);
}

void beginKeyboardFrame() {
  ImGuiIO& io = ImGui::GetIO();
  keyTaps().apply(io.KeysDown);
  // The back-end derives these from the held keys as each event arrives; the taps rewrote the table.
  const auto held = [&io](int left, int right) { return io.KeysDown[left] || io.KeysDown[right]; };
  io.KeyCtrl = held(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
  io.KeyShift = held(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
  io.KeyAlt = held(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
  io.KeySuper = held(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
}

}  // namespace tessaline
