/*
 * Sends the command line to one of the program's modes and, for the interactive editor, owns the
 * whole lifetime of the window, the GUI context, the GL objects and AppState. Help, version,
 * inspection, repair and farm export all return before any window-library setup. The export-job
 * mode needs only an offscreen GL context. The interactive path creates a GLFW window and runs the
 * frame loop until a close is accepted. It then tears everything down so that GL objects are
 * deleted while the context still lives, and AppState goes last.
 */
#include "gui_main.h"

#include <epoxy/gl.h>
// After epoxy, which provides the GL declarations GLFW would otherwise include.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl2.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "batch_queue_draw.h"
#include "command_line.h"
#include "export_job.h"
#include "farm_command.h"
#include "ffmpeg.h"
#include "graphical_session.h"
#include "keyboard.h"
#include "media_report.h"
#include "macos_utils.h"
#include "offscreen_gl.h"
#include "platform_paths.h"
#include "repair_command.h"
#include "screens_draw.h"
#include "settings.h"
#include "tool_path.h"
#include "video_program.h"
#include "viewer_draw.h"
#include "widgets.h"

namespace tessaline {

namespace {

// Printed in place of starting GLFW, so that a terminal without a desktop gets this text rather
// than a window-library error.
constexpr const char* kNoGraphicalSession =
    "tessaline: the editor needs a graphical session, but neither DISPLAY nor WAYLAND_DISPLAY names a display "
    "that opens; the headless modes --inspect-media, --media-export-job, --farm-export-job and --repair-recording "
    "work without one (see tessaline --help)\n";

void glfwErrorCallback(int error, const char* description) {
  std::fprintf(stderr, "GLFW Error %d: %s\n", error, description);
}

int runInspection(const std::string& path) { return inspectMedia(path, std::cout, std::cerr); }

// If the offscreen context cannot be created, the mode returns 1. A failed point-program build
// only prints and lets the job run. The context is a local, so deleteVideoPointProgram runs while
// it still exists.
int runExportJobMode(const std::string& jobPath) {
  std::string error;
  const auto context = platform::OffscreenGlContext::create(error);
  if (!context) {
    std::fprintf(stderr, "--media-export-job: %s\n", error.c_str());
    return 1;
  }
  // There is no status line in this mode: the job's log gets the failure.
  std::string status;
  if (!initVideoPointProgram(status)) std::fprintf(stderr, "--media-export-job: %s\n", status.c_str());
  const int result = media::runExportJob(jobPath);
  deleteVideoPointProgram();
  return result;
}

// Runs once per frame, after all drawing. The framebuffer size is read each time, so a resized
// window still fills the viewport.
void renderFrame(GLFWwindow* window) {
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.07f, 0.07f, 0.08f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void runFrameLoop(GLFWwindow* window, AppState& state) {
  while (true) {
    // handleCloseRequest decides what a close request does. LeaveLoop ends the loop. Any other
    // outcome withdraws the request. KeepOpenSkipFrame also starts the loop over at once, with no
    // event poll, drawing or swap in that pass.
    if (glfwWindowShouldClose(window)) {
      const CloseOutcome outcome = handleCloseRequest(state);
      if (outcome == CloseOutcome::LeaveLoop) break;
      glfwSetWindowShouldClose(window, GLFW_FALSE);
      if (outcome == CloseOutcome::KeepOpenSkipFrame) continue;
    }
    glfwPollEvents();
    // Must come after glfwPollEvents and before ImGui::NewFrame: it rewrites the held-key table
    // from the key events just polled.
    beginKeyboardFrame();
    takeOpenRequest(state, macos_take_open_media());

    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    mediaui::updateKeyboardNudge();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();

    // Background results are collected before any drawing, so this frame shows the queue, browser
    // and loading work that finished since the last one.
    state.queue.poll();
    state.browser.poll();
    relayBrowserAndQueue(state);
    handlePendingOpen(state);
    pollVideoLoading(state);

    stepEditorExport(state, media::Clock::now());
    drawCurrentScreen(state, viewport->Pos, viewport->Size);
    const bool dialogAskedToClose = drawSaveDialog(state);
    drawExportDialogs(state);
    // Only the flag is raised here; the check at the top of the next pass handles it.
    if (dialogAskedToClose || finalQuitTest(state)) glfwSetWindowShouldClose(window, GLFW_TRUE);
    media::drawBatchQueue(state.queue);
    renderFrame(window);
  }
}

// Returns 1 if GLFW cannot start or the window cannot be made, and 0 once the frame loop has ended
// and everything is released.
int runInteractive(const std::string& commandLineOpenPath) {
  if (!glfwInit()) return 1;
  GLFWwindow* window = glfwCreateWindow(1600, 1000, "Tessaline", nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // The GUI library keeps the pointer, so the string lives until the context is destroyed.
  const std::string layoutFile = layoutFilePath(prepareSettingsFolder());
  io.IniFilename = layoutFile.empty() ? nullptr : layoutFile.c_str();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  loadInterfaceFont(*io.Fonts);
  applyInterfaceStyle();
  initWindowInput(window);
  ImGui_ImplOpenGL2_Init();

  RecentFiles recent(recentFilesStorePath(), legacyRecentFilesPath());
  recent.read();

  std::string gpuStatus;
  // A failed point-program build is not fatal here: its message becomes the first status line, set
  // just below.
  initVideoPointProgram(gpuStatus);
  GLuint viewerPointBuffer = 0;
  glGenBuffers(1, &viewerPointBuffer);

  macos_install_media_open_handler();
  auto state = std::make_unique<AppState>(std::move(recent));
  state->viewerPointBuffer = viewerPointBuffer;
  if (!gpuStatus.empty()) state->status = gpuStatus;
  state->browser.navigate(firstFolder(state->pathBuffer.data(), platform::homeFolder()), true);

  // The drop callback is a capture-less lambda, so the window's user pointer carries the
  // pending-open string to it. AppState lives on the heap until after glfwDestroyWindow, so the
  // pointer stays valid while drops can arrive.
  glfwSetWindowUserPointer(window, &state->pendingOpenPath);
  glfwSetDropCallback(window, [](GLFWwindow* dropped, int count, const char** paths) {
    acceptDroppedPaths(*static_cast<std::string*>(glfwGetWindowUserPointer(dropped)), count, paths);
  });
  // This path is opened by handlePendingOpen in the first frame, the same way a dropped file is.
  state->pendingOpenPath = commandLineOpenPath;

  runFrameLoop(window, *state);
  // No task runs now (a close waits for the batch to stop), and no list would name their files again.
  state->queue.removeJobFiles();

  state->photoSession.cancelLoading();
  state->photoSession.releaseGpu();
  state->videoLoading.cancel();
  state->browser.clearTextures(false);
  releaseEditorViewer();
  // Its GL objects go while the context lives; a running export's partial files go with it.
  state->videoEditor.exporter.reset();
  // The GUI back-ends and context go first. Then the viewer buffer and point program are deleted.
  // All GL deletions come before glfwDestroyWindow, which takes the context with it.
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glDeleteBuffers(1, &state->viewerPointBuffer);
  state->viewerPointBuffer = 0;
  deleteVideoPointProgram();
  glfwDestroyWindow(window);
  glfwTerminate();
  state.reset();
  return 0;
}

}  // namespace

// The headless modes return before the display check, so they work without a display. Only
// interactive mode checks for a graphical session. Export-job mode passes through the setup below
// but uses an offscreen context.
int guiMain(int argc, char** argv) {
  const CommandLine commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (commandLine.mode == RunMode::Help || commandLine.mode == RunMode::Version) {
    std::cout << (commandLine.mode == RunMode::Help ? usageText() : versionText()) << std::flush;
    return 0;
  }
  if (commandLine.mode == RunMode::InspectMedia) return runInspection(commandLine.modeArgument);
  if (commandLine.mode == RunMode::RepairRecording) {
    return repairRecordingCommand(commandLine.modeArgument, commandLine.repairOutput, std::cout, std::cerr);
  }
  if (commandLine.mode == RunMode::FarmExportJob) {
    extendToolSearchPathOnce();
    std::error_code ignored;
    // The error_code overload keeps a resolution failure from throwing, and that error is ignored.
    // The resolved path is what the farm jobs run.
    const std::string program = std::filesystem::weakly_canonical(platform::executablePath(), ignored).string();
    return farmExportCommand(commandLine.modeArgument, program, std::cout, std::cerr);
  }
  if (commandLine.mode == RunMode::Interactive && !graphicalSessionAvailable()) {
    std::fputs(kNoGraphicalSession, stderr);
    return 1;
  }
  extendToolSearchPathOnce();
  setFfmpegPath(findFfmpegPath());
  // With SIGPIPE ignored, a write to a pipe whose reader has gone returns an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  glfwSetErrorCallback(glfwErrorCallback);
  if (commandLine.mode == RunMode::ExportJob) return runExportJobMode(commandLine.modeArgument);
  return runInteractive(commandLine.pendingOpenPath);
}

}  // namespace tessaline
