#pragma once
// One decoded video frame and one set of render parameters into pixels: the GPU point list, the
// virtual camera, the draw pass, the offscreen render, the image shrinker, texture upload and PNG
// output. buildGpuPoints, videoExportMvp, pcv0930::shrinkImage and savePng need no OpenGL and are
// safe on any thread; everything else needs the thread's current OpenGL context and leaves the
// caller's framebuffer binding and viewport as it found them.
#include <epoxy/gl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "depth_mapping.h"
#include "frame_data.h"
#include "render_params.h"

// The frame's valid depth pixels up to maxDistance metres, thinned by the sampling rule, in
// row-major order. Empty for unusable intrinsics or an empty depth image.
std::vector<GpuPoint> buildGpuPoints(const FrameData& frame, float maxDistance, float samplingRatio);

// The frame's depth-to-gray curve on the processor, as the video point program draws it: the
// three nodes in stored order over [0, max_dist]. Exports that colour points without drawing them
// (the still SVG, PLY) take their gray from here.
class VideoCurve {
 public:
  explicit VideoCurve(const RenderParams& params);
  // Gray 0..1 of a point at `depth` metres; 0 where no node pair covers it or beyond max_dist.
  float gray(float depth) const;

 private:
  std::vector<pcp::SliderPoint> nodes_;
  float farPlane_;
};

// Model-view-projection of the virtual camera for a width x height target. With both flips off
// the image shows capture column 0 on the left and capture row 0 at the top.
Matrix4 videoExportMvp(const RenderParams& params, int width, int height, bool flipX, bool flipY);

// The video draw pass into the bound target, whose viewport is set and which was cleared:
// `pointBuffer` holds `pointCount` GpuPoints. Draws nothing while global_pc_program is 0.
// Programmable point size stays enabled afterwards.
void drawVideoPoints(GLuint pointBuffer, size_t pointCount, const RenderParams& params, const Matrix4& mvp,
                     float pointSize);

// The frame rendered offscreen at width x height with params.point_size. Empty for a non-positive
// size or a frame without depth image; all black, without touching GL, when no point survives.
// Empty with `error` set when the target cannot be made (e.g. larger than GL allows), the pixels
// cannot be read or no video point program is available.
ImageRGB renderGpuFrameToImage(const FrameData& frame, const RenderParams& params, int width, int height, bool flipX,
                               bool flipY, std::string* error = nullptr);

namespace pcv0930 {

// Exact area-weighted box filter to width x height; black when the source is not complete.
// brighten raises every channel value to the power 0.8.
ImageRGB shrinkImage(const ImageRGB& source, int width, int height, bool brighten);

}  // namespace pcv0930

// Creates (texture 0) or refreshes a linear, edge-clamped RGB texture from `image`; the caller
// owns texture and its stored size. Does nothing for an image that is not complete.
void uploadTexture(GLuint& texture, int& textureWidth, int& textureHeight, const ImageRGB& image);

// 8-bit RGB PNG file of `image`; false when the image is not complete or the file cannot be fully
// written, and then a regular file of that name is removed.
bool savePng(const std::string& path, const ImageRGB& image);
