#pragma once
// The plain types of video rendering, kept free of GL so that documents and jobs can use them
// without a graphics context.
#include <array>
#include <cstdint>
#include <vector>

// Everything that renders one video frame, in this order (22 floats).
struct RenderParams {
  float max_dist = 10.0f;  // metres: far end of the gray mapping and the point cut-off
  float point_size = 2.1f;
  float render_point_size = 6.8f;  // exporters copy it into point_size
  float sampling_ratio = 1.0f;
  float fov = 20.0f;  // vertical half-angle in degrees
  float scale_x = 0.7f;  // carried from the capture metadata, unused here
  float scale_y = 1.0f;
  std::array<float, 3> camera_pos{0.0f, 0.0f, 5.0f};
  std::array<float, 3> camera_target{0.0f, 0.0f, 0.0f};
  std::array<float, 3> camera_up{0.0f, 1.0f, 0.0f};
  float slider_pos_0 = 0.0f;
  float slider_gray_0 = 0.0f;
  float slider_pos_1 = 0.5f;
  float slider_gray_1 = 1.0f;
  float slider_pos_2 = 1.0f;
  float slider_gray_2 = 0.0f;
};
static_assert(sizeof(RenderParams) == 22 * sizeof(float), "RenderParams is 22 packed floats");

// One vertex: position in capture-camera metres (x right, y down, z forward) and its depth (= z).
struct GpuPoint {
  float x;
  float y;
  float z;
  float depth;
};
static_assert(sizeof(GpuPoint) == 16, "points are uploaded as one packed vertex buffer");

// 8-bit RGB, rows top to bottom, no padding.
struct ImageRGB {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  bool empty() const { return width <= 0 || height <= 0 || pixels.empty(); }
  // Not empty, and the pixel vector holds exactly width x height x 3 bytes.
  bool complete() const;
};

// 4 x 4, row-major.
using Matrix4 = std::array<float, 16>;
