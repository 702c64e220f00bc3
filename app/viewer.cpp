/*
 * Viewer geometry, keyframe-sheet arithmetic and the GL objects behind the viewer. refreshViewer
 * is the per-frame entry point: it applies refreshFrame's upload requests to the point buffer and
 * RGB texture, keeps an offscreen ViewerTarget sized for the export aspect, and renders into it
 * only when the editor sets viewerNeedsRender. The GL helpers save and restore the framebuffer,
 * viewport or array-buffer binding they touch. A size that GL refused is kept in refusedSize, so
 * it is not retried every frame.
 */
#include "viewer.h"

#include <algorithm>
#include <cmath>

#include "video_program.h"
#include "video_renderer.h"

namespace tessaline {

float exportAspect(int exportWidth, int exportHeight) {
  if (exportHeight < 1) return 4.0f / 3.0f;
  return static_cast<float>(exportWidth) / static_cast<float>(exportHeight);
}

PixelSize viewerTargetSize(float aspect) {
  // Example: aspect 16/9 gives floor(1.7778 x 864) = 1536, so 1536 x 864; aspect 0 or below still
  // yields width 1.
  const int width = static_cast<int>(std::floor(aspect * kViewerTargetHeight));
  return {std::max(width, 1), kViewerTargetHeight};
}

Box fitAspect(const Box& region, float aspect) {
  float width = region.width;
  // Fits the width first and falls back to the height when the box would be too tall. Example:
  // region 1000 x 400 with aspect 16/9 gives height 562.5, which is over 400, so the box becomes
  // 711.1 x 400 at x offset 144.4. An aspect of 0 or below keeps the whole region.
  float height = aspect > 0.0f ? width / aspect : region.height;
  if (height > region.height) {
    height = region.height;
    width = height * aspect;
  }
  width = std::max(width, 1.0f);
  height = std::max(height, 1.0f);
  return {region.x + (region.width - width) * 0.5f, region.y + (region.height - height) * 0.5f, width, height};
}

float safeAreaAspect(int index) {
  // Index 0 maps to 0, which safeFrame treats as no frame; the array must hold exactly
  // kSafeAreaCount entries.
  static constexpr std::array<float, kSafeAreaCount> aspects = {0.0f, 4.0f / 3.0f, 16.0f / 9.0f, 1.0f, 1.5f};
  if (index < 0 || index >= kSafeAreaCount) return 0.0f;
  return aspects[static_cast<size_t>(index)];
}

SafeFrame safeFrame(const Box& viewer, int safeAreaIndex) {
  SafeFrame frame;
  const float aspect = safeAreaAspect(safeAreaIndex);
  if (aspect <= 0.0f) return frame;
  frame.shown = true;
  frame.safe = fitAspect(viewer, aspect);
  // Bands are cut from this box, which is 1 pixel larger on every side. Top and bottom span its
  // full width, while left and right span only the safe height, so no corner is covered twice.
  const Box outer{viewer.x - 1.0f, viewer.y - 1.0f, viewer.width + 2.0f, viewer.height + 2.0f};
  const Box& safe = frame.safe;
  // Example: a 1000 x 400 viewer with 16:9 touches top and bottom, so those two bands are 1 pixel
  // deep and dropped, and only the two side bands of about 145 pixels remain.
  const std::array<Box, 4> bands = {
      Box{outer.x, outer.y, outer.width, safe.y - outer.y},                              // top
      Box{outer.x, safe.bottom(), outer.width, outer.bottom() - safe.bottom()},          // bottom
      Box{outer.x, safe.y, safe.x - outer.x, safe.height},                               // left
      Box{safe.right(), safe.y, outer.right() - safe.right(), safe.height}};             // right
  // A band only 1 pixel deep is the overhang alone, not a part of the image.
  for (const Box& band : bands) {
    if (band.width > 1.5f && band.height > 1.5f) frame.bands.push_back(band);
  }
  return frame;
}

const std::array<KeySheetRow, kKeySheetRowCount>& keySheetRows() {
  // The array size enforces the 16 rows; a non-null track is the name the sheet passes to
  // findTrack.
  static const std::array<KeySheetRow, kKeySheetRowCount> rows = {{
      {"点尺寸", nullptr},
      {"  预览", "point_size"},
      {"  渲染", "render_point_size"},
      {"  采样比例", "sampling_ratio"},
      {"映射", nullptr},
      {"  最大", "max_dist"},
      {"  位置1", "slider_pos_0"},
      {"  灰度1", "slider_gray_0"},
      {"  位置2", "slider_pos_1"},
      {"  灰度2", "slider_gray_1"},
      {"  位置3", "slider_pos_2"},
      {"  灰度3", "slider_gray_2"},
      {"相机", nullptr},
      {"  FOV", "fov"},
      {"  Z", "cam_z"},
      {"  X", "cam_x"},
  }};
  return rows;
}

StripView zoomKeySheet(const StripView& view, float wheel, int lastFrame, const KeySheetWidths& widths,
                       float mouseOffset) {
  StripView next;
  next.zoom = wheelZoom(view.zoom, wheel, lastFrame);
  // The last argument is the largest scroll: content width at the new zoom less the visible
  // canvas.
  next.scrollX = scrollKeepingSpot(view.scrollX, mouseOffset, widths.zoomed(view.zoom), widths.zoomed(next.zoom),
                                   widths.content(next.zoom) - widths.canvas);
  return next;
}

int keySheetFrameAt(float scroll, float mouseOffset, float zoomedWidth, int lastFrame) {
  if (zoomedWidth <= 0.0f || lastFrame <= 0) return 0;
  // Example: scroll 200, mouse 100, zoomed width 3000 and last frame 600 give 300 / 3000 x 600 =
  // frame 60; truncation and the clamp keep it in 0..lastFrame.
  const float frame = (scroll + mouseOffset) / zoomedWidth * static_cast<float>(lastFrame);
  return std::clamp(static_cast<int>(frame), 0, lastFrame);
}

float keySheetFrameX(int frame, int lastFrame, float zoomedWidth) {
  // With lastFrame 0 or below everything sits at x 0, so there is no division by zero.
  if (lastFrame <= 0) return 0.0f;
  return static_cast<float>(frame) / static_cast<float>(lastFrame) * zoomedWidth;
}

float keySheetCentredScroll(int frame, int lastFrame, float zoomedWidth, float visibleWidth) {
  const float centred = keySheetFrameX(frame, lastFrame, zoomedWidth) - visibleWidth * 0.5f;
  // Example: frame 300 of 600, zoomed width 3000, visible width 1000 gives 1500 - 500 = 1000,
  // inside 0..2000. The max with 0 keeps the clamp's upper bound from dropping below its lower
  // bound when the content is narrower than the view.
  return std::clamp(centred, 0.0f, std::max(zoomedWidth - visibleWidth, 0.0f));
}

RgbTexture::~RgbTexture() { release(); }

void RgbTexture::release() {
  // Texture 0 means none. Zeroed sizes make the RGB window show its placeholder.
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  texture_ = 0;
  width_ = 0;
  height_ = 0;
}

void RgbTexture::upload(const ImageRGB& image) { uploadTexture(texture_, width_, height_, image); }

std::unique_ptr<ViewerTarget> ViewerTarget::create(PixelSize size, std::string& error) {
  GLint savedFramebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &savedFramebuffer);
  GLint savedViewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, savedViewport);
  // Creating the framebuffer may change the binding and viewport. Both are restored before the
  // result is checked, so the failure path also leaves the caller's state as it was.
  auto framebuffer = platform::GlFramebuffer::create(size.width, size.height, error);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(savedFramebuffer));
  glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
  if (!framebuffer) return nullptr;
  return std::unique_ptr<ViewerTarget>(new ViewerTarget(std::move(framebuffer)));
}

void ViewerTarget::render(GLuint pointBuffer, size_t pointCount, const RenderParams& params, bool flipX,
                          bool flipY) const {
  GLint savedFramebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &savedFramebuffer);
  GLint savedViewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, savedViewport);
  framebuffer_->bind();
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // The target is cleared even with no program or no points, so it shows black rather than an
  // older image.
  if (global_pc_program != 0 && pointCount > 0) {
    const Matrix4 mvp = videoExportMvp(params, framebuffer_->width(), framebuffer_->height(), flipX, flipY);
    // Depth testing is on only for this draw, and program point size is left disabled afterwards,
    // so neither reaches the GUI's drawing.
    glEnable(GL_DEPTH_TEST);
    drawVideoPoints(pointBuffer, pointCount, params, mvp, params.point_size);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_PROGRAM_POINT_SIZE);
  }
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(savedFramebuffer));
  glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
}

void ViewerState::releaseGpu() {
  target.reset();
  rgb.release();
  // The buffer's count is forgotten with the GL objects; refreshViewer sets it again on the next
  // point upload.
  uploadedPoints = 0;
}

void uploadViewerPoints(GLuint pointBuffer, const std::vector<GpuPoint>& points) {
  GLint savedBuffer = 0;
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &savedBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, pointBuffer);
  // An empty vector passes null with size 0, which leaves the buffer with no storage.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(GpuPoint)),
               points.empty() ? nullptr : points.data(), GL_DYNAMIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(savedBuffer));
}

FrameRefresh refreshViewer(ViewerState& viewer, VideoEditorState& editor, std::string& status, GLuint pointBuffer,
                           float aspect) {
  const FrameRefresh refresh = refreshFrame(editor, status);
  if (refresh.uploadPoints) {
    uploadViewerPoints(pointBuffer, editor.points);
    // Renders draw this count, not editor.points.size(), so the draw matches what the buffer
    // holds.
    viewer.uploadedPoints = editor.points.size();
  }
  if (refresh.uploadRgb) viewer.rgb.upload(editor.rgbImage);

  const PixelSize wanted = viewerTargetSize(aspect);
  // A target is made when none exists or its size differs, unless that exact size was refused.
  // Resetting first frees the old framebuffer before the new one is allocated. Success sets
  // refusedSize to 0 x 0, which never equals a wanted size because both sides are at least 1.
  if ((!viewer.target || !(viewer.target->size() == wanted)) && !(viewer.refusedSize == wanted)) {
    viewer.target.reset();
    viewer.target = ViewerTarget::create(wanted, viewer.targetError);
    viewer.refusedSize = viewer.target ? PixelSize{} : wanted;
    // A new target is blank, so a render is forced.
    editor.viewerNeedsRender = true;
  }
  if (viewer.target && editor.viewerNeedsRender) {
    viewer.target->render(pointBuffer, viewer.uploadedPoints, editor.currentParams, editor.flipX, editor.flipY);
    ++viewer.renders;
    editor.viewerNeedsRender = false;
  }
  return refresh;
}

}  // namespace tessaline
