/*
 * Draws the media browser screen with Dear ImGui: a toolbar, three columns (places and recent
 * files, the folder levels, the filtered card grid) and a bottom bar. No widget acts on navigation
 * at once; each writes its choice into a per-frame Frame, a folder into target and a capture into
 * opened. Only after the window is closed does drawMediaBrowser pass target to MediaBrowser::goTo
 * and return opened. Cards request their previews while visible and draw whatever texture entry
 * the browser holds, while selecting, filtering and exporting are left to MediaBrowser's
 * operations.
 */
#include "media_browser_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "directory_listing.h"
#include "macos_utils.h"
#include "preview_jobs.h"
#include "widgets.h"

namespace fs = std::filesystem;

namespace pcv0930 {

namespace {

constexpr float kBarHeight = 32.0f;
// Height kept below the three columns for the separator and the bar drawn after them.
constexpr float kBelowColumns = 48.0f;

ImU32 rgb(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }

// A path ending in a separator has an empty filename, so the parent's is used: "/Users/a/" gives
// "a". For "/" both are empty and the path itself is returned.
std::string lastComponent(const std::string& path) {
  const fs::path folder = fs::path(path);
  const std::string name = folder.filename().string();
  if (!name.empty()) return name;
  const std::string parent = folder.parent_path().filename().string();
  return parent.empty() ? path : parent;
}

// What one drawing pass collects. Both strings start empty and stay empty when nothing was chosen;
// status is the caller's string, written by the choosers.
struct Frame {
  MediaBrowser& browser;
  const ImVec2 size;
  std::string& status;
  std::string target;  // the folder to show after this frame
  std::string opened;  // the capture to open
};

void drawToolbar(Frame& frame) {
  MediaBrowser& browser = frame.browser;
  if (ImGui::Button("<")) frame.target = browser.historyBack();
  ImGui::SameLine();
  if (ImGui::Button(">")) frame.target = browser.historyForward();
  ImGui::SameLine();
  // At the root, parent_path of "/" is "/", so this asks for the root again.
  if (ImGui::Button("上一级")) frame.target = fs::path(browser.currentPath).parent_path().string();
  ImGui::SameLine();
  // The path field takes what the fixed-width buttons leave, but never less than 180 pixels.
  ImGui::SetNextItemWidth(std::max(frame.size.x - 440.0f, 180.0f));
  // With EnterReturnsTrue the typed text becomes the target only on Enter, not on each keystroke.
  if (ImGui::InputText("##目录", browser.pathText.data(), browser.pathText.size(),
                       ImGuiInputTextFlags_EnterReturnsTrue)) {
    frame.target = browser.pathText.data();
  }
  ImGui::SameLine();
  if (ImGui::Button("选择位置…")) frame.target = pcp::chooseFolder(browser.currentPath, &frame.status);
  ImGui::SameLine();
  if (ImGui::Button("刷新")) frame.target = browser.currentPath;
  const ImGuiIO& io = ImGui::GetIO();
  // Skipped while a text field wants keyboard input, so Ctrl+O typed into the path or search field
  // does not open the chooser.
  if (io.KeyCtrl && ImGui::IsKeyPressed('O', true) && !io.WantTextInput) {
    const std::string chosen = macos_choose_media_file(browser.currentPath, &frame.status);
    if (!chosen.empty()) frame.opened = normalizeMainPcvPath(chosen);
  }
  ImGui::Separator();
}

// The heading "位置" is inserted before the sixth entry of places(). Recent files are capped at
// kShownRecentFiles, labelled by file name only, and a click opens the full path.
void drawPlaces(Frame& frame, const std::vector<std::string>& recent, float height) {
  MediaBrowser& browser = frame.browser;
  ImGui::BeginChild("常用位置", ImVec2(std::min(frame.size.x * 0.18f, 190.0f), height), true);
  const std::vector<Place>& places = browser.places();
  constexpr size_t kFavourites = 5;
  ImGui::TextDisabled("个人收藏");
  for (size_t index = 0; index < places.size(); ++index) {
    if (index == kFavourites) {
      ImGui::Spacing();
      ImGui::TextDisabled("位置");
    }
    const Place& place = places[index];
    // IDs come from the index, so two places with the same label stay distinct widgets.
    ImGui::PushID(static_cast<int>(index));
    if (ImGui::Selectable(place.label.c_str(), browser.currentPath == place.path)) frame.target = place.path;
    ImGui::PopID();
  }
  ImGui::Spacing();
  ImGui::TextDisabled("最近浏览");
  const size_t shown = std::min(recent.size(), MediaBrowser::kShownRecentFiles);
  for (size_t index = 0; index < shown; ++index) {
    ImGui::PushID(static_cast<int>(index));
    if (ImGui::Selectable(fs::path(recent[index]).filename().string().c_str(), false)) frame.opened = recent[index];
    ImGui::PopID();
  }
  ImGui::EndChild();
}

void drawLevels(Frame& frame, float height) {
  MediaBrowser& browser = frame.browser;
  ImGui::BeginChild("目录层级", ImVec2(std::min(frame.size.x * 0.23f, 250.0f), height), true);
  // When the listing has no levelPath, the heading falls back to the current folder.
  const std::string& level = browser.directory.levelPath.empty() ? browser.currentPath : browser.directory.levelPath;
  ImGui::TextWrapped("%s", lastComponent(level).c_str());
  ImGui::Separator();
  for (const std::string& folder : browser.directory.levelFolders) {
    const std::string label = lastComponent(folder) + "  >";
    ImGui::PushID(folder.c_str());
    if (ImGui::Selectable(label.c_str(), folder == browser.currentPath)) frame.target = folder;
    ImGui::PopID();
  }
  ImGui::EndChild();
}

// The combos store the chosen index straight into the browser's int fields, so each item list must
// keep the order of TypeFilter, EditFilter and SortMode. shownItems() notices the change on its
// next call.
void drawFilters(MediaBrowser& browser) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("预览区域");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(85.0f);
  ImGui::Combo("##素材类型", &browser.typeFilter, "全部\0照片\0视频\0");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(105.0f);
  ImGui::Combo("##编辑状态", &browser.editFilter, "全部\0已编辑\0未编辑\0");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(140.0f);
  ImGui::InputTextWithHint("##搜索", "搜索文件名", browser.searchText.data(), browser.searchText.size());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(100.0f);
  ImGui::Combo("##排序", &browser.sortMode, "修改时间\0名称\0");
}

// Text clipped at maxX.
void clippedText(ImDrawList* drawList, ImVec2 position, float maxX, ImU32 colour, const std::string& text) {
  // The clip rectangle is two pixels taller than the font so descenders survive; it is intersected
  // with the current clip.
  drawList->PushClipRect(position, ImVec2(maxX, position.y + ImGui::GetFontSize() + 2.0f), true);
  drawList->AddText(position, colour, text.c_str());
  drawList->PopClipRect();
}

// Returns the card's preview entry (null while it has none).
const PreviewTexture* drawCard(MediaBrowser& browser, const MediaItem& item, const CardGrid& grid) {
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  const ImVec2 cardSize(grid.cardWidth, grid.cardHeight);
  const std::string textureKey = MediaBrowser::key(item, "");
  if (ImGui::IsRectVisible(cardSize)) browser.request(item, "", nullptr, false);
  if (ImGui::InvisibleButton("素材", cardSize)) browser.clickCard(item);
  const PreviewTexture* entry = browser.texture(textureKey);
  if (entry != nullptr && ImGui::IsItemHovered()) {
    const std::string& why = entry->summaryError.empty() ? entry->message : entry->summaryError;
    if (!why.empty()) ImGui::SetTooltip("%s", why.c_str());
  }
  // In selection mode the marked set decides the highlight, otherwise the single selected path
  // does; keyboard focus highlights either way.
  const bool highlighted =
      (browser.selectionMode ? browser.marked.count(item.path) > 0 : browser.selectedPath == item.path) ||
      ImGui::IsItemFocused();
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  const ImVec2 end(corner.x + cardSize.x, corner.y + cardSize.y);
  drawList->AddRectFilled(corner, end, highlighted ? rgb(32, 54, 79) : rgb(25, 31, 39), 4.0f);
  // A default entry has texture 0 and no message, so drawThumbnail shows the "生成预览…" placeholder
  // for a card without an entry.
  static const PreviewTexture kNoPreview;
  drawThumbnail(entry != nullptr ? *entry : kNoPreview, ImVec2(corner.x + 6.0f, corner.y + 6.0f),
                ImVec2(grid.cardWidth - 12.0f, grid.thumbnailHeight() - 12.0f));

  drawList->PushClipRect(corner, end, true);
  const float infoY = corner.y + grid.thumbnailHeight();
  const std::string badge = cardBadge(item, entry);
  // The badge is right-aligned 9 pixels from the card edge and the name is clipped 20 pixels
  // before it. For a card from x 0 to 200 with a 40-pixel badge, badgeX is 151 and the name stops
  // at 131.
  const float badgeX = end.x - 9.0f - ImGui::CalcTextSize(badge.c_str()).x;
  clippedText(drawList, ImVec2(corner.x + 9.0f, infoY), badgeX - 20.0f, rgb(237, 241, 246), item.name);
  drawList->AddText(ImVec2(badgeX, infoY), rgb(187, 199, 213), badge.c_str());
  const float secondY = infoY + 24.0f;
  if (entry != nullptr && !entry->frameTime.empty()) {
    drawList->AddText(ImVec2(corner.x + 9.0f, secondY), rgb(169, 183, 201), ("TC " + entry->frameTime).c_str());
  }
  if (const std::string versions = versionsText(item); !versions.empty()) {
    const float x = end.x - 9.0f - ImGui::CalcTextSize(versions.c_str()).x;
    drawList->AddText(ImVec2(x, secondY), rgb(112, 181, 255), versions.c_str());
  }
  drawList->PopClipRect();

  // In selection mode a small square at the top left shows a filled circle for marked items and a
  // ring for the rest.
  if (browser.selectionMode) {
    drawList->AddRectFilled(ImVec2(corner.x + 10.0f, corner.y + 10.0f), ImVec2(corner.x + 36.0f, corner.y + 36.0f),
                            rgb(25, 40, 60, 230), 3.0f);
    const ImVec2 middle(corner.x + 23.0f, corner.y + 23.0f);
    if (browser.marked.count(item.path) > 0) {
      drawList->AddCircleFilled(middle, 7.0f, rgb(150, 205, 255), 20);
    } else {
      drawList->AddCircle(middle, 7.0f, rgb(150, 205, 255), 20, 1.5f);
    }
  }
  return entry;
}

// Only the rows on screen are submitted, so a folder of thousands of captures costs what its
// visible cards cost.
void drawGrid(MediaBrowser& browser, const std::vector<const MediaItem*>& shown) {
  // Rows round up: 10 items in 4 columns give (10 + 3) / 4 = 3 rows, the last holding 2 cards. The
  // clipper's row height adds ItemSpacing.y so its estimate matches the real step between rows.
  const CardGrid grid = cardGrid(ImGui::GetContentRegionAvail().x);
  const int rows = (static_cast<int>(shown.size()) + grid.columns - 1) / grid.columns;
  ImGuiListClipper clipper;
  clipper.Begin(rows, grid.cardHeight + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const size_t first = static_cast<size_t>(row) * static_cast<size_t>(grid.columns);
      const size_t last = std::min(first + static_cast<size_t>(grid.columns), shown.size());
      for (size_t index = first; index < last; ++index) {
        if (index > first) ImGui::SameLine(0.0f, kCardGap);
        const MediaItem& item = *shown[index];
        // The path as ID keeps every card's "素材" button distinct.
        ImGui::PushID(item.path.c_str());
        ImGui::BeginGroup();
        const PreviewTexture* entry = drawCard(browser, item, grid);
        ImGui::EndGroup();
        ImGui::PopID();
        // Durations are asked for only once a texture was uploaded, so hidden or failed cards cost
        // nothing.
        if (entry != nullptr && entry->texture != 0) browser.requestDuration(item, "");
      }
    }
  }
}

void drawPreviewArea(Frame& frame, float height) {
  MediaBrowser& browser = frame.browser;
  ImGui::BeginChild("预览区域", ImVec2(0.0f, height), true);
  drawFilters(browser);
  if (browser.loading) ImGui::TextDisabled("正在读取文件夹…");
  if (!browser.error.empty()) ImGui::TextWrapped("无法读取目录：%s", browser.error.c_str());
  const std::vector<const MediaItem*>& shown = browser.shownItems();
  // Runs before the bar is drawn, so the "编辑" button never opens an item the filters now hide.
  browser.keepSelectionShown();
  if (shown.empty()) {
    // The empty-result text appears only when no load or error message explains the emptiness.
    if (!browser.loading && browser.error.empty()) ImGui::TextDisabled("没有符合条件的点云照片或视频");
  } else {
    drawGrid(browser, shown);
  }
  // Both calls must run inside the child so the scroll refers to the grid. The remembered position
  // is applied once after a listing; otherwise the current one is recorded each frame.
  if (const std::optional<float> restored = browser.takeScrollRestore()) {
    ImGui::SetScrollY(*restored);
  } else {
    browser.rememberScroll(ImGui::GetScrollY());
  }
  ImGui::EndChild();
}

// The status after the bar's buttons, clipped at `right` (window x) with the whole text on hover.
void drawStatus(const Frame& frame, float right) {
  // `right` is relative to the window and is converted to screen space; the text is clipped there
  // and shown whole on hover.
  if (!barShowsStatus(frame.status, frame.browser.barAnswer)) return;
  ImGui::SameLine();
  const ImVec2 start(ImGui::GetCursorScreenPos().x,
                     ImGui::GetCursorScreenPos().y + (kBarHeight - ImGui::GetTextLineHeight()) / 2.0f);
  const float end = ImGui::GetWindowPos().x + right;
  const ImVec2 textEnd(end, start.y + ImGui::GetTextLineHeight());
  clippedText(ImGui::GetWindowDrawList(), start, end, ImGui::GetColorU32(ImGuiCol_Text), frame.status);
  if (ImGui::IsMouseHoveringRect(start, textEnd)) ImGui::SetTooltip("%s", frame.status.c_str());
}

void drawBar(Frame& frame) {
  MediaBrowser& browser = frame.browser;
  ImGui::Separator();
  const float top = ImGui::GetCursorPosY();
  // Centres the text vertically in the bar, then puts the cursor back at the bar's top so the
  // buttons that follow line up.
  const auto barText = [top](const ImVec4& colour, const char* text) {
    ImGui::SetCursorPosY(top + (kBarHeight - ImGui::GetTextLineHeight()) / 2.0f);
    ImGui::TextColored(colour, "%s", text);
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
  };
  char count[64];
  std::snprintf(count, sizeof count, "共 %zu 项素材", browser.shownItems().size());
  barText(ImVec4(0.70f, 0.75f, 0.82f, 1.0f), count);
  // While a batch runs, select-all and leaving are disabled; exporting stays enabled then, or
  // whenever something is marked.
  if (browser.selectionMode) {
    std::snprintf(count, sizeof count, "已选 %zu 项", browser.marked.size());
    barText(ImVec4(0.44f, 0.71f, 1.0f, 1.0f), count);
    ImGui::BeginDisabled(browser.batchRunning);
    if (ImGui::Button("全选", ImVec2(88.0f, kBarHeight))) browser.selectAll();
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!browser.canExportMarked());
    if (ImGui::Button("导出设置", ImVec2(112.0f, kBarHeight))) browser.exportMarked();
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(browser.batchRunning);
    if (ImGui::Button("退出", ImVec2(88.0f, kBarHeight))) browser.leaveSelection();
    ImGui::EndDisabled();
    drawStatus(frame, frame.size.x - ImGui::GetStyle().WindowPadding.x);
    return;
  }
  if (ImGui::Button("批量导出", ImVec2(112.0f, kBarHeight))) browser.startSelection();
  // The edit button is 96 pixels wide and ends at the window padding; the status is clipped one
  // item spacing before it.
  const float editX = frame.size.x - ImGui::GetStyle().WindowPadding.x - 96.0f;
  drawStatus(frame, editX - ImGui::GetStyle().ItemSpacing.x);
  ImGui::SameLine(editX);
  ImGui::BeginDisabled(browser.selectedPath.empty());
  if (ImGui::Button("编辑  >", ImVec2(96.0f, kBarHeight))) frame.opened = browser.selectedPath;
  ImGui::EndDisabled();
}

}  // namespace

// The window's scope ends before goTo, so navigation happens only after every widget has drawn the
// current listing. A hidden window still reaches goTo, with an empty target.
std::string drawMediaBrowser(MediaBrowser& browser, const ImVec2& pos, const ImVec2& size,
                             const std::vector<std::string>& recent, std::string& status) {
  Frame frame{browser, size, status, {}, {}};
  {
    ScreenWindow window("文件浏览", pos, size, ImGuiWindowFlags_NoBringToFrontOnFocus);
    if (window) {
      drawToolbar(frame);
      // All three columns share this height so they end level above the bar.
      const float columnsHeight = ImGui::GetContentRegionAvail().y - kBelowColumns;
      drawPlaces(frame, recent, columnsHeight);
      ImGui::SameLine();
      drawLevels(frame, columnsHeight);
      ImGui::SameLine();
      drawPreviewArea(frame, columnsHeight);
      drawBar(frame);
    }
  }
  browser.goTo(frame.target);
  return frame.opened;
}

// The image is scaled to fit inside size and centred on a black background. A 1920x1080 preview in
// 188x108 gets min(0.0979, 0.1) = 0.0979, so it is drawn 188x105.75 with 1.125 pixels above and
// below.
void drawThumbnail(const PreviewTexture& entry, const ImVec2& position, const ImVec2& size) {
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  const ImVec2 end(position.x + size.x, position.y + size.y);
  drawList->AddRectFilled(position, end, 0xff000000);
  if (entry.texture != 0 && entry.width > 0 && entry.height > 0) {
    const float scale = std::min(size.x / static_cast<float>(entry.width), size.y / static_cast<float>(entry.height));
    const ImVec2 shown(static_cast<float>(entry.width) * scale, static_cast<float>(entry.height) * scale);
    const ImVec2 corner(position.x + (size.x - shown.x) / 2, position.y + (size.y - shown.y) / 2);
    // The GL texture name is widened through intptr_t into ImTextureID, and the UVs cover the
    // whole texture.
    drawList->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(entry.texture)), corner,
                       ImVec2(corner.x + shown.x, corner.y + shown.y), ImVec2(0, 0), ImVec2(1, 1));
    return;
  }
  drawList->PushClipRect(position, end, true);
  drawList->AddText(ImVec2(position.x + 12, position.y + size.y / 2), 0xffb8a89b,
                    entry.message.empty() ? "生成预览…" : kPreviewUnavailable);
  drawList->PopClipRect();
}

}  // namespace pcv0930
