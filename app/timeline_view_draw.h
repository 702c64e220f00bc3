#pragma once
// The sideways-scrolled strips that the mouse wheel zooms: the timeline's scrubber and the keyframe
// sheet.
#include <imgui.h>

#include <functional>

#include "timeline_view.h"

namespace tessaline {

// A child window scrolled sideways over `contentSize`, which is told before the window begins: the
// scroll asked for together with a zoom is then clamped against the zoomed width, not against the
// width of the frame before. Mouse wheel scrolling is the caller's (it zooms).
class StripChild {
 public:
  StripChild(const char* id, const ImVec2& size, const ImVec2& contentSize);
  ~StripChild() { ImGui::EndChild(); }
  StripChild(const StripChild&) = delete;
  StripChild& operator=(const StripChild&) = delete;
  explicit operator bool() const { return visible_; }

 private:
  bool visible_ = false;
};

// Over the current window, before its content: returns this frame's scroll (the unrounded one asked
// for last while the window shows it floored, else the window's own). Then a wheel turn zooms,
// zoomAt(view, wheel) giving the view after it (the zoom changes at once, the scroll on the next
// frame), and a middle or right drag scrolls.
float zoomOrDragStrip(StripView& view, const std::function<StripView(const StripView&, float wheel)>& zoomAt);
// Asks the current window to scroll there on the next frame.
void scrollStrip(StripView& view, float scrollX);

}  // namespace tessaline
