#pragma once
// The viewer's geometry, the keyframe sheet's arithmetic and the GL objects behind the viewer and
// the RGB window. No GUI library here; GL objects are made, used and destroyed on the main thread
// with the main context current.
#include <epoxy/gl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gl_framebuffer.h"
#include "render_params.h"
#include "timeline_view.h"
#include "video_editor.h"

namespace tessaline {

inline constexpr const char* kEmbeddedViewerTitle = "点云预览##embedded";
inline constexpr const char* kRgbWindowTitle = "RGB";
inline constexpr const char* kKeySheetTitle = "关键帧";
inline constexpr const char* kNoRgbPictureText = "无RGB画面";
inline constexpr int kViewerTargetHeight = 864;
inline constexpr float kViewerLeftOffset = 450.0f;  // the edit controls panel's width
inline constexpr float kViewerBottomGap = 100.0f;   // the timeline panel's height
inline constexpr float kRgbPictureWidth = 420.0f;
inline constexpr float kKeySheetRowHeight = 24.0f;

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize& other) const { return width == other.width && height == other.height; }
};

struct Box {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float right() const { return x + width; }
  float bottom() const { return y + height; }
};

// The export size's aspect; 4/3 when the height is below 1.
float exportAspect(int exportWidth, int exportHeight);
// 864 pixels high, floor(aspect x 864) wide (at least 1).
PixelSize viewerTargetSize(float aspect);
// The largest box of `aspect` inside `region`, centred along the free direction; at least 1 x 1.
Box fitAspect(const Box& region, float aspect);

// The "##SafeArea" list: off, 4:3, 16:9, 1:1, 3:2.
inline constexpr int kSafeAreaCount = 5;
// 0 for "off" and for an index outside the list.
float safeAreaAspect(int index);
struct SafeFrame {
  bool shown = false;
  Box safe;
  std::vector<Box> bands;  // the darkened bands around `safe`, only those with an area
};
// The bands reach 1 pixel beyond the viewer box on every side so that no light seam stays.
SafeFrame safeFrame(const Box& viewer, int safeAreaIndex);

// Keyframe sheet rows: headers have no track.
struct KeySheetRow {
  const char* label;
  const char* track;  // nullptr for a header
};
inline constexpr int kKeySheetRowCount = 16;
const std::array<KeySheetRow, kKeySheetRowCount>& keySheetRows();

// Across the sheet's canvas: the label column (widest label + 15), then the time area, `area` wide
// at zoom 1 and widened by the zoom; the canvas shows `canvas` of it. The zoom is process-wide: it
// survives closing and opening recordings.
struct KeySheetWidths {
  float label = 0.0f;
  float area = 0.0f;
  float canvas = 0.0f;
  float zoomed(float zoom) const { return area * zoom; }
  // What the canvas scrolls over: labels, the zoomed time area and 10 pixels.
  float content(float zoom) const { return label + zoomed(zoom) + 10.0f; }
};
// One wheel turn (positive zooms in) with the mouse `mouseOffset` pixels into the time area: the
// time under the mouse stays where it is.
StripView zoomKeySheet(const StripView& view, float wheel, int lastFrame, const KeySheetWidths& widths,
                       float mouseOffset);
// The frame under the mouse while scrubbing, clamped to the recording.
int keySheetFrameAt(float scroll, float mouseOffset, float zoomedWidth, int lastFrame);
// x of a frame from the start of the zoomed time area.
float keySheetFrameX(int frame, int lastFrame, float zoomedWidth);
// The scroll that centres `frame`, clamped to the content.
float keySheetCentredScroll(int frame, int lastFrame, float zoomedWidth, float visibleWidth);

// The RGB window's picture.
class RgbTexture {
 public:
  RgbTexture() = default;
  ~RgbTexture();
  RgbTexture(const RgbTexture&) = delete;
  RgbTexture& operator=(const RgbTexture&) = delete;
  void upload(const ImageRGB& image);
  void release();
  GLuint id() const { return texture_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  GLuint texture_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// The viewer's offscreen render target, recreated when the export aspect changes.
class ViewerTarget {
 public:
  // Null with error set when GL refuses the target.
  static std::unique_ptr<ViewerTarget> create(PixelSize size, std::string& error);
  PixelSize size() const { return {framebuffer_->width(), framebuffer_->height()}; }
  GLuint texture() const { return framebuffer_->colorTexture(); }
  const platform::GlFramebuffer& framebuffer() const { return *framebuffer_; }
  // Clears to opaque black and draws the points with the params' preview point size; leaves the
  // caller's framebuffer binding and viewport as they were.
  void render(GLuint pointBuffer, size_t pointCount, const RenderParams& params, bool flipX, bool flipY) const;

 private:
  explicit ViewerTarget(std::unique_ptr<platform::GlFramebuffer> framebuffer) : framebuffer_(std::move(framebuffer)) {}
  std::unique_ptr<platform::GlFramebuffer> framebuffer_;
};

// What the viewer keeps across recordings, and its GL objects. Release the GL side before the
// context goes.
struct ViewerState {
  std::unique_ptr<ViewerTarget> target;
  RgbTexture rgb;
  size_t uploadedPoints = 0;
  int renders = 0;
  std::string targetError;
  PixelSize refusedSize;  // not asked for again until the export aspect changes
  StripView sheet;  // the keyframe sheet's zoom and scroll
  void releaseGpu();
};

// Fills the viewer's vertex buffer with the points (dynamic draw).
void uploadViewerPoints(GLuint pointBuffer, const std::vector<GpuPoint>& points);

// The editor frame's GL step, after playback advanced: the refresh with its uploads, then the
// viewer target sized for the export aspect and rendered when a refresh (or a new target) asks.
FrameRefresh refreshViewer(ViewerState& viewer, VideoEditorState& editor, std::string& status, GLuint pointBuffer,
                           float aspect);

}  // namespace tessaline
