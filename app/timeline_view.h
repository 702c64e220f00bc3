#pragma once
// The timeline scrubber's zoom: how far the mouse wheel may zoom and where the view scrolls so that
// the frame under the mouse stays put. No GUI library.

namespace tessaline {

// Editor view settings that outlive a recording: they are kept for the whole run.
struct EditorViewSettings {
  float timelineZoom = 1.0f;
  bool detachedViewer = false;
};

inline constexpr float kTimelineZoomStep = 1.1f;
inline constexpr int kFramesPerZoomUnit = 50;

// max(last frame / 50, 1).
float maxTimelineZoom(int lastFrame);

// The scrubber's width at a zoom: the visible width, or zoom times it less the scrollbar.
float timelineContentWidth(float zoom, float visibleWidth, float scrollbarSize);

struct TimelineZoom {
  float zoom = 1.0f;
  float scrollX = 0.0f;
};
// One wheel turn (positive zooms in) with the mouse mouseX pixels into the visible part.
TimelineZoom zoomTimeline(const TimelineZoom& current, float wheel, int lastFrame, float mouseX, float visibleWidth,
                          float scrollbarSize);

}  // namespace tessaline
