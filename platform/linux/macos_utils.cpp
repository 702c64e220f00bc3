/*
 * Answers the desktop functions with Linux means. File and folder choosers run zenity, or kdialog
 * when zenity is absent, as child programs and read the chosen path from their output. Window
 * floating and borderless full screen use GLFW window attributes. Full screen keeps one saved slot
 * holding the window's rectangle, decoration and floating state. The slot is filled on entry and
 * emptied on exit, and exit acts only on the window held there. The target monitor is chosen by
 * screen geometry from the monitors GLFW reports.
 */
#include "macos_utils.h"

#include <GLFW/glfw3.h>

#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "screen_geometry.h"

namespace {

enum class ChooserKind { Folder, File };

const char* chooserTitle(ChooserKind kind) {
  return kind == ChooserKind::Folder ? "选择文件夹" : "选择点云照片或视频";
}

// For example, "/home/a" becomes "/home/a/", and "/home/a/" is kept as it is.
std::string withTrailingSlash(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

std::vector<std::string> zenityArguments(const std::string& zenity, ChooserKind kind, const std::string& start) {
  std::vector<std::string> arguments{zenity, "--file-selection"};
  if (kind == ChooserKind::Folder) arguments.push_back("--directory");
  arguments.push_back(std::string("--title=") + chooserTitle(kind));
  // The trailing slash makes zenity open inside the folder instead of selecting it in its parent.
  if (!start.empty()) arguments.push_back("--filename=" + withTrailingSlash(start));
  return arguments;
}

std::vector<std::string> kdialogArguments(const std::string& kdialog, ChooserKind kind, const std::string& start) {
  // kdialog takes the title as a separate argument and the start folder as a trailing positional
  // argument, unlike zenity's --option=value form.
  std::vector<std::string> arguments{kdialog, "--title", chooserTitle(kind),
                                     kind == ChooserKind::Folder ? "--getexistingdirectory" : "--getopenfilename"};
  if (!start.empty()) arguments.push_back(start);
  return arguments;
}

// The dialog command for the first tool found on PATH; empty when neither is installed.
std::vector<std::string> chooserCommand(ChooserKind kind, const std::string& start) {
  // zenity is preferred; kdialog is tried only when zenity is not found.
  if (const std::string zenity = platform::findOnPath("zenity"); !zenity.empty())
    return zenityArguments(zenity, kind, start);
  if (const std::string kdialog = platform::findOnPath("kdialog"); !kdialog.empty())
    return kdialogArguments(kdialog, kind, start);
  return {};
}

std::string runChooser(ChooserKind kind, const std::string& start, std::string* status) {
  const std::vector<std::string> command = chooserCommand(kind, start);
  if (command.empty()) {
    // status is written only in this case. A cancelled or failed dialog leaves it as the caller
    // set it.
    if (status != nullptr) *status = pcp::kNoChooserStatus;
    return {};
  }
  std::string answer;
  // A dialog that exits with a non-zero status, as on cancel, gives an empty answer.
  if (!platform::runForOutput(command, answer)) return {};
  // Only one trailing line break is removed; without this it would become part of the file name.
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// Filled by a desktop open-request hook; Linux has none yet, so it stays empty.
std::string s_pending_media;

// Holds what borderless full screen changes and what exit puts back.
struct WindowState {
  platform::ScreenArea area;
  bool decorated = true;
  bool floating = false;
};

// One slot, as one window at a time can be borderless full screen.
struct SavedWindow {
  GLFWwindow* window = nullptr;
  WindowState state;
};
SavedWindow s_saved_window;

WindowState currentState(GLFWwindow* window) {
  WindowState state;
  glfwGetWindowPos(window, &state.area.x, &state.area.y);
  glfwGetWindowSize(window, &state.area.width, &state.area.height);
  state.decorated = glfwGetWindowAttrib(window, GLFW_DECORATED) == GLFW_TRUE;
  state.floating = glfwGetWindowAttrib(window, GLFW_FLOATING) == GLFW_TRUE;
  return state;
}

// Every monitor with a video mode, primary first (GLFW lists the primary monitor first).
std::vector<platform::ScreenArea> monitorAreas() {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  std::vector<platform::ScreenArea> areas;
  for (int index = 0; index < count; ++index) {
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[index]);
    // Monitors without a current video mode are left out, so indexes into the result can differ
    // from GLFW's list.
    if (mode == nullptr) continue;
    platform::ScreenArea area;
    glfwGetMonitorPos(monitors[index], &area.x, &area.y);
    area.width = mode->width;
    area.height = mode->height;
    areas.push_back(area);
  }
  return areas;
}

}  // namespace

namespace pcp {
std::string chooseFolder(const std::string& start, std::string* status) {
  return runChooser(ChooserKind::Folder, start, status);
}
}  // namespace pcp

std::string macos_choose_media_file(const std::string& start, std::string* status) {
  return runChooser(ChooserKind::File, start, status);
}

bool platform_has_dialog_tool() {
  // This is the same search as chooserCommand, so true means a chooser can be run.
  return !platform::findOnPath("zenity").empty() || !platform::findOnPath("kdialog").empty();
}

void macos_install_media_open_handler() {}

// Takes the pending path and leaves an empty string behind, so each request is returned once.
std::string macos_take_open_media() { return std::exchange(s_pending_media, std::string()); }

// A null window is ignored; GLFW_FLOATING keeps the window above others.
extern "C" void macos_set_window_floating(void* window, bool floating) {
  if (window == nullptr) return;
  glfwSetWindowAttrib(static_cast<GLFWwindow*>(window), GLFW_FLOATING, floating ? GLFW_TRUE : GLFW_FALSE);
}

extern "C" bool macos_enter_borderless_fullscreen(void* handle) {
  if (handle == nullptr) return false;
  GLFWwindow* window = static_cast<GLFWwindow*>(handle);
  const WindowState before = currentState(window);
  // The state is stored before any attribute changes, so exit restores the window as it was before
  // this entry.
  s_saved_window = {window, before};
  glfwSetWindowAttrib(window, GLFW_DECORATED, GLFW_FALSE);
  glfwSetWindowAttrib(window, GLFW_FLOATING, GLFW_TRUE);
  const std::vector<platform::ScreenArea> monitors = monitorAreas();
  // With no monitor known, the window is only undecorated and floating; the call still reports
  // success and exit can restore it.
  if (monitors.empty()) return true;
  // Moved before it grows and shrunk before it moves back, so it does not briefly cover two monitors.
  const platform::ScreenArea& monitor = monitors[platform::monitorForFullScreen(monitors, before.area)];
  glfwSetWindowPos(window, monitor.x, monitor.y);
  glfwSetWindowSize(window, monitor.width, monitor.height);
  return true;
}

extern "C" void macos_exit_borderless_fullscreen(void* handle) {
  // Only the window saved by entry is restored. Another window, or a second exit after the slot
  // was emptied, does nothing.
  if (handle == nullptr || handle != s_saved_window.window) return;
  GLFWwindow* window = static_cast<GLFWwindow*>(handle);
  // The slot is emptied at once, so a repeated exit finds no matching window.
  const WindowState saved = std::exchange(s_saved_window, SavedWindow{}).state;
  glfwSetWindowAttrib(window, GLFW_DECORATED, saved.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwSetWindowAttrib(window, GLFW_FLOATING, saved.floating ? GLFW_TRUE : GLFW_FALSE);
  glfwSetWindowSize(window, saved.area.width, saved.area.height);
  glfwSetWindowPos(window, saved.area.x, saved.area.y);
}
