/*
 * Computes timeline zoom and scroll for mouse-wheel zooming. The zoom is multiplied or divided by
 * kWheelZoomStep and clamped between 1 and a maximum that grows with the frame count. The scroll
 * is adjusted so the spot under the mouse stays under it.
 */
#include "timeline_view.h"

#include <algorithm>
#include <cmath>

namespace tessaline {

float maxStripZoom(int lastFrame) {
  return std::max(static_cast<float>(lastFrame) / kFramesPerZoomUnit, 1.0f);
}

float wheelZoom(float zoom, float wheel, int lastFrame) {
  if (wheel == 0.0f || !std::isfinite(wheel)) return zoom;
  const float factor = wheel > 0.0f ? kWheelZoomStep : 1.0f / kWheelZoomStep;
  return std::clamp(zoom * factor, 1.0f, maxStripZoom(lastFrame));
}

float scrollKeepingSpot(float scrollX, float mouseX, float oldWidth, float newWidth, float maxScroll) {
  // With scroll 100 and mouse at 50, widening from 1000 to 2000 gives 150/1000×2000−50 = 250. A
  // zero old width keeps the scroll.
  const float kept = oldWidth > 0.0f ? (scrollX + mouseX) / oldWidth * newWidth - mouseX : scrollX;
  return std::clamp(kept, 0.0f, std::max(maxScroll, 0.0f));
}

float timelineContentWidth(float zoom, float visibleWidth, float scrollbarSize) {
  // The content is never narrower than the visible width.
  return std::max(visibleWidth, visibleWidth * zoom - scrollbarSize);
}

StripView zoomTimeline(const StripView& current, float wheel, int lastFrame, float mouseX, float visibleWidth,
                       float scrollbarSize) {
  if (visibleWidth <= 0.0f) return current;
  StripView zoomed;
  zoomed.zoom = wheelZoom(current.zoom, wheel, lastFrame);
  const float newWidth = timelineContentWidth(zoomed.zoom, visibleWidth, scrollbarSize);
  zoomed.scrollX = scrollKeepingSpot(current.scrollX, mouseX, timelineContentWidth(current.zoom, visibleWidth, scrollbarSize),
                                     newWidth, newWidth - visibleWidth);
  return zoomed;
}

}  // namespace tessaline
