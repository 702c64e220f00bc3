/*
 * Runs a sideways-scrolled ImGui strip: StripChild sets its content width before BeginChild,
 * zoomOrDragStrip settles the scroll and turns a wheel turn or a drag into a new StripView, and
 * scrollStrip stores a scroll and requests it for the next frame.
 */
#include "timeline_view_draw.h"

#include <cmath>

namespace tessaline {

StripChild::StripChild(const char* id, const ImVec2& size, const ImVec2& contentSize) {
  ImGui::SetNextWindowContentSize(contentSize);
  visible_ = ImGui::BeginChild(id, size, false,
                               ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

float zoomOrDragStrip(StripView& view, const std::function<StripView(const StripView&, float wheel)>& zoomAt) {
  const float shown = ImGui::GetScrollX();
  // Within a pixel, ImGui is showing the floored request, so the stored value wins: kept 102.6 and
  // shown 102 stays 102.6.
  const float scroll = std::fabs(shown - view.scrollX) < 1.0f ? view.scrollX : shown;
  view.scrollX = scroll;
  if (!ImGui::IsWindowHovered()) return scroll;
  const ImGuiIO& io = ImGui::GetIO();
  if (io.MouseWheel != 0.0f) {
    const StripView zoomed = zoomAt(view, io.MouseWheel);
    view.zoom = zoomed.zoom;
    scrollStrip(view, zoomed.scrollX);
  }
  if (ImGui::IsMouseDragging(ImGuiMouseButton_Middle) || ImGui::IsMouseDragging(ImGuiMouseButton_Right)) {
    scrollStrip(view, view.scrollX - io.MouseDelta.x);
  }
  return scroll;
}

void scrollStrip(StripView& view, float scrollX) {
  view.scrollX = scrollX;
  ImGui::SetScrollX(scrollX);
}

}  // namespace tessaline
