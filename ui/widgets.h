#pragma once
// The GUI pieces every screen shares: the public style and screen-window scopes, the nudgeable
// number widgets, the strict slider and the time entry field. Main thread only.
#include <imgui.h>

#include "clock_index.h"
#include "nudge.h"

namespace mediaui {

// Resets the nudge target and this frame's nudge from the GUI library's input; once per frame,
// before anything is drawn.
void updateKeyboardNudge();

// The nudge the item just submitted takes this frame (0 when none), consumed so that one key press
// moves one widget; a click on the item makes it the nudge target.
int takeNudge();

bool slider(const char* label, float* value, float min, float max, const char* format);
bool integer(const char* label, int* value, int min, int max);

}  // namespace mediaui

// A slider whose value only moves by dragging its grab or by nudging; `live` false draws it at half
// opacity and ignores both, as does `locked`. `activated` (may be null) tells whether the widget was
// activated this frame.
bool CustomStrictSliderFloat(const char* label, float* value, float min, float max, const char* format, bool live,
                             bool locked, bool highlighted, bool* activated);

namespace pcv0930 {

// Pushes the shared colours and style variables; the caller pops kPublicStyleVars style variables
// and kPublicStyleColors colours. Prefer PublicStyle, which cannot get the counts wrong.
void pushPublicStyle();
inline constexpr int kPublicStyleVars = 2;
inline constexpr int kPublicStyleColors = 9;

class PublicStyle {
 public:
  PublicStyle() { pushPublicStyle(); }
  ~PublicStyle() {
    ImGui::PopStyleVar(kPublicStyleVars);
    ImGui::PopStyleColor(kPublicStyleColors);
  }
  PublicStyle(const PublicStyle&) = delete;
  PublicStyle& operator=(const PublicStyle&) = delete;
};

// A window at pos with size and exactly these flags; ends the window when it goes out of scope.
// True while its contents should be drawn.
class PlacedWindow {
 public:
  PlacedWindow(const char* name, const ImVec2& pos, const ImVec2& size, ImGuiWindowFlags flags);
  ~PlacedWindow() { ImGui::End(); }
  PlacedWindow(const PlacedWindow&) = delete;
  PlacedWindow& operator=(const PlacedWindow&) = delete;
  explicit operator bool() const { return visible_; }

 private:
  bool visible_ = false;
};

// A window at pos with size, without title bar, resizing, moving or collapsing (plus `extraFlags`).
class ScreenWindow : public PlacedWindow {
 public:
  ScreenWindow(const char* name, const ImVec2& pos, const ImVec2& size, ImGuiWindowFlags extraFlags = 0);
  // Over the whole main viewport.
  explicit ScreenWindow(const char* name, ImGuiWindowFlags extraFlags = 0);
};

// The time entry of a recording: shows the frame's time, steps with the arrow keys once clicked,
// and takes a typed "HH:MM:SS:FF" on double-click or Enter. A label starting with "#" shows no
// caption. `interrupted` (may be null) is set to false when the user types or nudges. True when
// this call changed `frame`.
bool timeField(const char* label, TimeEdit& edit, int& frame, const ClockIndex& clock, bool* interrupted,
               float width);

inline constexpr const char* kTimePopup = "选择时间码位置";
inline constexpr const char* kTimeInvalid = "时间无效";

}  // namespace pcv0930

namespace tessaline {

// The program's font (a CJK font at 18 pixels) into the atlas, when one of the candidates exists.
void loadInterfaceFont(ImFontAtlas& fonts);
// The dark style with the program's spacing; before any window is drawn.
void applyInterfaceStyle();

}  // namespace tessaline
