#pragma once
// The video editor's right-hand side: the viewer, the "RGB" window and the keyframe sheet.
#include "app_state.h"
#include "viewer.h"

namespace tessaline {

struct ViewerOptions {
  bool detached = false;  // "分离查看器": the keyframe sheet takes the viewer's place
  int safeArea = 0;       // index of the "##SafeArea" list
  int exportWidth = 4800;
  int exportHeight = 2880;
  float sheetFirstLineY = -1.0f;  // screen y of the separator under "分离查看器"; below 0: unknown
};

// The editor frame's GL step (after playback, before the panels): refresh, uploads, viewer render.
void refreshEditorViewer(AppState& state, ViewerState& viewer, const ViewerOptions& options);
// After the panels: the embedded viewer or the keyframe sheet, and the RGB window.
void drawViewerAndSheets(AppState& state, ViewerState& viewer, const ViewerOptions& options);

}  // namespace tessaline
