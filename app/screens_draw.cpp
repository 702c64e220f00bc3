/*
 * Dispatches each frame to the current screen's drawing, then draws the app-level save and export
 * dialogs. drawCurrentScreen closes the detached viewer whenever the video editor is not shown,
 * and after any screen offers the readable-part prompt. The save dialog turns each button into a
 * SaveAnswer for answerSaveDialog; the returned result decides whether the popup and the window
 * close.
 */
#include "screens_draw.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "editor_export_draw.h"
#include "media_browser_draw.h"
#include "opening_draw.h"
#include "photo_session_draw.h"
#include "video_editor_panels_draw.h"
#include "viewer_draw.h"
#include "widgets.h"

namespace tessaline {

namespace {

constexpr const char* kSaveDialogTitle = "是否保存修改";

// The style covers only the browser's drawing; the opened path is acted on after the style's scope
// ends.
void drawBrowser(AppState& state, const ImVec2& pos, const ImVec2& size) {
  std::string opened;
  {
    pcv0930::PublicStyle style;
    opened = pcv0930::drawMediaBrowser(state.browser, pos, size, state.recent.entries(), state.status);
  }
  if (!opened.empty()) openListedPath(state, opened);
}

// One time value is used for playback, timeline and toast this frame. Playback advances before the
// viewer frame is refreshed, so the viewer shows the new position.
void drawVideoEditor(AppState& state) {
  const double now = ImGui::GetTime();
  advancePlayback(state.videoEditor, now);
  refreshEditorViewerFrame(state, state.editorView.detachedViewer, state.videoEditor.safeArea);
  drawEditControls(state);
  drawTimelinePanel(state, now);
  drawEditorViewer(state);
  drawToast(state.videoEditor, now);
}

}  // namespace

void drawCurrentScreen(AppState& state, const ImVec2& pos, const ImVec2& size) {
  if (state.screen != Screen::VideoEditor) closeDetachedViewer();
  switch (state.screen) {
    case Screen::Browser:
      drawBrowser(state, pos, size);
      break;
    case Screen::VersionSelect:
      drawVersionSelect(state, pos, size);
      break;
    case Screen::Loading:
      drawLoading(state);
      break;
    case Screen::PhotoEditor:
      // The photo editor is left only when drawPhotoSession reports it.
      if (media::drawPhotoSession(state.photoSession, pos, size, state.queue)) leavePhotoEditor(state);
      break;
    case Screen::VideoEditor:
      drawVideoEditor(state);
      break;
  }
  drawReadablePartOffer(state);
}

bool drawSaveDialog(AppState& state) {
  // The IsPopupOpen check keeps a standing request from reopening the popup every frame.
  if (state.saveDialogRequested && !ImGui::IsPopupOpen(kSaveDialogTitle)) ImGui::OpenPopup(kSaveDialogTitle);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float width = std::min(viewport->Size.x - 24.0f, 480.0f);
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, std::max(viewport->Size.y - 24.0f, 200.0f)));
  if (!ImGui::BeginPopupModal(kSaveDialogTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  ImGui::TextUnformatted("当前编辑尚未保存。");
  SaveDialogResult result;
  if (ImGui::Button("是", ImVec2(90, 32))) result = answerSaveDialog(state, SaveAnswer::Save, ImGui::GetTime());
  ImGui::SameLine();
  if (ImGui::Button("否", ImVec2(90, 32))) result = answerSaveDialog(state, SaveAnswer::Discard, ImGui::GetTime());
  ImGui::SameLine();
  if (ImGui::Button("继续编辑", ImVec2(120, 32))) result = answerSaveDialog(state, SaveAnswer::ContinueEditing, ImGui::GetTime());
  // Only a status that starts with the save-failed prefix is shown inside the dialog.
  if (state.status.rfind(kSaveFailedPrefix, 0) == 0) ImGui::TextWrapped("%s", state.status.c_str());
  if (result.closeDialog) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  return result.closeWindow;
}

void drawExportDialogs(AppState& state) {
  // Export dialogs exist only for the video editor, so other screens draw none.
  if (state.screen != Screen::VideoEditor) return;
  VideoEditorState& editor = state.videoEditor;
  media::EditorExportSource source = editorExportSource(state);
  media::drawEditorExportDialogs(*editor.exporter, editor.exportDialogs, source, state.status, media::Clock::now());
}

}  // namespace tessaline
