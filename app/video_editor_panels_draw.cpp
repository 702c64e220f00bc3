/*
 * Draws the video editor's two fixed panels and its toast with Dear ImGui: the edit controls
 * column on the left of the main viewport and the timeline panel along its bottom. Each frame the
 * drawing functions read VideoEditorState and pass every button, slider, key and click to the
 * operations of video_editor.h, which make the decisions; the drawing itself writes only a few
 * view fields such as safeArea, viewerNeedsRender and the timeline's zoom. RAII scope classes pair
 * each style, colour, ID and disabled push with its pop, so an early return cannot unbalance the
 * library's stacks. Both panels grey out while an export runs and clear the track selection on a
 * click on their empty background.
 */
#include "video_editor_panels_draw.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string>

#include "timeline_view_draw.h"
#include "viewer_draw.h"
#include "widgets.h"

namespace tessaline {

namespace {

// Holds one pushed style variable for the scope's life and pops it in the destructor; copying is
// deleted so no copy can pop a second time.
class StyleVar {
 public:
  StyleVar(ImGuiStyleVar var, float value) { ImGui::PushStyleVar(var, value); }
  StyleVar(ImGuiStyleVar var, const ImVec2& value) { ImGui::PushStyleVar(var, value); }
  ~StyleVar() { ImGui::PopStyleVar(); }
  StyleVar(const StyleVar&) = delete;
  StyleVar& operator=(const StyleVar&) = delete;
};

class StyleColour {
 public:
  StyleColour(ImGuiCol colour, const ImVec4& value) { ImGui::PushStyleColor(colour, value); }
  ~StyleColour() { ImGui::PopStyleColor(); }
  StyleColour(const StyleColour&) = delete;
  StyleColour& operator=(const StyleColour&) = delete;
};

// Each parameter row pushes its track name, so the rows' identical widget labels such as "##key"
// get distinct IDs.
class IdScope {
 public:
  explicit IdScope(const char* id) { ImGui::PushID(id); }
  ~IdScope() { ImGui::PopID(); }
  IdScope(const IdScope&) = delete;
  IdScope& operator=(const IdScope&) = delete;
};

// Constructed even when not disabled, because BeginDisabled(false) still has to be paired with
// EndDisabled.
class DisabledScope {
 public:
  explicit DisabledScope(bool disabled) { ImGui::BeginDisabled(disabled); }
  ~DisabledScope() { ImGui::EndDisabled(); }
  DisabledScope(const DisabledScope&) = delete;
  DisabledScope& operator=(const DisabledScope&) = delete;
};

// The panels are placed by code every frame, so moving, resizing and collapsing are off, and
// focusing a panel does not raise it over other windows.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
    ImGuiWindowFlags_NoBringToFrontOnFocus;
const ImVec4 kSectionColour(0.3f, 0.8f, 1.0f, 1.0f);
const ImVec4 kSliderTextColour(0.65f, 0.65f, 0.65f, 0.9f);
const ImVec4 kPathColour(0.8f, 0.8f, 0.8f, 1.0f);
// Used both as the SameLine spacing before the diamond and in the slider's width, so slider, gap
// and diamond exactly fill the row.
constexpr float kDiamondGap = 6.0f;
// The strip is 40 pixels high, so advancing 50 from its top leaves a 10-pixel gap before the node
// sliders.
constexpr float kMappingStripAdvance = 50.0f;

// A click on the window's own background, not on an item.
bool emptySpaceClicked() {
  // Call after all of a window's items are drawn; IsWindowHovered limits it to the current window
  // and IsAnyItemHovered excludes clicks on widgets.
  return ImGui::IsWindowHovered() && !ImGui::IsAnyItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

// The click is read before the state is looked up but applied only after drawing, so the frame of
// the click still shows the old diamond and the next frame shows the change.
void drawKeyDiamond(VideoEditorState& editor, const std::string& track) {
  const float size = ImGui::GetFrameHeight();
  ImGui::SameLine(0.0f, kDiamondGap);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##key", ImVec2(size, size));
  const KeyDiamond diamond = keyDiamond(editor, track);
  // The diamond's half-diagonal: a frame height of 19 gives 4.56, while from 25 upwards it stays
  // at 6.
  const float half = std::min(size * 0.24f, 6.0f);
  const ImVec2 c(origin.x + size / 2, origin.y + size / 2);
  const ImVec2 corners[4] = {ImVec2(c.x, c.y - half), ImVec2(c.x + half, c.y), ImVec2(c.x, c.y + half),
                             ImVec2(c.x - half, c.y)};
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  if (diamond.filled) {
    drawList->AddConvexPolyFilled(corners, 4, white);
  } else {
    drawList->AddPolyline(corners, 4, white, ImDrawFlags_Closed, 1.5f);
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", diamond.tooltip);
  if (clicked) clickKeyDiamond(editor, track);
}

// One parameter row: the strict slider, live only where its track has a key, and its key diamond.
void DrawTrackedSliderFloat(VideoEditorState& editor, const TrackSlider& slider) {
  const std::string track = slider.track;
  IdScope id(slider.track);
  const float frameHeight = ImGui::GetFrameHeight();
  // The room left after the diamond and its gap, but never under 50 pixels.
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - frameHeight - kDiamondGap, 50.0f));
  const SliderRange range = sliderRange(editor, track);
  float value = shownValue(editor, track);
  // Kept to find the direction of a change that is not part of a drag.
  const float before = value;
  bool activated = false;
  bool changed = false;
  {
    // Scoped so only the slider's text takes this colour; it is popped before the diamond is
    // drawn.
    StyleColour text(ImGuiCol_Text, kSliderTextColour);
    changed = CustomStrictSliderFloat(slider.label, &value, range.min, range.max, slider.format,
                                      hasKeyHere(editor, track), !keyEditable(editor, track),
                                      editor.selectedTrack == track, &activated);
  }
  const bool active = ImGui::IsItemActive();
  if (activated) {
    selectTrack(editor, track);
    beginSliderDrag(editor, track);
  }
  if (changed) {
    if (active && editor.draggedTrack == track) {
      dragSliderTo(editor, track, value);
    } else if (value != before) {
      nudgeSlider(editor, track, value > before ? 1 : -1);
    }
  }
  // A refused drag never set draggedTrack to this track, so it reaches no endSliderDrag.
  if (!active && editor.draggedTrack == track) endSliderDrag(editor);
  drawKeyDiamond(editor, track);
}

void drawSlider(VideoEditorState& editor, const char* track) {
  // Track names without a slider are skipped without drawing anything.
  if (const TrackSlider* slider = findTrackSlider(track)) DrawTrackedSliderFloat(editor, *slider);
}

void sectionHeader(const char* text) {
  ImGui::TextColored(kSectionColour, "%s", text);
}

ImU32 grayColour(float gray) {
  // Maps a gray of 0..1 to a byte level: 0.5 gives 0.5 * 255 + 0.5 = 128; the clamp keeps values
  // outside the range from wrapping.
  const int level = static_cast<int>(std::clamp(gray, 0.0f, 1.0f) * 255.0f + 0.5f);
  return IM_COL32(level, level, level, 255);
}

// The invisible button claims the strip's rectangle so a click on it is an item click;
// clickMappingStrip receives the mouse and the strip's geometry and chooses the node. Nodes sit at
// the inset plus position times the usable width: for a width of 400, usable is 376 and a position
// of 0.5 lands 200 pixels from the left edge.
void drawMappingStrip(VideoEditorState& editor) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::InvisibleButton("##mapping_strip", ImVec2(width, kMappingStripHeight));
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    clickMappingStrip(editor, mouse.x, mouse.y, origin.x, origin.y, width);
  }
  const RenderParams& params = editor.currentParams;
  const std::array<float, 3> positions = {params.slider_pos_0, params.slider_pos_1, params.slider_pos_2};
  const std::array<float, 3> grays = {params.slider_gray_0, params.slider_gray_1, params.slider_gray_2};
  const float usable = width - 2 * kMappingStripInset;
  const float middle = origin.y + kMappingStripHeight / 2;
  const auto nodeX = [&](int node) { return origin.x + kMappingStripInset + positions[node] * usable; };
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  drawList->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + kMappingStripHeight), IM_COL32(50, 50, 50, 255));
  // Each of the two segments takes the mean gray of its two end nodes.
  for (int node = 0; node < 2; ++node) {
    drawList->AddLine(ImVec2(nodeX(node), middle), ImVec2(nodeX(node + 1), middle),
                      grayColour((grays[node] + grays[node + 1]) / 2), 3.0f);
  }
  for (int node = 0; node < 3; ++node) {
    const ImVec2 centre(nodeX(node), middle);
    drawList->AddCircleFilled(centre, 8.0f, grayColour(grays[node]));
    if (node == editor.selectedMappingNode) {
      // The selected node gets a 12-pixel red ring, the same radius as kMappingNodeReach.
      drawList->AddCircle(centre, 12.0f, IM_COL32(255, 0, 0, 255), 0, 2.0f);
    } else {
      drawList->AddCircle(centre, 8.0f, IM_COL32(255, 255, 255, 255), 0, 2.0f);
    }
  }
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + kMappingStripAdvance));
  // Submits an item at the moved cursor so the window's layout and content size take in the jump.
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
  const int node = editor.selectedMappingNode;
  // Below zero means no node is selected, and then no node sliders are shown.
  if (node < 0 || node > 2) return;
  const std::string index = std::to_string(node);
  // The temporary string lives until the end of the full expression, so its c_str stays valid for
  // the whole call.
  drawSlider(editor, ("slider_pos_" + index).c_str());
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2.0f);
  drawSlider(editor, ("slider_gray_" + index).c_str());
}

void drawParameterSliders(AppState& state) {
  VideoEditorState& editor = state.videoEditor;
  {
    StyleColour colour(ImGuiCol_Text, kPathColour);
    ImGui::TextWrapped("%s", shortMediaPath(state.currentMediaPath).c_str());
  }
  sectionHeader("点尺寸");
  for (const char* track : {"point_size", "render_point_size", "sampling_ratio"}) drawSlider(editor, track);
  sectionHeader("映射");
  drawSlider(editor, "max_dist");
  drawMappingStrip(editor);
  sectionHeader("相机");
  for (const char* track : {"fov", "cam_z", "cam_x"}) drawSlider(editor, track);

  // Status text appears only when editControlsShowStatus allows it.
  if (!editControlsShowStatus(state.status)) return;
  const float bottomLimit = ImGui::GetWindowHeight() - 68.0f;
  // At least 8 pixels below the last slider, but never higher than 68 from the window's bottom: in
  // an 800-pixel window with the cursor at 500 the text goes to 732, and with the cursor at 740 it
  // goes to 748.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY() + 8.0f, bottomLimit));
  ImGui::TextWrapped("%s", state.status.c_str());
}

// Ctrl+Z undoes, and Ctrl+Shift+Z or Ctrl+Y redoes. Nothing happens while a text field takes the
// keyboard, while playing or while exporting, matching the rule that keys cannot be edited then.
// IsKeyPressed repeats by default, so a held key steps through the history.
void handleUndoKeys(VideoEditorState& editor) {
  const ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyCtrl || io.WantTextInput || editor.playing || exportRunning(editor)) return;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Z))) {
    if (io.KeyShift) {
      redo(editor);
    } else {
      undo(editor);
    }
  } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Y))) {
    redo(editor);
  }
}

// Space plays and pauses, from either window, unless it types into a text field, presses the widget
// the keyboard has moved to (the play button too, which toggles as a button) or goes to a popup.
void handlePlaybackKey(VideoEditorState& editor, double now) {
  if (ImGui::GetIO().WantTextInput || exportRunning(editor) || GImGui->NavActivatePressedId != 0 ||
      ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) {
    return;
  }
  // With repeat off, a held Space toggles only once.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false)) togglePlayback(editor, now);
}

// Drawn over the last item, the 36×30 play button, at pixel offsets from its top-left: two bars
// spanning x 11–15 and 21–25, or a triangle centred near y 15.
void drawPlayIcon(bool playing) {
  const ImVec2 origin = ImGui::GetItemRectMin();
  const ImU32 colour = IM_COL32(230, 236, 242, 255);
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  const auto at = [&origin](float x, float y) { return ImVec2(origin.x + x, origin.y + y); };
  if (playing) {
    drawList->AddRectFilled(at(11, 8), at(15, 22), colour);
    drawList->AddRectFilled(at(21, 8), at(25, 22), colour);
  } else {
    drawList->AddTriangleFilled(at(12, 7), at(12, 23), at(25, 15), colour);
  }
}

void tooltip(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

constexpr std::array<const char*, 5> kSafeAreaNames = {"安全框: 关", "安全框: 4:3", "安全框: 16:9", "安全框: 1:1",
                                                       "安全框: 3:2"};

void drawControlRow(AppState& state, double now) {
  VideoEditorState& editor = state.videoEditor;
  // Each control sits a fixed distance after the start of the one before it.
  float x = ImGui::GetCursorPosX();
  // Adds the offset to the previous control's start; after the 36-wide play button, "< F" starts
  // at x + 46 and "F >" at x + 91. Each offset exceeds its control's width by 5 to 15 pixels, and
  // that difference is the gap.
  const auto next = [&x](float offset) {
    x += offset;
    ImGui::SameLine(x);
  };
  // Once after loading, the panel takes window focus and the next widget, the play button, takes
  // keyboard focus.
  if (editor.firstEditorFrame) {
    ImGui::SetWindowFocus();
    ImGui::SetKeyboardFocusHere();
    editor.firstEditorFrame = false;
  }
  // The label is ID only; drawPlayIcon paints the button's face.
  if (ImGui::Button("##播放暂停", ImVec2(36, 30))) togglePlayback(editor, now);
  drawPlayIcon(editor.playing);
  tooltip(editor.playing ? "暂停" : "播放");
  next(46);
  if (ImGui::Button("< F", ImVec2(40, 30))) stepBackward(editor);
  next(45);
  if (ImGui::Button("F >", ImVec2(40, 30))) stepForward(editor);
  next(50);
  if (ImGui::Button("|< K", ImVec2(45, 30))) jumpToPreviousKey(editor);
  next(50);
  if (ImGui::Button("K >|", ImVec2(45, 30))) jumpToNextKey(editor);
  next(50);
  if (ImGui::Button("[", ImVec2(28, 30))) setInPoint(editor);
  tooltip("设为导出起点，包含当前帧");
  next(33);
  if (ImGui::Button("]", ImVec2(28, 30))) setOutPoint(editor);
  tooltip("设为导出终点，包含当前帧");
  next(43);
  if (interpolationComboShown(editor)) {
    ImGui::SetNextItemWidth(120);
    const int mode = currentKeyMode(editor);
    if (ImGui::BeginCombo("##Interp", kInterpolationModeNames[mode])) {
      for (int choice = 0; choice < kInterpolationModeCount; ++choice) {
        if (ImGui::Selectable(kInterpolationModeNames[choice], choice == mode)) setInterpolationMode(editor, choice);
      }
      ImGui::EndCombo();
    }
    // Advanced only when the combo is drawn, so without it the safe-area combo moves left into its
    // place.
    next(135);
  }
  ImGui::SetNextItemWidth(170);
  // The clamp keeps a stored index outside the five names from indexing past the array; the stored
  // value changes only when a choice is picked.
  const int safeArea = std::clamp(editor.safeArea, 0, static_cast<int>(kSafeAreaNames.size()) - 1);
  if (ImGui::BeginCombo("##SafeArea", kSafeAreaNames[safeArea])) {
    for (int choice = 0; choice < static_cast<int>(kSafeAreaNames.size()); ++choice) {
      if (ImGui::Selectable(kSafeAreaNames[choice], choice == safeArea)) {
        editor.safeArea = choice;
        // The safe frame is drawn by the viewer, so a new choice needs a viewer render.
        editor.viewerNeedsRender = true;
      }
    }
    ImGui::EndCombo();
  }
  next(185);
  if (ImGui::Button("保存", ImVec2(70, 30))) saveVideoVersion(state, now);
  next(80);
  if (ImGui::Button("导出视频", ImVec2(105, 30))) openVideoExportDialog(state);
  next(115);
  if (ImGui::Button("导出单帧", ImVec2(95, 30))) openStillExportDialog(state);
  next(110);
  ImGui::TextUnformatted("|");
  next(15);
  // A copy, so the checkbox cannot write the field itself; toggleFlip makes the change and asks
  // for a re-render.
  bool flipX = editor.flipX;
  if (ImGui::Checkbox("X", &flipX)) toggleFlip(editor, Flip::ViewX);
  next(50);
  bool flipY = editor.flipY;
  if (ImGui::Checkbox("Y", &flipY)) toggleFlip(editor, Flip::ViewY);
}

// Where frame lies on the scrubber, as the library's integer slider places its grab.
float frameX(int frame, int last, const ImRect& slider) {
  const float grab = std::max((slider.GetWidth() - 4.0f) / (last + 1), ImGui::GetStyle().GrabMinSize);
  const float travel = slider.GetWidth() - 4.0f - grab;
  const float t = last > 0 ? static_cast<float>(frame) / last : 0.0f;
  return slider.Min.x + 2.0f + grab / 2 + t * travel;
}

void drawScrubberMarks(const VideoEditorState& editor, const ImRect& slider, const ImRect& visible) {
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  const int last = lastFrame(editor);
  const float top = slider.Min.y;
  const float bottom = slider.Max.y;
  if (editor.hasSelection) {
    const float left = frameX(editor.inPoint, last, slider);
    // The band ends where the frame after the out point begins.
    const float right = editor.outPoint >= last ? slider.Max.x - 2.0f : frameX(editor.outPoint + 1, last, slider);
    // A width of at least one pixel keeps a one-frame selection visible.
    drawList->AddRectFilled(ImVec2(left, top), ImVec2(std::max(right, left + 1), bottom), IM_COL32(56, 106, 160, 220));
    drawList->AddLine(ImVec2(left, top), ImVec2(left, bottom), IM_COL32(145, 198, 255, 255), 1.0f);
    drawList->AddLine(ImVec2(right, top), ImVec2(right, bottom), IM_COL32(145, 198, 255, 255), 1.0f);
  }
  // Ticks are drawn only when frames are at least 5 pixels apart; 100 frames on a 2000-pixel
  // slider are about 20 apart, while 1000 frames there are about 2 apart and get no ticks.
  if (last > 0 && frameX(1, last, slider) - frameX(0, last, slider) >= 5.0f) {
    for (int frame = 0; frame <= last; ++frame) {
      const float x = frameX(frame, last, slider);
      // When zoomed the slider is wider than the child window, so marks outside its visible
      // rectangle are skipped.
      if (x < visible.Min.x || x > visible.Max.x) continue;
      drawList->AddLine(ImVec2(x, top), ImVec2(x, top + 6), IM_COL32(150, 150, 150, 150));
      drawList->AddLine(ImVec2(x, bottom - 6), ImVec2(x, bottom), IM_COL32(150, 150, 150, 150));
    }
  }
  for (int key : keyframeSet(editor)) {
    const float x = frameX(key, last, slider);
    if (x >= visible.Min.x && x <= visible.Max.x) {
      drawList->AddLine(ImVec2(x, top), ImVec2(x, bottom), IM_COL32(255, 255, 0, 255), 2.0f);
    }
  }
  const float playhead = frameX(editor.currentFrame, last, slider);
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  drawList->AddLine(ImVec2(playhead, top), ImVec2(playhead, bottom), white, 2.0f);
  drawList->AddLine(ImVec2(playhead - 6, top), ImVec2(playhead, top + 6), white);
  drawList->AddLine(ImVec2(playhead + 6, top), ImVec2(playhead, top + 6), white);
  drawList->AddLine(ImVec2(playhead - 6, bottom), ImVec2(playhead, bottom - 6), white);
  drawList->AddLine(ImVec2(playhead + 6, bottom), ImVec2(playhead, bottom - 6), white);

  // Centred on the visible part rather than the whole slider, so the label stays in view while
  // scrolled.
  const char* label = timelineLabel(editor);
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize() * 0.85f;
  const ImVec2 textSize = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label);
  drawList->AddText(font, size,
                    ImVec2(visible.GetCenter().x - textSize.x / 2, (top + bottom) / 2 - textSize.y / 2),
                    IM_COL32(153, 153, 153, 255), label);
}

void drawScrubber(AppState& state) {
  VideoEditorState& editor = state.videoEditor;
  StyleVar padding(ImGuiStyleVar_WindowPadding, ImVec2(1, 6));
  StyleVar framePadding(ImGuiStyleVar_FramePadding, ImVec2(4, 0));
  StyleVar scrollbar(ImGuiStyleVar_ScrollbarSize, 8.0f);
  const int last = lastFrame(editor);
  const float visibleWidth = ImGui::GetContentRegionAvail().x - 2 * ImGui::GetStyle().WindowPadding.x;
  const float scrollbarSize = ImGui::GetStyle().ScrollbarSize;
  StripView& view = state.editorView.timeline;
  // The zoom stays between 1 and the maximum that lastFrame allows.
  view.zoom = std::clamp(view.zoom, 1.0f, maxStripZoom(last));
  // This frame draws at the zoom it began with; a wheel turn's zoom and scroll show from the next.
  const float contentWidth = timelineContentWidth(view.zoom, visibleWidth, scrollbarSize);
  StripChild child("##timeline_scroll_region", ImVec2(0, 38), ImVec2(contentWidth, 0.0f));
  if (!child) return;
  // The mouse's x inside the child window's padded content, which zoomTimeline needs to zoom
  // around the pointer.
  const float mouseX = ImGui::GetIO().MousePos.x - ImGui::GetWindowPos().x - ImGui::GetStyle().WindowPadding.x;
  zoomOrDragStrip(view, [&](const StripView& current, float wheel) {
    return zoomTimeline(current, wheel, last, mouseX, visibleWidth, scrollbarSize);
  });
  if (editor.scrollTimeline && last > 0) {
    // The scroll applies next frame, at the zoom after any wheel turn.
    const float nextWidth = timelineContentWidth(view.zoom, visibleWidth, scrollbarSize);
    // The playhead's x in the next frame's content: a width of 3000 with last 300 and frame 150
    // gives 1500. With 1000 pixels visible, the scroll is 1000, clamped to 0..2000.
    const float playhead = nextWidth * editor.currentFrame / last;
    scrollStrip(view, std::clamp(playhead - visibleWidth / 2, 0.0f, std::max(nextWidth - visibleWidth, 0.0f)));
    editor.scrollTimeline = false;
  }

  int frame = editor.currentFrame;
  bool changed = false;
  {
    // The transparent grab, with a 2-pixel minimum, hides the library's grab so the drawn playhead
    // stands in for it. These styles are still pushed while drawScrubberMarks runs, so frameX
    // reads the same GrabMinSize as the slider.
    StyleColour grab(ImGuiCol_SliderGrab, ImVec4(0, 0, 0, 0));
    StyleColour grabActive(ImGuiCol_SliderGrabActive, ImVec4(0, 0, 0, 0));
    StyleVar grabSize(ImGuiStyleVar_GrabMinSize, 2.0f);
    ImGui::SetNextItemWidth(contentWidth);
    changed = ImGui::SliderInt("##timeline", &frame, 0, last, "");
    const ImRect slider(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // A pending step from mediaui::takeNudge replaces the slider's value with
    // mediaui::nudgedInteger of the current frame over 0..last.
    if (const int d = mediaui::takeNudge(); d != 0) {
      frame = mediaui::nudgedInteger(editor.currentFrame, d, 0, last);
      changed = true;
    }
    const ImVec2 windowPos = ImGui::GetWindowPos();
    const ImRect visible(windowPos, ImVec2(windowPos.x + ImGui::GetWindowWidth(), windowPos.y + ImGui::GetWindowHeight()));
    drawScrubberMarks(editor, slider, visible);
  }
  // Only a real move reaches scrubToFrame, so a click on the current frame does nothing.
  if (changed && frame != editor.currentFrame) scrubToFrame(editor, frame, ScrubSource::Timeline);
}

void drawTimeRow(VideoEditorState& editor, double now, float rowY) {
  // The scrubber child starts at rowY + 34 and is 38 high, so 72 puts this row just below it.
  ImGui::SetCursorPosY(rowY + 72.0f);
  int frame = editor.currentFrame;
  bool keepPlaying = editor.playing;
  // The time field can clear keepPlaying; when it does without choosing a frame, playback is
  // toggled off.
  if (pcv0930::timeField("##定位时间", editor.timeEdit, frame, editor.clock, &keepPlaying, 145.0f)) {
    scrubToFrame(editor, frame, ScrubSource::TimeField);
  } else if (!keepPlaying && editor.playing) {
    togglePlayback(editor, now);
  }
  if (!editor.hasSelection) return;
  ImGui::SameLine();
  // In and out are both included, so in 10 and out 19 read as 10 frames.
  const std::string selection = "选区 " + editor.clock.text(editor.inPoint) + "–" + editor.clock.text(editor.outPoint) +
                                " · " + std::to_string(editor.outPoint - editor.inPoint + 1) + " 帧";
  ImGui::TextDisabled("%s", selection.c_str());
}

}  // namespace

void drawEditControls(AppState& state) {
  VideoEditorState& editor = state.videoEditor;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  StyleVar border(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // Spans from the viewport's top down to where the timeline panel begins.
  pcv0930::PlacedWindow window(kEditControlsTitle, viewport->Pos,
                               ImVec2(kEditControlsWidth, viewport->Size.y - kTimelinePanelHeight), kPanelFlags);
  if (!window) return;
  if (ImGui::Button("<< 返回", ImVec2(-FLT_MIN, 30.0f))) backFromVideoEditor(state);
  ImGui::Checkbox("分离查看器", &state.editorView.detachedViewer);
  // The keyframe sheet starts its rows level with this separator.
  editorViewer().options.sheetFirstLineY = ImGui::GetCursorScreenPos().y;
  ImGui::Separator();
  // Begins after the back button and the detach checkbox, so those two stay usable during an
  // export.
  DisabledScope disabled(exportRunning(editor));
  drawParameterSliders(state);
  if (emptySpaceClicked()) clearSelectedTrack(editor);
}

void drawTimelinePanel(AppState& state, double now) {
  VideoEditorState& editor = state.videoEditor;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  StyleVar border(ImGuiStyleVar_WindowBorderSize, 0.0f);
  StyleVar padding(ImGuiStyleVar_WindowPadding, ImVec2(8, 4));
  pcv0930::PlacedWindow window(
      kTimelinePanelTitle, ImVec2(viewport->Pos.x, viewport->Pos.y + viewport->Size.y - kTimelinePanelHeight),
      ImVec2(viewport->Size.x, kTimelinePanelHeight),
      kPanelFlags | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (!window) return;
  // Disabling does not stop key reads, so the key handlers check exportRunning themselves.
  DisabledScope disabled(exportRunning(editor));
  handleUndoKeys(editor);
  handlePlaybackKey(editor, now);
  // The control row, the scrubber (+34) and the time row (+72) are all placed from this one y.
  const float rowY = ImGui::GetCursorPosY();
  drawControlRow(state, now);
  ImGui::SetCursorPosY(rowY + 34.0f);
  drawScrubber(state);
  drawTimeRow(editor, now, rowY);
  if (emptySpaceClicked()) clearSelectedTrack(editor);
}

void drawToast(const VideoEditorState& editor, double now) {
  if (!toastVisible(editor, now)) return;
  const ImVec2 margin(30.0f, 16.0f);
  const ImVec2 textSize = ImGui::CalcTextSize(editor.toast.c_str());
  // The text plus a 30-pixel margin left and right and 16 above and below, centred on the main
  // viewport.
  const ImVec2 size(textSize.x + 2 * margin.x, textSize.y + 2 * margin.y);
  const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
  StyleColour background(ImGuiCol_WindowBg, ImVec4(0.26f, 0.59f, 0.98f, 0.85f));
  StyleVar padding(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  constexpr ImGuiWindowFlags kToastFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav;
  pcv0930::PlacedWindow window(kToastWindow, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2), size, kToastFlags);
  if (!window) return;
  ImGui::SetCursorPos(margin);
  ImGui::TextUnformatted(editor.toast.c_str());
}

}  // namespace tessaline
