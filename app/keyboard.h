#pragma once
// One keyboard for the editor's windows: the GUI back-end reads the main window's keys, the
// detached viewer hands its own to the same handler (DetachedViewerWindow), and a frame sees every
// key that was down at any moment since the frame before. Main thread only.

struct GLFWwindow;

namespace tessaline {

// The GUI library's window-library back-end for the main window, its key presses and releases also
// followed here. Returns the back-end's answer.
bool initWindowInput(GLFWwindow* mainWindow);
// After the window library's events were polled, before the GUI frame begins.
void beginKeyboardFrame();

}  // namespace tessaline
