/*
 * Draws the photo editor each frame. drawPhotoSession first polls the session so that a finished
 * load or export is taken in. It then shows either the loading window alone, or the parameter
 * panel on the left and the preview on the right. The panel's sliders and node strip write into
 * session.params and call back into PhotoSession, which clamps the values and asks for a render.
 * renderIfNeeded runs after the panel, so edits made this frame already show in this frame's
 * preview. The export and save dialogs are modal popups, opened by request flags or buttons and
 * answered through session methods.
 */
#include "photo_session_draw.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

#include "editor_export.h"
#include "macos_utils.h"
#include "project_file.h"
#include "widgets.h"

namespace media {

namespace {

constexpr const char* kSaveDialog = "是否保存修改";
constexpr const char* kExportDialog = "导出照片参数";
const ImVec4 kHeadingColour(0.30f, 0.80f, 1.0f, 1.0f);

// Clamps gray to 0..1 and truncates the scaled value, so 0.5 gives level 127 and out-of-range
// grays draw as black or white.
ImU32 grayColour(float gray) {
  const int level = static_cast<int>(std::clamp(gray, 0.0f, 1.0f) * 255.0f);
  return IM_COL32(level, level, level, 255);
}

void heading(const char* text) { ImGui::TextColored(kHeadingColour, "%s", text); }

// The 500×180 window is centred on the editor area. Progress comes from the shared atomic the load
// job writes, and shows 0 while no progress pointer exists.
void drawLoadingWindow(PhotoSession& session, const ImVec2& pos, const ImVec2& size) {
  const ImVec2 centre(pos.x + size.x / 2, pos.y + size.y / 2);
  pcv0930::PlacedWindow window("正在加载点云照片", ImVec2(centre.x - 250, centre.y - 90), ImVec2(500, 180),
                               ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  if (!window) return;
  ImGui::TextUnformatted(session.item.name.c_str());
  ImGui::TextUnformatted("读取照片、参数与颜色");
  const int percent = session.progress ? session.progress->load() : 0;
  ImGui::ProgressBar(static_cast<float>(percent) / 100.0f, ImVec2(-1, 20));
  if (ImGui::Button("取消加载")) session.cancelLoading();
}

// The invisible button reserves the strip's area and gives the hover test. Clicks are passed in
// screen coordinates, so NodeStrip::nodeX maps them exactly as the drawing below does.
void drawNodeStrip(PhotoSession& session) {
  NodeStrip strip;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  strip.left = origin.x;
  strip.top = origin.y;
  strip.width = ImGui::GetContentRegionAvail().x;
  ImGui::InvisibleButton("##映射节点", ImVec2(strip.width, NodeStrip::kHeight));
  if (ImGui::IsItemHovered()) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) session.clickStrip(strip, mouse.x, mouse.y);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) session.rightClickStrip(strip, mouse.x, mouse.y);
  }
  // Nudges move the selected node in steps of kNodeNudgeStep, kept within 0..1.
  if (session.hasSelectedNode()) {
    if (const int d = mediaui::takeNudge(); d != 0) {
      const float position = session.selectedPoint().position;
      session.moveSelectedNode(mediaui::nudgedFloat(position, d, kNodeNudgeStep, 0.0f, 1.0f));
    }
  }

  ImDrawList* drawList = ImGui::GetWindowDrawList();
  drawList->AddRectFilled(origin, ImVec2(origin.x + strip.width, origin.y + NodeStrip::kHeight), IM_COL32(44, 48, 56, 255));
  // Lines are drawn through a sorted copy, so each segment joins neighbours by position while
  // params.nodes keeps its stored order. Each segment's colour is the mean of its two ends' grays.
  std::vector<pcp::SliderPoint> sorted = session.params.nodes;
  std::sort(sorted.begin(), sorted.end(),
            [](const pcp::SliderPoint& a, const pcp::SliderPoint& b) { return a.position < b.position; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    drawList->AddLine(ImVec2(strip.nodeX(sorted[i - 1].position), strip.middle()),
                      ImVec2(strip.nodeX(sorted[i].position), strip.middle()),
                      grayColour((sorted[i - 1].gray + sorted[i].gray) / 2), 3.0f);
  }
  // Circles are drawn in stored order, so the last node in stored order is painted on top; that is
  // the same node nodeAt picks where circles overlap.
  for (size_t i = 0; i < session.params.nodes.size(); ++i) {
    const pcp::SliderPoint& node = session.params.nodes[i];
    const ImVec2 centre(strip.nodeX(node.position), strip.middle());
    drawList->AddCircleFilled(centre, 8.0f, grayColour(node.gray));
    // The selected node gets a wider blue ring (radius 12 against 8), which is the same distance
    // as NodeStrip::kReach.
    if (static_cast<int>(i) == session.selectedNode) {
      drawList->AddCircle(centre, 12.0f, IM_COL32(100, 180, 255, 255), 0, 2.0f);
    } else {
      drawList->AddCircle(centre, 8.0f, IM_COL32(225, 230, 238, 255), 0, 2.0f);
    }
  }
  ImGui::TextDisabled("空白处添加 · 右键删除 · %zu / 32 节点", session.params.nodes.size());

  // The sliders edit local copies and go through moveSelectedNode and setSelectedNodeGray, so
  // clamping and the render request happen in the session.
  if (!session.hasSelectedNode()) return;
  float position = session.selectedPoint().position;
  if (mediaui::slider("##节点位置", &position, 0.0f, 1.0f, "位置: %.3f")) session.moveSelectedNode(position);
  float gray = session.selectedPoint().gray;
  // In colour mode the node value is labelled as brightness rather than gray.
  const char* grayFormat = session.colourMode() ? "亮度: %.3f" : "灰度: %.3f";
  if (mediaui::slider("##节点灰度", &gray, 0.0f, 1.0f, grayFormat)) session.setSelectedNodeGray(gray);
  // Preset buttons for 0.0, 0.5 and 1.0. All but the first sit on the same line, and label's 8
  // bytes hold text such as "0.5".
  for (const float preset : {0.0f, 0.5f, 1.0f}) {
    char label[8];
    std::snprintf(label, sizeof(label), "%.1f", preset);
    if (preset != 0.0f) ImGui::SameLine();
    if (ImGui::Button(label)) session.setSelectedNodeGray(preset);
  }
}

// exportDialogRequest is cleared as the popup is opened, so OpenPopup runs once per request.
void drawExportDialog(PhotoSession& session, BatchQueue& queue) {
  if (session.exportDialogRequest) {
    session.exportDialogRequest = false;
    ImGui::OpenPopup(kExportDialog);
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // The width is capped at 520 or the viewport less 24. The height may reach the viewport less 24,
  // but never less than 200.
  ImGui::SetNextWindowSizeConstraints(
      ImVec2(0, 0), ImVec2(std::min(520.0f, viewport->Size.x - 24), std::max(viewport->Size.y - 24, 200.0f)));
  if (!ImGui::BeginPopupModal(kExportDialog, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  const char* formats[] = {"JPG", "SVG（矢量）", "PLY（点云）"};
  ImGui::Combo("格式", &session.exportFormat, formats, IM_ARRAYSIZE(formats));
  ImGui::Text("输出目录：%s", session.outputFolder.c_str());
  if (ImGui::Button("选择输出目录…")) {
    const std::string chosen = pcp::chooseFolder(session.outputFolder, &session.message);
    if (!chosen.empty()) session.outputFolder = chosen;
  }
  // exportFormat 1 is SVG and 2 is PLY. Only JPG shows size fields; a change to either field makes
  // the other follow at 5:3.
  if (session.exportFormat == 1) {
    ImGui::TextWrapped("矢量画幅 5:3 · 可任意缩放，细节取决于原始点云。");
  } else if (session.exportFormat == 2) {
    ImGui::TextWrapped("%s", kPlyFormatText);
  } else {
    if (mediaui::integer("宽度", &session.exportWidth, kMinExportSize, kMaxExportWidth)) session.exportWidthChanged();
    if (mediaui::integer("高度", &session.exportHeight, kMinExportSize, kMaxExportHeight)) session.exportHeightChanged();
    ImGui::TextDisabled("画幅 5:3 · JPG 质量 95%%");
  }
  // The note is edited in place in the fixed buffer. noteText copies it up to the first null byte.
  ImGui::InputTextMultiline("备注", session.note.data(), session.note.size(), ImVec2(430, 80));
  ImGui::Text("%zu / 1000", noteCharacters(session.noteText()));
  // The start button is disabled until canStartExport allows it; starting also closes the popup.
  ImGui::BeginDisabled(!session.canStartExport(queue));
  if (ImGui::Button("开始导出", ImVec2(130, 32))) {
    session.startExport(queue);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("取消", ImVec2(100, 32))) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// True when the answer leaves the editor.
bool drawSaveDialog(PhotoSession& session) {
  if (!ImGui::BeginPopupModal(kSaveDialog, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  ImGui::TextUnformatted("当前编辑尚未保存。");
  bool leaving = false;
  bool close = false;
  // "是" leaves only when saveAndLeave wrote the version. Otherwise the popup stays open and the
  // failure message is shown below the buttons.
  if (ImGui::Button("是", ImVec2(90, 32)) && session.saveAndLeave()) leaving = close = true;
  ImGui::SameLine();
  if (ImGui::Button("否", ImVec2(90, 32))) leaving = close = true;
  ImGui::SameLine();
  // "继续编辑" clears returnAfterSave and closes the popup without leaving.
  if (ImGui::Button("继续编辑", ImVec2(120, 32))) {
    session.keepEditing();
    close = true;
  }
  // rfind with position 0 is a starts-with test, so only save failures are shown here.
  if (session.message.rfind(kPhotoSaveFailedPrefix, 0) == 0) ImGui::TextWrapped("%s", session.message.c_str());
  if (close) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  return leaving;
}

// The parameter window's contents; true when the user leaves.
bool drawParameters(PhotoSession& session, BatchQueue& queue) {
  ImGui::TextWrapped("%s", session.item.name.c_str());
  // The original version is shown by its name alone; any other version gets the "版本" prefix.
  if (session.versionName == kOriginalVersionName) {
    ImGui::TextUnformatted(kOriginalVersionName);
  } else {
    ImGui::Text("版本 %s", session.versionName.c_str());
  }
  const bool colour = session.colourMode();
  ImGui::TextDisabled("%s  ·  %u × %u  ·  %zu 点", colour ? "彩色点云" : "黑白点云", session.capture.depthWidth,
                      session.capture.depthHeight, session.capture.points.size());
  ImGui::Separator();

  // The whole parameter block is disabled until poll has created a renderer.
  ImGui::BeginDisabled(!session.renderer);
  ImGui::PushItemWidth(-1);
  PhotoParams& params = session.params;
  heading("点尺寸");
  // The results are combined with |= so every slider is still drawn after an earlier one reports
  // an edit. paramsEdited then runs at most once per frame.
  bool edited = mediaui::slider("##照片预览", &params.currentPointSize, 0.1f, 50.0f, "预览: %.1f");
  edited |= mediaui::slider("##照片渲染", &params.renderPointSize, 0.1f, 50.0f, "渲染: %.1f");
  edited |= mediaui::slider("##照片采样", &params.samplingRatio, 0.2f, 1.0f, "采样比例: %.2f");
  ImGui::Separator();
  heading(colour ? "亮度映射" : "灰度映射");
  edited |= mediaui::slider("##照片距离", &params.maxDisplayDistance, 0.1f, 15.0f, "最大: %.2f");
  if (edited) session.paramsEdited();
  drawNodeStrip(session);
  ImGui::PopItemWidth();
  ImGui::Separator();
  // Exporting is disabled while the batch queue runs. This sits inside the renderer's disabled
  // block.
  ImGui::BeginDisabled(queue.running);
  if (ImGui::Button("导出照片", ImVec2(-1, 32))) session.exportDialogRequest = true;
  ImGui::EndDisabled();
  ImGui::EndDisabled();

  bool leaving = false;
  // A pending returnRequest takes the same path as the button. When leave refuses, the save dialog
  // is opened instead.
  if (ImGui::Button("返回文件浏览", ImVec2(-1, 32)) || session.returnRequest) {
    leaving = session.leave();
    if (!leaving) ImGui::OpenPopup(kSaveDialog);
  }
  if (!session.message.empty()) ImGui::TextWrapped("%s", session.message.c_str());
  drawExportDialog(session, queue);
  // drawSaveDialog is called first so the popup is drawn every frame, even on a frame that is
  // already leaving.
  return drawSaveDialog(session) || leaving;
}

// The 1600×960 preview is scaled to fit and centred. For an 800×800 area the scale is min(800/960,
// 800/1600) = 0.5, giving 800×480 moved down by 160. UVs from (0,1) to (1,0) flip the GL texture's
// bottom-up rows.
void drawPhotoView(const PhotoSession& session, const ImVec2& pos, const ImVec2& size) {
  pcv0930::ScreenWindow window("照片画面", pos, size, ImGuiWindowFlags_NoScrollbar);
  if (!window || session.previewTexture == 0) return;
  const ImVec2 available = ImGui::GetContentRegionAvail();
  const float scale = std::min(available.y / kPreviewHeight, available.x / kPreviewWidth);
  const ImVec2 picture(kPreviewWidth * scale, kPreviewHeight * scale);
  const ImVec2 cursor = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(cursor.x + (available.x - picture.x) / 2, cursor.y + (available.y - picture.y) / 2));
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(session.previewTexture)), picture, ImVec2(0, 1),
               ImVec2(1, 0));
}

}  // namespace

// While loading, only the loading window is drawn and the editor is never left.
bool drawPhotoSession(PhotoSession& session, const ImVec2& pos, const ImVec2& size, BatchQueue& queue) {
  session.poll(queue);
  pcv0930::PublicStyle style;
  if (session.loading) {
    drawLoadingWindow(session, pos, size);
    return false;
  }
  // The panel takes 42% of the width, capped at 450 pixels.
  const float panelWidth = std::min(size.x * 0.42f, 450.0f);
  bool leaving = false;
  {
    pcv0930::ScreenWindow window("照片参数", pos, ImVec2(panelWidth, size.y));
    if (window) leaving = drawParameters(session, queue);
  }
  session.renderIfNeeded();
  drawPhotoView(session, ImVec2(pos.x + panelWidth, pos.y), ImVec2(size.x - panelWidth, size.y));
  return leaving;
}

}  // namespace media
