#pragma once
// The wheel zoom of the sideways-scrolled strips, the timeline's scrubber and the keyframe sheet: how
// far the wheel may zoom and where the view scrolls so that the spot under the mouse stays put. No
// GUI library.

namespace tessaline {

inline constexpr float kWheelZoomStep = 1.1f;
inline constexpr int kFramesPerZoomUnit = 50;

// max(last frame / 50, 1).
float maxStripZoom(int lastFrame);
// One wheel turn (positive zooms in) from `zoom`, within [1, maxStripZoom(lastFrame)].
float wheelZoom(float zoom, float wheel, int lastFrame);
// While a strip goes from oldWidth to newWidth wide, the scroll that keeps the spot mouseX pixels
// into its visible part under the mouse; within [0, maxScroll].
float scrollKeepingSpot(float scrollX, float mouseX, float oldWidth, float newWidth, float maxScroll);

// A strip's zoom and its scroll as last asked for. The GUI library floors the scroll it applies;
// zooming again from the floored value would let the spot under the mouse creep by up to a pixel
// a turn, so the unrounded value is kept.
struct StripView {
  float zoom = 1.0f;
  float scrollX = 0.0f;
};

// Editor view settings that outlive a recording: they are kept for the whole run.
struct EditorViewSettings {
  StripView timeline;
  bool detachedViewer = false;
};

// The scrubber's width at a zoom: the visible width, or zoom times it less the scrollbar.
float timelineContentWidth(float zoom, float visibleWidth, float scrollbarSize);
// One wheel turn over the scrubber with the mouse mouseX pixels into the visible part.
StripView zoomTimeline(const StripView& current, float wheel, int lastFrame, float mouseX, float visibleWidth,
                       float scrollbarSize);

}  // namespace tessaline
