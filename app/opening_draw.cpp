/*
 * Draws the version-choice screen, the loading window and the readable-part popup with Dear ImGui,
 * leaving each decision to the AppState functions it calls. The version screen is a fixed window.
 * It has a bordered list of version rows, a details pane beside it and a button row below. Each
 * row asks the browser for its preview only while it is visible or selected. Two small RAII
 * classes pair ImGui's Begin/End and Push/Pop calls, so an early return cannot leave them
 * unbalanced.
 */
#include "opening_draw.h"

#include <imgui.h>

#include <cfloat>
#include <string>

#include "media_browser_draw.h"
#include "version_select.h"
#include "widgets.h"

namespace tessaline {

namespace {

constexpr const char* kLoadingTitle = "正在加载点云视频";
// Rows sit kRowPitch apart, but the selectable is only kRowHeight tall, which leaves an 8-pixel
// gap. The thumbnail and the text are placed from the row's top corner using the offsets below.
constexpr float kRowPitch = 130.0f;
constexpr float kRowHeight = 122.0f;
const ImVec2 kRowThumbnailOffset(8.0f, 29.0f);
const ImVec2 kRowThumbnailSize(126.0f, 76.0f);
const ImVec2 kRowTextOffset(150.0f, 30.0f);
const ImVec2 kButtonSize(160.0f, 32.0f);
// The list and details panes get a height of -kButtonRowHeight, meaning the window's remaining
// height minus this amount, so the button row fits underneath.
constexpr float kButtonRowHeight = 55.0f;

class BorderedChild {
 public:
  // ImGui needs EndChild after every BeginChild, whatever BeginChild returned, so the destructor
  // calls it without a condition.
  BorderedChild(const char* name, const ImVec2& size) { ImGui::BeginChild(name, size, true); }
  ~BorderedChild() { ImGui::EndChild(); }
  BorderedChild(const BorderedChild&) = delete;
  BorderedChild& operator=(const BorderedChild&) = delete;
};

class IdScope {
 public:
  explicit IdScope(const std::string& id) { ImGui::PushID(id.c_str()); }
  ~IdScope() { ImGui::PopID(); }
  IdScope(const IdScope&) = delete;
  IdScope& operator=(const IdScope&) = delete;
};

ImVec2 offset(const ImVec2& a, const ImVec2& b) { return ImVec2(a.x + b.x, a.y + b.y); }

// The preview, or the placeholder of one that was not asked for yet; its error as tooltip.
void drawPreview(const pcv0930::PreviewTexture* preview, const ImVec2& position, const ImVec2& size) {
  // A null preview is drawn as a default-made texture, which is the placeholder. The tooltip needs
  // both the mouse inside the thumbnail rectangle and the current window hovered, so a window
  // lying over the thumbnail keeps it from showing.
  pcv0930::drawThumbnail(preview ? *preview : pcv0930::PreviewTexture{}, position, size);
  if (preview && !preview->message.empty() && ImGui::IsMouseHoveringRect(position, offset(position, size)) &&
      ImGui::IsWindowHovered()) {
    ImGui::SetTooltip("%s", preview->message.c_str());
  }
}

void drawVersionRow(AppState& state, const std::string& version) {
  // The version name becomes the ID scope, so rows that share labels and widgets do not clash. The
  // text after "##" in the label is part of the ID but is not shown.
  IdScope id(version);
  const ImVec2 rowTop = ImGui::GetCursorScreenPos();
  const float rowWidth = ImGui::GetContentRegionAvail().x;
  const bool selected = version == state.selectedVersion;
  const std::string label = versionRowTitle(state, version) + "##行";
  if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick, ImVec2(0.0f, kRowHeight))) {
    selectVersion(state, version);
    // The double click is only stored here. drawVersionSelect then acts on it after the list's
    // child window has ended, on the same path as the start button.
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) state.versionRowDoubleClicked = true;
  }
  // Only rows on screen, plus the selected one, request previews, so a long list does not ask for
  // every thumbnail at once.
  if (ImGui::IsItemVisible() || selected) {
    state.browser.request(state.currentItem, version, versionPreviewParams(state, version), false);
  }
  const pcv0930::PreviewTexture* preview = versionPreview(state, version);
  drawPreview(preview, offset(rowTop, kRowThumbnailOffset), kRowThumbnailSize);

  const VersionRowText text = versionRowText(state, version, preview);
  const float textWidth = rowWidth - kRowTextOffset.x;
  // After the selectable, the cursor moves back up into the row so the text is drawn beside the
  // thumbnail. The last SetCursorScreenPos then jumps to the next row's top, kRowPitch below.
  ImGui::SetCursorScreenPos(offset(rowTop, kRowTextOffset));
  ImGui::BeginGroup();
  for (const std::string& line : text.lines) {
    // Each line is shortened to fit the width beside the thumbnail, measured with the current
    // font.
    const std::string shown =
        ellipsize(line, textWidth, [](const std::string& candidate) { return ImGui::CalcTextSize(candidate.c_str()).x; });
    if (text.dimmed) {
      ImGui::TextDisabled("%s", shown.c_str());
    } else {
      ImGui::TextUnformatted(shown.c_str());
    }
  }
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos(ImVec2(rowTop.x, rowTop.y + kRowPitch));
}

void drawVersionList(AppState& state, float width) {
  BorderedChild child(kVersionListChild, ImVec2(width, -kButtonRowHeight));
  for (const std::string& version : state.versions) drawVersionRow(state, version);
  // The cursor was last moved by SetCursorScreenPos. This empty item makes the child's scroll
  // range reach the end of the last row.
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
  // Durations are requested for every version, on screen or not, and only after the rows are
  // drawn.
  for (const std::string& version : state.versions) state.browser.requestDuration(state.currentItem, version);
}

void drawVersionDetails(AppState& state) {
  BorderedChild child(kVersionDetailsChild, ImVec2(0.0f, -kButtonRowHeight));
  const float width = ImGui::GetContentRegionAvail().x;
  // The preview spans the pane's width at a 0.6 ratio, so a 400-wide pane gives a 240-tall
  // thumbnail. The Dummy then moves the cursor below that space.
  const ImVec2 thumbnailSize(width, width * 0.6f);
  const pcv0930::PreviewTexture* preview = versionPreview(state, state.selectedVersion);
  drawPreview(preview, ImGui::GetCursorScreenPos(), thumbnailSize);
  ImGui::Dummy(thumbnailSize);

  const VersionDetails details = versionDetails(state, preview);
  ImGui::TextUnformatted(details.selection.c_str());
  for (const std::string& fact : details.facts) ImGui::TextUnformatted(fact.c_str());
  ImGui::Separator();
  ImGui::TextUnformatted("备注");
  ImGui::TextWrapped("%s", details.note.c_str());
  if (!details.strayExports.empty()) {
    ImGui::TextWrapped("以下历史导出图片缺少可恢复的编辑参数：");
    for (const std::string& file : details.strayExports) ImGui::TextWrapped("%s", file.c_str());
  }
}

}  // namespace

void drawVersionSelect(AppState& state, const ImVec2& pos, const ImVec2& size) {
  pcv0930::PublicStyle style;
  pcv0930::PlacedWindow window(kVersionSelectTitle, pos, size,
                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  if (!window) return;
  ImGui::TextUnformatted(versionSelectHeader(state).c_str());
  if (!state.status.empty()) ImGui::TextWrapped("%s", state.status.c_str());
  ImGui::Separator();
  // The selected version's preview is requested every frame, ahead of the list, with the final
  // flag true; the row requests pass false.
  state.browser.request(state.currentItem, state.selectedVersion, versionPreviewParams(state, state.selectedVersion),
                        true);

  // The list takes 56% of the viewport's width. The details pane, given width 0, fills what is
  // left.
  drawVersionList(state, ImGui::GetMainViewport()->Size.x * 0.56f);
  ImGui::SameLine();
  drawVersionDetails(state);

  bool start = false;
  if (ImGui::Button(kBackToBrowserButton, kButtonSize)) returnToBrowser(state);
  ImGui::SameLine();
  if (ImGui::Button(kStartEditingButton, kButtonSize)) start = true;
  if (state.versionRowDoubleClicked) {
    state.versionRowDoubleClicked = false;
    start = true;
  }
  // If the back button already took the screen away from version selection this frame, a pending
  // start is dropped. The double-click flag has been cleared either way.
  if (start && state.screen == Screen::VersionSelect) startEditing(state, state.selectedVersion);
}

void drawLoading(AppState& state) {
  const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
  pcv0930::PlacedWindow window(kLoadingTitle, ImVec2(centre.x - 260.0f, centre.y - 120.0f), ImVec2(520.0f, 240.0f),
                               ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
  if (!window) return;
  const pcv0930::LoadProgress& progress = *state.loadProgress;
  ImGui::TextUnformatted(state.currentItem.name.c_str());
  ImGui::TextUnformatted(pcv0930::versionTitle(state.selectedVersion, state.projectPrefix).c_str());
  ImGui::TextUnformatted(pcv0930::loadingStageLabel(progress.stage.load()));
  // progress counts up to 10000, so 2500 draws a quarter-filled bar. A width of -FLT_MIN stretches
  // the bar to the window's right edge.
  ImGui::ProgressBar(static_cast<float>(progress.progress.load()) / 10000.0f, ImVec2(-FLT_MIN, 20.0f));
  ImGui::Text("分卷 %llu / %llu", static_cast<unsigned long long>(progress.segment.load()),
              static_cast<unsigned long long>(progress.segmentCount.load()));
  if (ImGui::Button("取消加载", ImVec2(130.0f, 30.0f))) cancelLoading(state);
}

void drawReadablePartOffer(AppState& state) {
  // Zero means no offer is pending. Any other value is passed on to readablePartQuestion.
  if (state.readablePartOffer == 0) return;
  // The popup is opened again on any frame where the offer is pending and the popup is not open.
  if (!ImGui::IsPopupOpen(kReadablePartTitle)) ImGui::OpenPopup(kReadablePartTitle);
  // Centred when it first appears; ImGuiCond_Appearing leaves it free to move after that.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(kReadablePartTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::TextUnformatted(readablePartQuestion(state.readablePartOffer).c_str());
  if (ImGui::Button("打开可读部分", ImVec2(130.0f, 30.0f))) {
    openReadablePart(state);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("取消", ImVec2(100.0f, 30.0f))) {
    declineReadablePart(state);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tessaline
