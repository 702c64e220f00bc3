#pragma once
// The video editor's right-hand side: the viewer, the "RGB" window and the keyframe sheet.
#include <imgui.h>

#include <memory>

#include "app_state.h"
#include "viewer.h"
#include "viewer_window.h"

namespace tessaline {

struct ViewerOptions {
  bool detached = false;  // "分离查看器": the keyframe sheet takes the viewer's place
  int safeArea = 0;       // index of the "##SafeArea" list
  int exportWidth = 4800;
  int exportHeight = 2880;
  float sheetFirstLineY = -1.0f;  // screen y of the separator under "分离查看器"; below 0: unknown
  GLFWwindow* mainWindow = nullptr;  // none: the detached viewer has no window of its own
};

// The detached viewer's bar, laid out as the GUI library lays out a menu bar in the current style
// and font: the caption "点云预览", then 12 pixels after it the square full-screen button, the bar's
// height less 4.
struct DetachedBar {
  float height = 0.0f;
  ImVec2 caption;
  Box button;
};
DetachedBar detachedViewerBar();

// The editor frame's GL step (after playback, before the panels): refresh, uploads, viewer render.
void refreshEditorViewer(AppState& state, ViewerState& viewer, const ViewerOptions& options);
// After the panels: the embedded viewer, or the detached one in `detached` (opened on the first
// detached frame, closed when attached again) with the keyframe sheet; and the RGB window.
void drawViewerAndSheets(AppState& state, ViewerState& viewer, const ViewerOptions& options,
                         std::unique_ptr<DetachedViewerWindow>* detached = nullptr);

// The frame loop's viewer, kept for the whole run (the sheet's zoom with it).
struct EditorViewer {
  ViewerState viewer;
  std::unique_ptr<DetachedViewerWindow> detached;
  ViewerOptions options;
};
EditorViewer& editorViewer();
// The two steps of the editor frame with the frame loop's viewer, the main window's context current:
// after playback advanced, and after the panels were drawn.
void refreshEditorViewerFrame(AppState& state, bool detached, int safeArea);
void drawEditorViewer(AppState& state);
// Off the editor screen the detached window has nothing to show: it closes.
void closeDetachedViewer();
// At shutdown, while the main window's context is still current.
void releaseEditorViewer();

}  // namespace tessaline
