#pragma once
// The operating-system functions the rest of the program relies on. The names keep the macOS
// original's; this Linux build answers them with zenity/kdialog, GLFW window attributes and
// freedesktop conventions.
#include <string>

namespace pcp {
// Status line text for a caller whose chooser answered empty because no dialog tool exists.
inline constexpr const char* kNoChooserStatus = "未找到文件选择对话框：请安装 zenity 或 kdialog";

// Folder chooser; empty when cancelled or when no dialog tool is installed. `status`, when given,
// is set to kNoChooserStatus when no tool is installed and left as it is otherwise.
std::string chooseFolder(const std::string& start, std::string* status = nullptr);
}  // namespace pcp

// File chooser with the same answers and `status` as pcp::chooseFolder.
std::string macos_choose_media_file(const std::string& start, std::string* status = nullptr);
// True when a desktop dialog tool (zenity or kdialog) was found on PATH.
bool platform_has_dialog_tool();

void macos_install_media_open_handler();
// The path the desktop asked to open since the last call, or empty. Linux has no such request:
// files arrive by command line and drag and drop.
std::string macos_take_open_media();

// `window` is the GLFWwindow* of the window in question.
extern "C" void macos_set_window_floating(void* window, bool floating);
// Undecorated and floating over the monitor that holds the window's centre (the primary monitor
// when the centre is on none). The window's previous rectangle, decoration and floating state are
// remembered for the exit; a second entry remembers the full-screen state instead.
extern "C" bool macos_enter_borderless_fullscreen(void* window);
extern "C" void macos_exit_borderless_fullscreen(void* window);
