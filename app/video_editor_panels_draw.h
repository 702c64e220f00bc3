#pragma once
// The video editor's edit controls panel and timeline panel; the decisions are in video_editor.h
// and timeline_view.h.
#include "app_state.h"

namespace tessaline {

inline constexpr const char* kEditControlsTitle = "编辑控制";
inline constexpr const char* kTimelinePanelTitle = "Timeline Panel";
inline constexpr const char* kToastWindow = "##Notify";
inline constexpr float kEditControlsWidth = 450.0f;
inline constexpr float kTimelinePanelHeight = 100.0f;

void drawEditControls(AppState& state);
void drawTimelinePanel(AppState& state, double now);
// The "##Notify" toast, centred, for a few seconds after it was set.
void drawToast(const VideoEditorState& editor, double now);

}  // namespace tessaline
