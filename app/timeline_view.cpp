#include "timeline_view.h"

#include <algorithm>
#include <cmath>

namespace tessaline {

float maxTimelineZoom(int lastFrame) {
  return std::max(static_cast<float>(lastFrame) / kFramesPerZoomUnit, 1.0f);
}

float timelineContentWidth(float zoom, float visibleWidth, float scrollbarSize) {
  return std::max(visibleWidth, visibleWidth * zoom - scrollbarSize);
}

TimelineZoom zoomTimeline(const TimelineZoom& current, float wheel, int lastFrame, float mouseX, float visibleWidth,
                          float scrollbarSize) {
  if (wheel == 0.0f || !std::isfinite(wheel) || visibleWidth <= 0.0f) return current;
  TimelineZoom zoomed;
  const float factor = wheel > 0.0f ? kTimelineZoomStep : 1.0f / kTimelineZoomStep;
  zoomed.zoom = std::clamp(current.zoom * factor, 1.0f, maxTimelineZoom(lastFrame));
  const float oldWidth = timelineContentWidth(current.zoom, visibleWidth, scrollbarSize);
  const float newWidth = timelineContentWidth(zoomed.zoom, visibleWidth, scrollbarSize);
  const float fractionUnderMouse = (current.scrollX + mouseX) / oldWidth;
  zoomed.scrollX = std::clamp(fractionUnderMouse * newWidth - mouseX, 0.0f, std::max(newWidth - visibleWidth, 0.0f));
  return zoomed;
}

}  // namespace tessaline
