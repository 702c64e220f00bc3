/*
 * Draws a time field that shows a frame's clock text on a button and switches to a text entry for
 * typing a time. timeField first brings its TimeEdit in line with the frame, then draws either
 * display mode (arrow-key steps through the shared mediaui selection and direction, and a double
 * click or Enter starts editing) or entry mode (the typed text is resolved through the
 * ClockIndex). A text matching several frames opens a candidate popup, and the pending list is
 * dropped once that popup closes without a choice. Each place that moves the frame also resets the
 * edit.
 */
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <utility>

#include "widgets.h"

namespace pcv0930 {

namespace {

constexpr const char* kRangeTooltip = "请输入素材范围内的 HH:MM:SS:FF，末段 00–23；目标必须存在";
constexpr const char* kNudgeTooltip = "左右键逐帧微调；双击或回车输入时间";

// Only the first character is checked, so a label such as "##id" shows neither the caption's width
// share nor the trailing label text.
bool hidesCaption(const char* label) { return label[0] == '#'; }

// Editing mode: true when a typed time moved the frame.
bool drawEntry(TimeEdit& edit, int& frame, const ClockIndex& clock, float entryWidth) {
  // Focus is requested only on the first frame after entering edit mode, not on every frame.
  if (edit.focusRequest) {
    ImGui::SetKeyboardFocusHere();
    edit.focusRequest = false;
  }
  ImGui::SetNextItemWidth(entryWidth);
  const bool entered = ImGui::InputText("##时间输入", edit.text.data(), edit.text.size(),
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
  // Deactivation also resolves the text when focus leaves the field without Enter.
  const bool finished = ImGui::IsItemDeactivated();
  if (edit.invalid && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kRangeTooltip);
  // Escape is checked before resolving, so leaving by Escape restores the shown time instead of
  // applying the typed text.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && (ImGui::IsItemActive() || finished)) {
    edit.reset(frame, clock);
    return false;
  }
  if (!entered && !finished) return false;
  edit.candidates = clock.resolve(edit.text.data(), edit.isTimecode, frame);
  // An empty result marks the text invalid and keeps the current frame.
  edit.invalid = edit.candidates.empty();
  // Edit mode ends whatever the outcome; an invalid text stays in the buffer, because timeField
  // does not reset it while invalid is set.
  edit.editing = false;
  if (edit.candidates.size() == 1) {
    frame = edit.candidates.front();
    edit.reset(frame, clock);
    return true;
  }
  // Several matches leave the frame unchanged and open the popup, which is drawn later in the same
  // timeField call.
  if (edit.candidates.size() > 1) ImGui::OpenPopup(kTimePopup);
  return false;
}

// Display mode: true when an arrow key stepped the frame.
bool drawDisplay(TimeEdit& edit, int& frame, const ClockIndex& clock, bool* interrupted, float entryWidth) {
  // "###" makes the ID independent of the shown text, so the button keeps its identity and
  // selection as the time changes.
  const std::string buttonLabel = std::string(edit.text.data()) + "###时间值";
  ImGui::Button(buttonLabel.c_str(), ImVec2(entryWidth, 0.0f));
  const ImGuiID id = ImGui::GetItemID();
  const bool disabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0;
  // A click or activation makes this button the arrow-key target, but a disabled button never
  // takes it.
  if (!disabled && (ImGui::IsItemClicked(ImGuiMouseButton_Left) || ImGui::IsItemActivated())) mediaui::selected = id;
  const bool target = mediaui::selected == id;
  const bool windowFocused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);

  bool changed = false;
  if (target && windowFocused && !ImGui::GetIO().WantTextInput && mediaui::direction != 0 &&
      clock.frameCount() > 0) {
    // exchange uses up the direction, so no widget drawn later in the frame applies the same key
    // press.
    const int d = std::exchange(mediaui::direction, 0);
    const int last = static_cast<int>(clock.frameCount() - 1);
    // Example: at frame 99 of 100 frames, d +1 gives 100, which clamps to 99, so nothing changes
    // and false is returned.
    const int stepped = static_cast<int>(std::clamp<long long>(static_cast<long long>(frame) + d, 0, last));
    if (stepped != frame) {
      frame = stepped;
      edit.reset(frame, clock);
      if (interrupted != nullptr) *interrupted = false;
      changed = true;
    }
  }
  const bool doubleClicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  const bool enterOnTarget =
      target && windowFocused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  if (!disabled && (doubleClicked || enterOnTarget)) {
    edit.editing = true;
    edit.focusRequest = true;
    if (interrupted != nullptr) *interrupted = false;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kNudgeTooltip);
  return changed;
}

// The candidate list of a timecode that occurs more than once; true when one was chosen.
bool drawCandidatePopup(TimeEdit& edit, int& frame, const ClockIndex& clock) {
  // While the popup is closed, nothing is drawn and no frame is chosen.
  if (!ImGui::BeginPopup(kTimePopup)) return false;
  ImGui::TextUnformatted("时间码重复，请选择对应的素材位置：");
  int chosen = -1;
  ImGui::BeginChild("候选帧", ImVec2(300.0f, 100.0f), true);
  for (const int candidate : edit.candidates) {
    // The frame number tells apart rows whose clock text is the same.
    const std::string label = clockText(candidate) + "  ·  #" + std::to_string(candidate);
    if (ImGui::Selectable(label.c_str())) chosen = candidate;
  }
  ImGui::EndChild();
  if (chosen >= 0) {
    frame = chosen;
    edit.reset(frame, clock);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
  return chosen >= 0;
}

}  // namespace

bool timeField(const char* label, TimeEdit& edit, int& frame, const ClockIndex& clock, bool* interrupted,
               float width) {
  ImGui::PushID(label);
  const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
  // The edit is rebuilt when the frame moved from outside or nothing is pending, so an invalid
  // text or a candidate list survives across frames.
  if (frame != edit.frame || (!edit.editing && !edit.invalid && edit.candidates.empty())) edit.reset(frame, clock);

  const char* caption = edit.isTimecode ? "TC" : "时间";
  float entryWidth = width;
  if (!hidesCaption(label)) {
    // Room for the caption is taken out of the current item width, but the entry never becomes
    // narrower than the requested width.
    entryWidth = std::max(width, ImGui::CalcItemWidth() - ImGui::CalcTextSize(caption).x - spacing);
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(caption);
  ImGui::SameLine();

  bool changed = edit.editing ? drawEntry(edit, frame, clock, entryWidth)
                              : drawDisplay(edit, frame, clock, interrupted, entryWidth);
  // drawEntry may have just ended editing, so the label reappears in the same frame the entry
  // closes.
  if (!edit.editing && !hidesCaption(label)) {
    ImGui::SameLine(0.0f, spacing);
    ImGui::TextUnformatted(label, ImGui::FindRenderedTextEnd(label));
    if (edit.invalid && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kRangeTooltip);
  }
  if (edit.invalid) {
    ImGui::SameLine();
    ImGui::TextColored(ImVec4(1.0f, 0.65f, 0.35f, 1.0f), "%s", kTimeInvalid);
  }
  if (drawCandidatePopup(edit, frame, clock)) changed = true;
  // Dismissing the popup without a choice clears the candidates and restores the text of the
  // current frame.
  if (edit.candidates.size() > 1 && !ImGui::IsPopupOpen(kTimePopup)) edit.reset(frame, clock);
  ImGui::PopID();
  return changed;
}

}  // namespace pcv0930
