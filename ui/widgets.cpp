/*
 * Implements the number widgets and the style, window and font helpers around them.
 * updateKeyboardNudge turns the arrow keys into the shared direction and has to run each frame
 * before the widgets for them to see it. Each widget calls takeNudge right after its item, and
 * only the selected widget uses up the direction. slider, integer and CustomStrictSliderFloat
 * combine mouse input with that nudge.
 */
#include "widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "font.h"

namespace mediaui {

// It reads the last submitted item, so it has to be called directly after the widget's item.
int takeNudge() {
  const ImGuiContext& context = *GImGui;
  const ImGuiID id = context.LastItemData.ID;
  // Items without an ID and disabled items never take the selection or a nudge.
  if (id == 0 || (context.LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0) return 0;
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left) || ImGui::IsItemActivated()) {
    selected = id;
  } else if (selected != id) {
    return 0;
  }
  // In these cases the direction is left in place rather than used up.
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) || ImGui::GetIO().WantTextInput) return 0;
  // Zeroing the shared direction means one key press moves at most one widget.
  return std::exchange(direction, 0);
}

namespace {

bool nudgeFloat(float* value, float min, float max, const char* format) {
  const int d = takeNudge();
  if (d == 0) return false;
  // Example: format "%.2f" gives step 0.01, and 0.503 moved +1 becomes 0.51.
  const float nudged = nudgedFloat(*value, d, nudgeStep(format), min, max);
  // The result is false when the clamp holds the value at a bound.
  const bool changed = nudged != *value;
  *value = nudged;
  return changed;
}

}  // namespace

void updateKeyboardNudge() {
  const ImGuiIO& io = ImGui::GetIO();
  // A left click clears the selection first; the widget clicked in this frame sets it again in
  // takeNudge while it draws.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) selected = 0;
  NudgeInput input;
  input.textInputWanted = io.WantTextInput;
  input.modifierHeld = io.KeyCtrl || io.KeyAlt || io.KeySuper;
  // With repeat on, holding an arrow keeps nudging at the key-repeat rate.
  input.rightPressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow), true);
  input.leftPressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow), true);
  direction = nudgeDirection(input);
}

bool slider(const char* label, float* value, float min, float max, const char* format) {
  const float remembered = *value;
  ImGui::SliderFloat(label, value, min, max, format, 0);
  // The library's own arrow-key handling would move a focused slider too; one press is one step.
  if (direction != 0 && (selected == ImGui::GetItemID() || ImGui::IsItemFocused())) *value = remembered;
  // The comparison is against the restored value, so a nudge frame never counts as a drag.
  const bool dragged = *value != remembered;
  const bool nudged = nudgeFloat(value, min, max, format);
  return dragged || nudged;
}

bool integer(const char* label, int* value, int min, int max) {
  const int remembered = *value;
  // A pending nudge starts from the value before DragInt, so any change DragInt made in this frame
  // is discarded.
  const bool dragged = ImGui::DragInt(label, value, 1.0f, min, max, "%d", ImGuiSliderFlags_AlwaysClamp);
  // At a bound a nudge still reports a change, so callers can react to the key press.
  if (const int d = takeNudge(); d != 0) {
    *value = nudgedInteger(remembered, d, min, max);
    return true;
  }
  if (!dragged) return false;
  *value = std::clamp(*value, min, max);
  return true;
}

}  // namespace mediaui

namespace {

ImU32 withAlpha(ImVec4 colour, float alpha) {
  colour.w = alpha;
  return ImGui::GetColorU32(colour);
}

}  // namespace

bool CustomStrictSliderFloat(const char* label, float* value, float min, float max, const char* format, bool live,
                             bool locked, bool highlighted, bool* activated) {
  // All these sliders share one static ID, so only one can be dragged at a time, and only while
  // the left button stays down.
  static ImGuiID dragging_id = 0;
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::CalcItemWidth();
  const float height = ImGui::GetFrameHeight();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The invisible button supplies hover and activation; the frame, grab and text are drawn by hand
  // below.
  ImGui::InvisibleButton(label, ImVec2(width, height));
  const ImGuiID id = ImGui::GetItemID();
  const bool hovered = ImGui::IsItemHovered();
  const bool wasActivated = ImGui::IsItemActivated();
  const bool active = ImGui::IsItemActive();

  const float grabWidth = std::max(0.4f * height, 8.0f);
  // Example: width 200 and height 20 give an 8 px grab and 188 px of travel, with a 2 px margin on
  // each side; the floor of 1 keeps the division below defined.
  const float travel = std::max(width - 4.0f - grabWidth, 1.0f);
  const auto grabLeft = [&](float v) {
    // The 0.0001 floor covers min == max, and values outside the range are drawn at the ends.
    const float t = std::clamp((v - min) / std::max(max - min, 0.0001f), 0.0f, 1.0f);
    return origin.x + 2.0f + t * travel;
  };
  const bool enabled = live && !locked;
  const ImVec2 mouse = ImGui::GetIO().MousePos;

  bool changed = false;
  // A drag starts only when the press lands on the grab; clicking the track elsewhere leaves the
  // value alone.
  if (enabled && hovered && wasActivated) {
    const float left = grabLeft(*value);
    const bool onGrab = mouse.x >= left && mouse.x <= left + grabWidth && mouse.y >= origin.y + 2.0f &&
                        mouse.y <= origin.y + height - 2.0f;
    if (onGrab) dragging_id = id;
  }
  if (dragging_id == id && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) dragging_id = 0;
  if (enabled && dragging_id == id && active) {
    // The grab's centre follows the mouse. Example: with origin.x 0 and width 200, the mouse at
    // 100 gives (100 - 6) / 188 = 0.5, the midpoint.
    const float t = std::clamp((mouse.x - (origin.x + 2.0f + grabWidth / 2.0f)) / travel, 0.0f, 1.0f);
    const float dragged = min + t * (max - min);
    changed = dragged != *value;
    *value = dragged;
  }
  // A disabled slider never calls takeNudge, so the direction stays for other widgets.
  if (enabled && mediaui::nudgeFloat(value, min, max, format)) changed = true;

  // A slider that is not live draws at half opacity; a locked one looks normal but ignores input.
  const float opacity = live ? 1.0f : 0.5f;
  const bool dragging = dragging_id == id;
  ImDrawList* drawList = ImGui::GetWindowDrawList();
  const ImVec2 end(origin.x + width, origin.y + height);
  ImU32 frameColour;
  if (highlighted) {
    float alpha = hovered ? 0.2f : 0.1f;
    if (live) alpha = dragging ? 0.5f : (hovered ? 0.4f : 0.3f);
    frameColour = withAlpha(ImVec4(1.0f, 0.5765f, 0.5765f, 1.0f), alpha * opacity);
  } else {
    const ImVec4& frame = style.Colors[hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg];
    frameColour = withAlpha(frame, frame.w * opacity);
  }
  drawList->AddRectFilled(origin, end, frameColour, style.FrameRounding);
  const float left = grabLeft(*value);
  const ImVec4& grab = style.Colors[dragging ? ImGuiCol_SliderGrabActive : ImGuiCol_SliderGrab];
  drawList->AddRectFilled(ImVec2(left, origin.y + 2.0f), ImVec2(left + grabWidth, end.y - 2.0f),
                          withAlpha(grab, grab.w * opacity), style.GrabRounding);
  char text[64];
  // The text is cut at 63 characters.
  std::snprintf(text, sizeof(text), format, *value);
  const ImVec2 textSize = ImGui::CalcTextSize(text);
  const ImVec4& textColour = style.Colors[ImGuiCol_Text];
  drawList->AddText(ImVec2(origin.x + (width - textSize.x) / 2.0f, origin.y + (height - textSize.y) / 2.0f),
                    withAlpha(textColour, textColour.w * opacity), text);

  // Activation is reported even when the press missed the grab or the slider is disabled.
  if (activated != nullptr) *activated = wasActivated;
  return changed;
}

namespace pcv0930 {

// The caller must pop nine colours and two style variables to balance these pushes.
void pushPublicStyle() {
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.063f, 0.075f, 0.090f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0.063f, 0.075f, 0.090f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.098f, 0.122f, 0.153f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0.125f, 0.212f, 0.310f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(0.17f, 0.29f, 0.43f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImVec4(0.16f, 0.37f, 0.61f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.13f, 0.22f, 0.33f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.18f, 0.37f, 0.59f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.23f, 0.46f, 0.72f, 1.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4.0f);
}

namespace {
constexpr ImGuiWindowFlags kScreenWindowFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
}  // namespace

// Position and size are set before every Begin, so the window returns to this place each frame.
PlacedWindow::PlacedWindow(const char* name, const ImVec2& pos, const ImVec2& size, ImGuiWindowFlags flags) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  visible_ = ImGui::Begin(name, nullptr, flags);
}

ScreenWindow::ScreenWindow(const char* name, const ImVec2& pos, const ImVec2& size, ImGuiWindowFlags extraFlags)
    : PlacedWindow(name, pos, size, kScreenWindowFlags | extraFlags) {}

ScreenWindow::ScreenWindow(const char* name, ImGuiWindowFlags extraFlags)
    : ScreenWindow(name, ImGui::GetMainViewport()->Pos, ImGui::GetMainViewport()->Size, extraFlags) {}

}  // namespace pcv0930

namespace tessaline {

void loadInterfaceFont(ImFontAtlas& fonts) {
  // The error_code overload makes an unreadable path count as missing instead of throwing.
  const std::string font = chooseFont(fontCandidates(), [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
  });
  // With no font found, the atlas is left unchanged.
  if (!font.empty()) fonts.AddFontFromFileTTF(font.c_str(), 18.0f, nullptr, fonts.GetGlyphRangesChineseFull());
}

void applyInterfaceStyle() {
  // Resetting to the dark theme first drops earlier tweaks; only the horizontal spacings differ
  // from it.
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing.x = 10.0f;
  style.ItemInnerSpacing.x = 8.0f;
}

}  // namespace tessaline
