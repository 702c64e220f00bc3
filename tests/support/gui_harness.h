#pragma once
// Drives Dear ImGui without a display: a context with no back-end, the program's font and style, a
// 1600 x 1000 screen and a fixed frame time. Input is set between frames the way a back-end would,
// and every frame runs the frame loop's keyboard-nudge reset before the caller draws.
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

namespace guitest {

class GuiHarness {
 public:
  using Draw = std::function<void()>;

  GuiHarness();
  ~GuiHarness();
  GuiHarness(const GuiHarness&) = delete;
  GuiHarness& operator=(const GuiHarness&) = delete;

  // One frame with the input as it stands; the text the frame showed is kept (shownText).
  void frame(const Draw& draw);
  void frames(int count, const Draw& draw);

  void moveTo(ImVec2 position, const Draw& draw);
  // Button down for one frame, up for the next, at the mouse position.
  void click(ImVec2 position, const Draw& draw);
  void doubleClick(ImVec2 position, const Draw& draw);
  void mouseDown(const Draw& draw);
  void mouseUp(const Draw& draw);
  // Down at `from`, moved to `to` over a few frames, still held.
  void pressAndMove(ImVec2 from, ImVec2 to, const Draw& draw);
  // Key down for `heldFrames` frames (the library repeats it once held long enough), then up.
  void pressKey(ImGuiKey key, const Draw& draw, int heldFrames = 1);
  // A key by its back-end index (the window library's key code, e.g. 'O').
  void pressKeyIndex(int index, const Draw& draw);
  void type(const std::string& text, const Draw& draw);
  void setModifiers(bool ctrl, bool alt, bool super);
  // Lets the double-click time pass so that the next click counts alone.
  void pause(const Draw& draw);

  // The text the last frame drew, read back from its glyphs: a line per run of text, no spaces.
  const std::string& shownText() const { return shownText_; }
  // Whether the last frame drew `text` (its spaces aside).
  bool shows(const std::string& text) const;
  static ImGuiWindow* window(const char* name) { return ImGui::FindWindowByName(name); }
  // The first window whose name contains `part` (child windows are named "parent/child_id").
  static ImGuiWindow* windowNamed(const std::string& part);
  // The id of `label` submitted directly in `window`.
  static ImGuiID itemId(const ImGuiWindow* window, const char* label);
  // Moves the mouse along the row y from x0 to x1 until the item `id` is hovered; its centre
  // row point, or (-1, -1) when no point of the row hovers it.
  ImVec2 locate(ImGuiID id, float y, float x0, float x1, const Draw& draw, float step = 6.0f);

 private:
  ImGuiContext* context_ = nullptr;
  std::string shownText_;
};

// The middle of a rectangle.
inline ImVec2 centre(const ImRect& rect) { return rect.GetCenter(); }

// Records the rectangle and id of the item just submitted; for use inside a test's draw function.
struct ItemProbe {
  ImRect rect;
  ImGuiID id = 0;
  void take() {
    rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    id = ImGui::GetItemID();
  }
};

}  // namespace guitest
