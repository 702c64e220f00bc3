// Video frame rendering: GPU points, the virtual camera, the draw pass through a real EGL
// surfaceless context (no X server), the shrinker, texture upload and PNG output.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "depth_mapping.h"
#include "file_size_limit.h"
#include "gl_framebuffer.h"
#include "photo_test_support.h"
#include "png_files.h"
#include "sample_library.h"
#include "spatial_ranks.h"
#include "video_program.h"
#include "video_renderer.h"

namespace {

using photo_test::TempDir;

// A width x height depth image whose pixels land one-to-one on a width x height output image
// (see exactParams): focal lengths of half the image height, principal point in the middle.
FrameData exactFrame(uint32_t width, uint32_t height, std::vector<uint16_t> depth) {
  FrameData frame;
  frame.width = width;
  frame.height = height;
  frame.depth = std::move(depth);
  // With fx = height / 2 and a 45 degree half-angle, a column u lands at screen x = (u − cx) +
  // width / 2. For width 8, cx = 3.5, so column 0 lands at 0.5, the centre of output pixel 0.
  frame.fx = static_cast<float>(height) / 2.0f;
  frame.fy = frame.fx;
  frame.cx = (static_cast<float>(width) - 1.0f) / 2.0f;
  frame.cy = (static_cast<float>(height) - 1.0f) / 2.0f;
  return frame;
}

// The virtual camera on the capture camera (cam_z 5.2) with a 45 degree half-angle: projection
// then keeps each depth pixel's column and row, and one-pixel points fill exactly one pixel.
RenderParams exactParams(float maxDistance) {
  // z = 5.2 puts the virtual camera on the capture camera; DefaultCameraMatrix shows the model
  // maps Z to 5.2 − Z.
  RenderParams params;
  params.camera_pos = {0.0f, 0.0f, 5.2f};
  params.fov = 45.0f;
  params.point_size = 1.0f;
  params.max_dist = maxDistance;
  return params;
}

// Expects at least three nodes and copies only the first three, by position and gray; their third
// member is not used.
void setNodes(RenderParams& params, const std::vector<pcp::SliderPoint>& nodes) {
  params.slider_pos_0 = nodes[0].position;
  params.slider_gray_0 = nodes[0].gray;
  params.slider_pos_1 = nodes[1].position;
  params.slider_gray_1 = nodes[1].gray;
  params.slider_pos_2 = nodes[2].position;
  params.slider_gray_2 = nodes[2].gray;
}

// 8 x 6 pixels of 160, 180, ... 1100 mm row by row: pixel 42 lies exactly on a 1 m far plane,
// pixels 43 to 47 beyond it. The nearest stays clear of the 0.1 m near plane.
constexpr uint32_t kRampWidth = 8;
constexpr uint32_t kRampHeight = 6;
std::vector<uint16_t> rampDepth() {
  std::vector<uint16_t> depth(kRampWidth * kRampHeight);
  // 48 pixels: k runs 0 to 47, giving 160 to 1100 mm. Pixel 42 is 160 + 840 = 1000 mm.
  for (size_t k = 0; k < depth.size(); ++k) depth[k] = static_cast<uint16_t>(160 + 20 * k);
  return depth;
}

struct Rgb {
  int r, g, b;
};
Rgb pixel(const ImageRGB& image, int x, int y) {
  // Three bytes per pixel, row by row.
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 3;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

// Each test gets its own context with the video point program built in it.
class VideoGlTest : public photo_test::GlTest {
 protected:
  void SetUp() override {
    photo_test::GlTest::SetUp();
    // If the base setup failed to make a context, the program is not built.
    if (HasFatalFailure()) return;
    std::string status;
    // On success, the global program handle is non-zero and the status text is left empty.
    ASSERT_TRUE(initVideoPointProgram(status));
    ASSERT_NE(global_pc_program, 0u);
    EXPECT_TRUE(status.empty());
  }
  void TearDown() override { deleteVideoPointProgram(); }
};

// ---------------------------------------------------------------------------------------------
// buildGpuPoints

TEST(BuildGpuPoints, ConvertsValidPixelsRowMajorAndDropsInvalidOnes) {
  FrameData frame;
  frame.width = 3;
  frame.height = 2;
  frame.fx = 2.0f;
  frame.fy = 4.0f;
  frame.cx = 1.0f;
  frame.cy = 0.5f;
  // 0 = no measurement, 1 mm is too near, 2 mm stays, 3000 mm = max, 3001 mm is beyond.
  frame.depth = {0, 1, 2, 2000, 3000, 3001};
  const std::vector<GpuPoint> points = buildGpuPoints(frame, 3.0f, 1.0f);
  ASSERT_EQ(points.size(), 3u);
  // x = (column − cx) × z / fx and y = (row − cy) × z / fy. Pixel 3, for example, at 2 m gives x =
  // −1 × 2 / 2 = −1 and y = 0.5 × 2 / 4 = 0.25.
  const GpuPoint expected[] = {
      {(2 - 1.0f) * 0.002f / 2.0f, (0 - 0.5f) * 0.002f / 4.0f, 0.002f, 0.002f},
      {(0 - 1.0f) * 2.0f / 2.0f, (1 - 0.5f) * 2.0f / 4.0f, 2.0f, 2.0f},
      {(1 - 1.0f) * 3.0f / 2.0f, (1 - 0.5f) * 3.0f / 4.0f, 3.0f, 3.0f},
  };
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(points[i].x, expected[i].x);
    EXPECT_FLOAT_EQ(points[i].y, expected[i].y);
    EXPECT_FLOAT_EQ(points[i].z, expected[i].z);
    EXPECT_FLOAT_EQ(points[i].depth, points[i].z);
  }
  EXPECT_TRUE(buildGpuPoints(frame, 0.0015f, 1.0f).empty()) << "2 mm lies beyond a 1.5 mm cut-off";
}

TEST(BuildGpuPoints, ShortDepthArrayYieldsOnlyExistingPixels) {
  // The frame declares 4 x 3 = 12 pixels, but only 5 depths exist. Only those 5 become points.
  FrameData frame = exactFrame(4, 3, std::vector<uint16_t>(5, 500));
  const std::vector<GpuPoint> points = buildGpuPoints(frame, 10.0f, 1.0f);
  ASSERT_EQ(points.size(), 5u);
  EXPECT_FLOAT_EQ(points[4].y, (1.0f - frame.cy) * 0.5f / frame.fy) << "index 4 is row 1, column 0";

  // A huge declared size with a tiny array reserves for the samples, not the declared pixels.
  frame.width = 1u << 31;
  frame.height = 1u << 31;
  EXPECT_EQ(buildGpuPoints(frame, 10.0f, 1.0f).size(), 5u);
}

TEST(BuildGpuPoints, UnusableFramesGiveNoPoints) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    void (*spoil)(FrameData&);
  };
  // Each case spoils one field of an otherwise valid ramp frame. Every spoiled frame must yield no
  // points.
  const Case cases[] = {
      {"fx zero", [](FrameData& f) { f.fx = 0.0f; }},
      {"fx negative", [](FrameData& f) { f.fx = -500.0f; }},
      {"fx below the floor", [](FrameData& f) { f.fx = 0.0000005f; }},
      {"fy zero", [](FrameData& f) { f.fy = 0.0f; }},
      {"fy negative", [](FrameData& f) { f.fy = -1.0f; }},
      {"fx NaN", [](FrameData& f) { f.fx = std::numeric_limits<float>::quiet_NaN(); }},
      {"cx NaN", [](FrameData& f) { f.cx = std::numeric_limits<float>::quiet_NaN(); }},
      {"cy infinite", [](FrameData& f) { f.cy = std::numeric_limits<float>::infinity(); }},
      {"width zero", [](FrameData& f) { f.width = 0; }},
      {"height zero", [](FrameData& f) { f.height = 0; }},
      {"empty depth", [](FrameData& f) { f.depth.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameData frame = exactFrame(kRampWidth, kRampHeight, rampDepth());
    c.spoil(frame);
    EXPECT_TRUE(buildGpuPoints(frame, 10.0f, 1.0f).empty());
  }
  // A NaN maximum distance must drop every point, too.
  EXPECT_TRUE(buildGpuPoints(exactFrame(kRampWidth, kRampHeight, rampDepth()), nan, 1.0f).empty());
}

TEST(BuildGpuPoints, SamplingKeepsTheTablesPixels) {
  // One 256 x 256 tile at 1 m; with cx = cy = 0 and fx = fy = 1 a point's x and y are its column and row.
  FrameData frame;
  frame.width = 256;
  frame.height = 256;
  frame.fx = frame.fy = 1.0f;
  frame.cx = frame.cy = 0.0f;
  // Every pixel sits at 1000 mm, so 65536 valid points enter sampling.
  frame.depth.assign(256 * 256, 1000);
  struct Case {
    float ratio;
    size_t kept;
  };
  // Ratios of 1 or above, NaN and infinity keep all 65536 pixels. 0.5 keeps 32768 and 0.2 keeps
  // 13107 (65536 × 0.2, truncated). 0.05 is expected to keep the same number as 0.2.
  const Case cases[] = {{1.0f, 65536},
                        {std::numeric_limits<float>::quiet_NaN(), 65536},
                        {std::numeric_limits<float>::infinity(), 65536},
                        {2.0f, 65536},
                        {0.5f, 32768},
                        {0.2f, 13107},
                        {0.05f, 13107}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    const std::vector<GpuPoint> points = buildGpuPoints(frame, 10.0f, c.ratio);
    EXPECT_EQ(points.size(), c.kept);
    const uint32_t threshold = point_sampling::keepThreshold(c.ratio);
    size_t outsideTable = 0;
    for (const GpuPoint& p : points) {
      // At z = 1 m with fx = fy = 1 and cx = cy = 0, x and y equal the column and row, so rounding
      // recovers the pixel.
      const auto x = static_cast<uint32_t>(std::lround(p.x));
      const auto y = static_cast<uint32_t>(std::lround(p.y));
      // A point kept with a rank at or above the threshold would be outside the table's share.
      // kKeepAllThreshold marks ratios that skip the table.
      if (threshold < point_sampling::kKeepAllThreshold && point_sampling::spatialRanks[y][x] >= threshold) {
        ++outsideTable;
      }
    }
    EXPECT_EQ(outsideTable, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// videoExportMvp

TEST(VideoExportMvp, DegenerateCamerasStayFinite) {
  struct Case {
    const char* name;
    std::array<float, 3> pos;
    std::array<float, 3> target;
    std::array<float, 3> up;
  };
  // The cases are an eye on its target (no view direction), up along the view direction, and a
  // zero up vector. All 16 entries must stay finite.
  const Case cases[] = {
      {"position on the target", {1, 2, 3}, {1, 2, 3}, {0, 1, 0}},
      {"up along the view", {0, 0, 5}, {0, 0, 0}, {0, 0, 1}},
      {"zero up", {0, 0, 5}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderParams params;
    params.camera_pos = c.pos;
    params.camera_target = c.target;
    params.camera_up = c.up;
    for (const float value : videoExportMvp(params, 1600, 960, false, false)) EXPECT_TRUE(std::isfinite(value));
  }
}

TEST(VideoExportMvp, FieldOfViewIsClampedToFiveAndEightyDegrees) {
  struct Case {
    float fov;
    float sameAs;
  };
  // 3 and −10 degrees must equal 5; 120 and 80.5 must equal 80.
  const Case cases[] = {{3.0f, 5.0f}, {-10.0f, 5.0f}, {120.0f, 80.0f}, {80.5f, 80.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fov);
    RenderParams clamped;
    clamped.fov = c.fov;
    RenderParams reference;
    reference.fov = c.sameAs;
    EXPECT_EQ(videoExportMvp(clamped, 640, 480, false, false), videoExportMvp(reference, 640, 480, false, false));
  }
  RenderParams inside;
  inside.fov = 30.0f;
  RenderParams other;
  other.fov = 31.0f;
  // Values inside the range must still change the matrix, so the clamp does not flatten them.
  EXPECT_NE(videoExportMvp(inside, 640, 480, false, false), videoExportMvp(other, 640, 480, false, false));
}

TEST(VideoExportMvp, DefaultCameraMatrix) {
  // Default camera 0.2 m in front of the capture camera, fov 20, 4:3, far plane 20.
  const Matrix4 m = videoExportMvp(RenderParams{}, 400, 300, false, false);
  // f is the cotangent of the 20 degree default half-angle. a and b are the usual GL depth terms
  // for near 0.1 and far 20.
  const double f = 1.0 / std::tan(20.0 * M_PI / 180.0);
  const double farPlane = 20.0;
  const double a = -(farPlane + 0.1) / (farPlane - 0.1);
  const double b = -2.0 * farPlane * 0.1 / (farPlane - 0.1);
  // P x V x M with V a shift by -5 along z and M (X, Y, Z) -> (-X, Y, 5.2 - Z).
  const double expected[16] = {f / (4.0 / 3.0), 0, 0, 0, 0, -f, 0, 0, 0, 0, -a, a * 0.2 + b, 0, 0, 1, -0.2};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], expected[i], 1e-5) << "entry " << i;
  // Both flags together negate the x and y scales only.
  const Matrix4 flipped = videoExportMvp(RenderParams{}, 400, 300, true, true);
  EXPECT_NEAR(flipped[0], -expected[0], 1e-5);
  EXPECT_NEAR(flipped[5], -expected[5], 1e-5);
}

// ---------------------------------------------------------------------------------------------
// Rendering

struct MappingCase {
  const char* name;
  std::vector<pcp::SliderPoint> nodes;
  // Spot checks independent of the CPU twin: depth pixel index and gray byte.
  std::vector<std::pair<int, int>> spots;
};

TEST_F(VideoGlTest, MappingCasesMatchTheCurvePixelByPixel) {
  const FrameData frame = exactFrame(kRampWidth, kRampHeight, rampDepth());
  // Depth of pixel k is 0.16 + 0.02 k of a 1 m range.
  const MappingCase cases[] = {
      {"ramp through (0,0) (0.5,0.5) (1,1)", {{0, 0, 1}, {0.5f, 0.5f, 2}, {1, 1, 3}}, {{0, 41}, {17, 128}, {42, 255}, {43, 0}}},
      {"band (0.2,1) (0.8,1)", {{0.2f, 1, 1}, {0.8f, 1, 2}, {0, 0, 3}}, {{1, 0}, {2, 255}, {32, 255}, {33, 0}, {42, 0}}},
      {"unsorted (0.6,1) (0.2,0.5) (1,0)", {{0.6f, 1, 1}, {0.2f, 0.5f, 2}, {1, 0, 3}}, {{1, 0}, {2, 128}, {22, 64}, {42, 0}}},
      {"defaults (0,0) (0.5,1) (1,0)", {{0, 0, 1}, {0.5f, 1, 2}, {1, 0, 3}}, {{17, 255}, {7, 153}}},
  };
  // Each case renders the 8 x 6 ramp and compares every pixel against the CPU curve, then checks
  // spot values.
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RenderParams params = exactParams(1.0f);
    setNodes(params, c.nodes);
    std::string error;
    const ImageRGB image = renderGpuFrameToImage(frame, params, kRampWidth, kRampHeight, false, false, &error);
    ASSERT_TRUE(image.complete()) << error;
    ASSERT_EQ(image.width, static_cast<int>(kRampWidth));
    ASSERT_EQ(image.height, static_cast<int>(kRampHeight));
    // Capture column 0 on the left, row 0 at the top: output pixel (x, y) is depth pixel (x, y).
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const float depth = frame.depth[static_cast<size_t>(y) * kRampWidth + static_cast<size_t>(x)] / 1000.0f;
        // The CPU reference maps depth on a 0 to 1 m range. No match means black, as for an
        // undrawn pixel.
        const std::optional<float> gray = pcp::mapDepthToGray(depth, 0.0f, 1.0f, c.nodes);
        const int expected = gray ? static_cast<int>(std::lround(*gray * 255.0f)) : 0;
        const Rgb got = pixel(image, x, y);
        EXPECT_NEAR(got.r, expected, 1) << "pixel " << x << "," << y;
        EXPECT_EQ(got.g, got.r);
        EXPECT_EQ(got.b, got.r);
      }
    }
    // Spot traces for the ramp case: pixel 0 is 0.16 (41), pixel 17 is 0.5 (128), pixel 42 is 1.0
    // (255), and pixel 43 at 1.02 lies beyond the far plane (0). For the unsorted case, pixel 22
    // at 0.6 gives 0.25 × 255, which rounds to 64.
    for (const auto& [index, gray] : c.spots) {
      EXPECT_NEAR(pixel(image, index % static_cast<int>(kRampWidth), index / static_cast<int>(kRampWidth)).r, gray, 1)
          << "depth pixel " << index;
    }
  }
}

TEST_F(VideoGlTest, FlipsMirrorAndTurnTheImage) {
  const FrameData frame = exactFrame(kRampWidth, kRampHeight, rampDepth());
  RenderParams params = exactParams(1.0f);
  setNodes(params, {{0, 0, 1}, {0.5f, 0.5f, 2}, {1, 1, 3}});
  const ImageRGB plain = renderGpuFrameToImage(frame, params, kRampWidth, kRampHeight, false, false);
  const ImageRGB mirrored = renderGpuFrameToImage(frame, params, kRampWidth, kRampHeight, true, false);
  const ImageRGB turned = renderGpuFrameToImage(frame, params, kRampWidth, kRampHeight, true, true);
  ASSERT_TRUE(plain.complete() && mirrored.complete() && turned.complete());
  const int w = plain.width;
  const int h = plain.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The first flag alone mirrors left to right; both flags together turn the image by a half
      // turn.
      EXPECT_EQ(mirrored.pixels[(y * w + x) * 3], plain.pixels[(y * w + (w - 1 - x)) * 3]) << x << "," << y;
      EXPECT_EQ(turned.pixels[(y * w + x) * 3], plain.pixels[((h - 1 - y) * w + (w - 1 - x)) * 3]) << x << "," << y;
    }
  }
}

TEST_F(VideoGlTest, DrawPassDrawsTheFarPlaneAndDiscardsBeyondIt) {
  // Against a red background "not drawn" and "drawn black" differ. Points are built with a 2 m
  // cut-off and drawn with a 1 m far plane, so the 1.2 m point reaches the shader.
  FrameData frame = exactFrame(3, 1, {1000, 1200, 200});
  RenderParams params = exactParams(1.0f);
  // 1 m maps to gray 1 (white) and 0.2 m to black. 1.2 m must be discarded in the shader, leaving
  // the red background.
  setNodes(params, {{0.3f, 0, 1}, {1, 1, 2}, {0, 0, 3}});  // 0.2 of the range matches no pair: black
  const std::vector<GpuPoint> points = buildGpuPoints(frame, 2.0f, 1.0f);
  ASSERT_EQ(points.size(), 3u);

  std::string error;
  const auto target = platform::GlFramebuffer::create(3, 1, error);
  ASSERT_NE(target, nullptr) << error;
  // Red clear colour, so "not drawn" and "drawn black" differ.
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(GpuPoint)), points.data(), GL_STATIC_DRAW);
  // The matrix is built for the same 3 x 1 target, so the three points land one per pixel.
  drawVideoPoints(buffer, points.size(), params, videoExportMvp(params, 3, 1, false, false), 1.0f);
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(target->readRgb(rgb));
  glDeleteBuffers(1, &buffer);
  EXPECT_EQ((std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 0, 0}), rgb);

  // After drawing, the current program and the array buffer binding must be 0, and the depth test
  // must be off.
  GLint program = -1;
  GLint arrayBuffer = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
  EXPECT_EQ(program, 0);
  EXPECT_EQ(arrayBuffer, 0);
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
}

TEST_F(VideoGlTest, HalfSamplingLightsExactlyTheTablesHalfOfATile) {
  const FrameData frame = exactFrame(256, 256, std::vector<uint16_t>(256 * 256, 500));
  RenderParams params = exactParams(1.0f);  // 0.5 of the range is the default curve's white
  params.sampling_ratio = 0.5f;
  const ImageRGB image = renderGpuFrameToImage(frame, params, 256, 256, false, false);
  ASSERT_TRUE(image.complete());
  size_t lit = 0;
  size_t misplaced = 0;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      const bool isLit = pixel(image, x, y).r > 0;
      lit += isLit ? 1 : 0;
      // A pixel must be lit exactly when its rank in the 256 x 256 table is below half of 65536.
      if (isLit != (point_sampling::spatialRanks[y][x] < 32768)) ++misplaced;
    }
  }
  EXPECT_EQ(lit, 32768u);
  EXPECT_EQ(misplaced, 0u);
}

TEST_F(VideoGlTest, RenderLeavesTheCallersTargetAndViewport) {
  std::string error;
  const auto outer = platform::GlFramebuffer::create(16, 16, error);
  ASSERT_NE(outer, nullptr) << error;
  GLint outerBinding = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &outerBinding);
  // An odd viewport, so a render that resets it to defaults would be noticed.
  glViewport(1, 2, 5, 7);

  const ImageRGB image = renderGpuFrameToImage(exactFrame(kRampWidth, kRampHeight, rampDepth()), exactParams(1.0f),
                                               kRampWidth, kRampHeight, false, false);
  EXPECT_TRUE(image.complete());
  GLint binding = 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &binding);
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The render must restore the caller's framebuffer binding and viewport.
  EXPECT_EQ(binding, outerBinding);
  EXPECT_EQ((std::vector<GLint>{1, 2, 5, 7}), std::vector<GLint>(viewport, viewport + 4));
}

TEST_F(VideoGlTest, BadSizesAndFramesGiveEmptyOrBlackImages) {
  const FrameData frame = exactFrame(kRampWidth, kRampHeight, rampDepth());
  const RenderParams params = exactParams(1.0f);
  // A zero or negative output size must give an empty image, not a black one.
  for (const auto& [width, height] : {std::pair{0, 6}, std::pair{8, 0}, std::pair{-3, 6}}) {
    EXPECT_TRUE(renderGpuFrameToImage(frame, params, width, height, false, false).empty()) << width << "x" << height;
  }
  FrameData noDepth = frame;
  noDepth.depth.clear();
  EXPECT_TRUE(renderGpuFrameToImage(noDepth, params, 8, 6, false, false).empty());
  FrameData noWidth = frame;
  noWidth.width = 0;
  EXPECT_TRUE(renderGpuFrameToImage(noWidth, params, 8, 6, false, false).empty());

  // Unusable intrinsics leave no point: a black image of the asked size.
  FrameData badIntrinsics = frame;
  badIntrinsics.fx = -1.0f;
  const ImageRGB black = renderGpuFrameToImage(badIntrinsics, params, 8, 6, false, false);
  ASSERT_TRUE(black.complete());
  EXPECT_EQ(black.pixels, std::vector<uint8_t>(8 * 6 * 3, 0));

  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  std::string error;
  // One pixel wider than the GL texture limit must fail, with an error naming the limit.
  EXPECT_TRUE(renderGpuFrameToImage(frame, params, maxSize + 1, 1, false, false, &error).empty());
  EXPECT_NE(error.find("exceeds the GL limit"), std::string::npos) << error;
  // Nothing of the failed attempt leaks into the next render.
  EXPECT_TRUE(renderGpuFrameToImage(frame, params, 8, 6, false, false, &error).complete());
  EXPECT_TRUE(error.empty());
}

TEST(RenderGpuFrameToImage, FrameWithoutValidDepthIsBlackWithoutAnyGlCall) {
  // A fresh thread has no current context, so any GL call would abort.
  FrameData frame;
  // Uses the default frame size with every depth 0, so no point survives.
  frame.depth.assign(static_cast<size_t>(frame.width) * frame.height, 0);
  ImageRGB image;
  // The render runs on a separate thread and is joined before its result is checked.
  std::thread([&] { image = renderGpuFrameToImage(frame, RenderParams{}, 1920, 1080, false, false); }).join();
  ASSERT_EQ(image.width, 1920);
  ASSERT_EQ(image.height, 1080);
  ASSERT_EQ(image.pixels.size(), 1920u * 1080u * 3u);
  EXPECT_EQ(std::count(image.pixels.begin(), image.pixels.end(), 0), static_cast<std::ptrdiff_t>(image.pixels.size()));
}

// ---------------------------------------------------------------------------------------------
// Program build

class VideoProgramBuild : public photo_test::GlTest {};

TEST_F(VideoProgramBuild, BrokenSourcesFailWithTheirLogAndTheStatusText) {
  const VideoProgramSources& good = videoPointSources();
  struct Case {
    const char* name;
    VideoProgramSources sources;
    const char* errorPrefix;
  };
  // Two cases fail at compile time. The third compiles but has no vertex main, so it fails at
  // link.
  const Case cases[] = {
      {"fragment does not compile", {good.vertex, "#version 120\nvoid main() { gl_FragColor = nope; }\n"},
       "OpenGL shader compilation failed: "},
      {"vertex does not compile", {"#version 120\nvoid main() { gl_Position = 1; }\n", good.fragment},
       "OpenGL shader compilation failed: "},
      {"vertex has no main", {"#version 120\nattribute vec4 a_pos_depth;\nvarying float v_depth;\n", good.fragment},
       "OpenGL program link failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(buildVideoPointProgram(error, c.sources), 0u);
    EXPECT_EQ(error.rfind(c.errorPrefix, 0), 0u) << error;
    // The error must carry more than the prefix, namely the driver's log.
    EXPECT_GT(error.size(), std::string(c.errorPrefix).size()) << "the driver's log follows";

    // Status starts with unrelated text. A failed init must replace it with the failure text and
    // leave the global program at 0.
    std::string status = "请先加载PCV";
    EXPECT_FALSE(initVideoPointProgram(status, c.sources));
    EXPECT_EQ(global_pc_program, 0u);
    EXPECT_EQ(status, "GPU渲染初始化失败");
  }

  // Without a program nothing is drawn and the offscreen render reports it instead of a black frame.
  std::string error;
  // No program exists, because this fixture never builds one. The render must then return an empty
  // image with an error.
  const ImageRGB image = renderGpuFrameToImage(exactFrame(kRampWidth, kRampHeight, rampDepth()), exactParams(1.0f),
                                               kRampWidth, kRampHeight, false, false, &error);
  EXPECT_TRUE(image.empty());
  EXPECT_FALSE(error.empty());
}

TEST_F(VideoProgramBuild, ProgramBindsThePositionAttributeToLocationZero) {
  std::string error;
  const GLuint program = buildVideoPointProgram(error);
  ASSERT_NE(program, 0u) << error;
  // The position attribute must sit at location 0, and each listed uniform must be active in the
  // linked program.
  EXPECT_EQ(glGetAttribLocation(program, "a_pos_depth"), 0);
  for (const char* name : {"u_mvp", "u_point_size", "near_plane", "far_plane", "num_sliders", "slider_positions",
                           "slider_grayscales"}) {
    EXPECT_GE(glGetUniformLocation(program, name), 0) << name;
  }
  glDeleteProgram(program);
}

// ---------------------------------------------------------------------------------------------
// shrinkImage

ImageRGB image(int width, int height, std::vector<uint8_t> pixels) {
  // Fields are taken as given, with no check that pixels match the size, so tests can build short
  // images.
  ImageRGB result;
  result.width = width;
  result.height = height;
  result.pixels = std::move(pixels);
  return result;
}

TEST(ShrinkImage, AreaWeightsAndBrighten) {
  struct Case {
    const char* name;
    ImageRGB source;
    int width, height;
    bool brighten;
    std::vector<uint8_t> expected;
  };
  // Output pixel 1 covers [1.5, 3): 1/3 of pixel 1 and 2/3 of pixel 2, so its green is 85 + 40 =
  // 125. The 2 x 2 case averages 0, 255, 255 and 0 to 127.5, which gives 128. Brightening 128
  // gives pow(128 / 255, 0.8) × 255 ≈ 146.9, so 147. An empty or short source gives black of the
  // asked size.
  const Case cases[] = {
      // Output pixel 0 covers source [0, 1.5): 2/3 of pixel 0 and 1/3 of pixel 1.
      {"3 x 1 to 2 x 1", image(3, 1, {255, 0, 90, 0, 255, 0, 30, 60, 120}), 2, 1, false,
       {170, 85, 60, 20, 125, 80}},
      {"2 x 2 blocks", image(4, 2, {10, 20, 30, 20, 30, 40, 0, 0, 0, 255, 255, 255,
                                    30, 40, 50, 40, 50, 60, 255, 255, 255, 0, 0, 0}),
       2, 1, false, {25, 35, 45, 128, 128, 128}},
      {"brighten 128", image(1, 1, {128, 0, 255}), 1, 1, true, {147, 0, 255}},
      {"enlarging repeats", image(1, 1, {7, 8, 9}), 2, 1, false, {7, 8, 9, 7, 8, 9}},
      {"empty source", image(0, 0, {}), 2, 1, false, {0, 0, 0, 0, 0, 0}},
      {"source shorter than its size", image(2, 2, {1, 2, 3}), 1, 1, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRGB result = pcv0930::shrinkImage(c.source, c.width, c.height, c.brighten);
    EXPECT_EQ(result.width, c.width);
    EXPECT_EQ(result.height, c.height);
    EXPECT_EQ(result.pixels, c.expected);
  }
  // A zero or negative output size must give an empty image.
  for (const auto& [width, height] : {std::pair{0, 4}, std::pair{4, -1}}) {
    EXPECT_TRUE(pcv0930::shrinkImage(image(1, 1, {1, 2, 3}), width, height, false).empty());
  }
}

// Every average of two bytes, brightened, is the rounded pow(average, 0.8) the curve stands for.
TEST(ShrinkImage, BrightenIsThePowerCurveForEveryAverageOfTwoBytes) {
  // In each row the left pixel is gray `first` and the right pixel's red is the row number.
  // Shrinking to one column averages the two, so red is (first + row) / 2 before the curve.
  ImageRGB source = image(2, 256, std::vector<uint8_t>(2 * 256 * 3));
  for (int first = 0; first < 256; ++first) {
    for (int row = 0; row < 256; ++row) {
      uint8_t* pixels = &source.pixels[static_cast<size_t>(row) * 6];
      pixels[0] = pixels[1] = pixels[2] = static_cast<uint8_t>(first);
      pixels[3] = static_cast<uint8_t>(row);
      pixels[4] = pixels[5] = 0;
    }
    const ImageRGB shrunk = pcv0930::shrinkImage(source, 1, 256, true);
    ASSERT_TRUE(shrunk.complete());
    for (int row = 0; row < 256; ++row) {
      const double average = std::clamp((0.5 * first + 0.5 * row) / 255.0, 0.0, 1.0);
      const auto expected = static_cast<uint8_t>(std::lround(std::pow(average, 0.8) * 255.0));
      ASSERT_EQ(shrunk.pixels[static_cast<size_t>(row) * 3], expected) << first << " and " << row;
    }
  }
}

TEST(ShrinkImage, HalvingAveragesExactTwoByTwoBlocks) {
  constexpr int kWidth = 1600;
  constexpr int kHeight = 900;
  // The fixed seed makes the random source the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  ImageRGB source = image(kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight * 3));
  for (uint8_t& value : source.pixels) value = static_cast<uint8_t>(byte(random));
  const ImageRGB half = pcv0930::shrinkImage(source, kWidth / 2, kHeight / 2, false);
  ASSERT_TRUE(half.complete());
  size_t wrong = 0;
  for (int y = 0; y < kHeight / 2; ++y) {
    for (int x = 0; x < kWidth / 2; ++x) {
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](int sx, int sy) { return source.pixels[(static_cast<size_t>(sy) * kWidth + sx) * 3 + c]; };
        const int sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
        // Example: a block sum of 6 gives (6 + 2) / 4 = 2, so 1.5 rounds up.
        const int expected = (sum + 2) / 4;  // halves away from zero
        if (half.pixels[(static_cast<size_t>(y) * (kWidth / 2) + x) * 3 + c] != expected) ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------------------------------------------
// uploadTexture

class UploadTexture : public photo_test::GlTest {
 protected:
  // A pack alignment of 1 lets 3-byte rows come back without padding.
  static std::vector<uint8_t> contents(GLuint texture, int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return rgb;
  }
  static std::pair<GLint, GLint> definedSize(GLuint texture) {
    GLint width = 0;
    GLint height = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glBindTexture(GL_TEXTURE_2D, 0);
    return {width, height};
  }
};

TEST_F(UploadTexture, CreatesReusesAndRedefines) {
  GLuint texture = 0;
  int width = 0;
  int height = 0;
  // An empty image must create no texture.
  uploadTexture(texture, width, height, ImageRGB{});
  EXPECT_EQ(texture, 0u) << "an empty image creates nothing";

  // 3 pixels per row: 9 bytes, not a multiple of the default alignment of 4.
  const ImageRGB first = image(3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  uploadTexture(texture, width, height, first);
  ASSERT_NE(texture, 0u);
  EXPECT_EQ(std::pair(width, height), std::pair(3, 2));
  EXPECT_EQ(contents(texture, 3, 2), first.pixels);
  GLint binding = -1;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &binding);
  // The upload must leave no texture bound.
  EXPECT_EQ(binding, 0);
  GLint alignment = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 4) << "the caller's unpack alignment comes back";
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint minFilter = 0;
  GLint wrapS = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(minFilter, GL_LINEAR);
  EXPECT_EQ(wrapS, GL_CLAMP_TO_EDGE);

  const GLuint created = texture;
  ImageRGB sameSize = first;
  for (uint8_t& value : sameSize.pixels) value = static_cast<uint8_t>(255 - value);
  // Same size: the texture name is kept and the contents are replaced.
  uploadTexture(texture, width, height, sameSize);
  EXPECT_EQ(texture, created);
  EXPECT_EQ(contents(texture, 3, 2), sameSize.pixels);

  const ImageRGB larger = image(5, 1, {9, 9, 9, 8, 8, 8, 7, 7, 7, 6, 6, 6, 5, 5, 5});
  // A larger size keeps the name but redefines the texture at 5 x 1.
  uploadTexture(texture, width, height, larger);
  EXPECT_EQ(texture, created);
  EXPECT_EQ(std::pair(width, height), std::pair(5, 1));
  EXPECT_EQ(definedSize(texture), std::pair(5, 1));
  EXPECT_EQ(contents(texture, 5, 1), larger.pixels);

  // This image claims 4 x 4 but holds 3 bytes. It must not be uploaded, and the recorded size
  // stays 5 x 1.
  uploadTexture(texture, width, height, image(4, 4, {1, 2, 3}));
  EXPECT_EQ(std::pair(width, height), std::pair(5, 1)) << "an image shorter than its size is ignored";
  glDeleteTextures(1, &texture);
}

// ---------------------------------------------------------------------------------------------
// savePng

TEST(SavePng, WritesARealPngAndRefusesWhatItCannotWrite) {
  TempDir dir;
  const ImageRGB picture = image(3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90});
  const std::string path = dir.file("frame.png");
  ASSERT_TRUE(savePng(path, picture));
  int width = 0;
  int height = 0;
  int channels = 0;
  // Forcing 3 channels still reports the file's own channel count, which must be 3: RGB, not RGBA.
  unsigned char* loaded = stbi_load(path.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(channels, 3);
  EXPECT_EQ(std::vector<uint8_t>(loaded, loaded + 18), picture.pixels);
  stbi_image_free(loaded);

  EXPECT_FALSE(savePng(dir.file("empty.png"), ImageRGB{}));
  EXPECT_FALSE(savePng(dir.file("short.png"), image(4, 4, {1, 2, 3})));
  EXPECT_FALSE(savePng(dir.file("missing/frame.png"), picture));
  // A refused save must leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("empty.png")));
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(savePng("/dev/full", picture)) << "a failed write is not reported as success";
    EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "a device is never removed";
  }
}

// Every byte a different value, so that nothing compresses and a write cannot fit a small limit.
ImageRGB noise(int width, int height, uint32_t seed) {
  std::mt19937 random(seed);
  ImageRGB picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // Each byte is the low 8 bits of a Mersenne Twister draw from the given seed.
  for (uint8_t& byte : picture.pixels) byte = static_cast<uint8_t>(random());
  return picture;
}

TEST(SavePng, AWriteCutShortLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("frame.png");
  {
    // Writes are limited to 4096 bytes inside this scope. A 64 x 64 noise picture holds 12288 raw
    // bytes, so the write cannot finish.
    const testsupport::FileSizeLimit limit(4096);
    EXPECT_FALSE(savePng(path, noise(64, 64, 7)));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the first 4096 bytes would pass for a picture";
  // Once the limit ends, the same picture saves.
  EXPECT_TRUE(savePng(path, noise(64, 64, 7)));
}

// Red across, green down, blue along the diagonal.
ImageRGB gradient(int width, int height) {
  // All three channels are overwritten below, so the noise only supplies a correctly sized buffer.
  // Values over 255 wrap: for a 256 x 64 picture, green reaches 63 × 4 = 252, and x + y = 318
  // stores 62.
  ImageRGB picture = noise(width, height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* at = picture.pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 3;
      at[0] = static_cast<uint8_t>(x);
      at[1] = static_cast<uint8_t>(y * 4);
      at[2] = static_cast<uint8_t>(x + y);
    }
  }
  return picture;
}

// A room of the sample library (320 x 288 depth) as an export draws it: gray points, most of the
// picture, on black.
FrameData sampleRoom(size_t frameIndex) {
  const samples::RecordingPlan plan = samples::libraryPlan().front();
  // The frame is rendered from the first library plan. Its size and intrinsics come from the
  // frame's metadata JSON.
  const pcvwrite::Frame written = samples::renderFrame(plan, frameIndex);
  const nlohmann::json meta = nlohmann::json::parse(written.metaJson);
  FrameData frame;
  frame.width = meta.at("depth_width").get<uint32_t>();
  frame.height = meta.at("depth_height").get<uint32_t>();
  frame.fx = meta.at("fx").get<float>();
  frame.fy = meta.at("fy").get<float>();
  frame.cx = meta.at("cx").get<float>();
  frame.cy = meta.at("cy").get<float>();
  frame.depth = written.depth;
  return frame;
}

// The writer savePng replaced, stb_image_write, is the reference: the same pixels out of every
// picture, and for rendered frames, which is what the program writes, no more bytes.
TEST_F(VideoGlTest, SavePngKeepsThePixelsOfTheWriterItReplacedInNoMoreBytes) {
  RenderParams params;
  // Uses the program's own render point size rather than the 1-pixel size of the exact tests.
  params.point_size = params.render_point_size;
  struct Case {
    std::string name;
    ImageRGB picture;
    bool rendered;
  };
  // The two rendered cases use odd sizes and a mirror. The other cases stress single rows and
  // columns, incompressible noise and smooth gradients.
  const std::vector<Case> cases = {
      {"frame 0 at 480 x 288", renderGpuFrameToImage(sampleRoom(0), params, 480, 288, false, false), true},
      {"frame 120 at 1001 x 601", renderGpuFrameToImage(sampleRoom(120), params, 1001, 601, true, false), true},
      {"one pixel", image(1, 1, {200, 100, 50}), false},
      {"one column", noise(1, 37, 1), false},
      {"noise", noise(97, 61, 2), false},
      {"gradient", gradient(256, 64), false},
  };

  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.picture.complete());
    const std::string ours = dir.file("ours.png");
    const std::string theirs = dir.file("stb.png");
    ASSERT_TRUE(savePng(ours, c.picture));
    // The stride is width × 3, so the reference reads the same packed rows.
    ASSERT_EQ(stbi_write_png(theirs.c_str(), c.picture.width, c.picture.height, 3, c.picture.pixels.data(),
                             c.picture.width * 3),
              1);
    // Both files are decoded the same way, and must be 8-bit RGB PNGs.
    const std::optional<ImageRGB> decoded = testsupport::readRgbPng(ours);
    const std::optional<ImageRGB> reference = testsupport::readRgbPng(theirs);
    ASSERT_TRUE(decoded.has_value()) << "not an 8-bit RGB PNG";
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(c.picture.width, c.picture.height));
    EXPECT_TRUE(decoded->pixels == reference->pixels);
    EXPECT_TRUE(decoded->pixels == c.picture.pixels);
    if (c.rendered) {
      // Counts zero bytes, not pixels. A rendered frame must have some black but less than half
      // its bytes black, and its file may not exceed stb's size.
      const auto black = static_cast<size_t>(std::count(c.picture.pixels.begin(), c.picture.pixels.end(), 0));
      EXPECT_GT(black, 0u) << "points on black";
      EXPECT_LT(black, c.picture.pixels.size() / 2);
      EXPECT_LE(std::filesystem::file_size(ours), std::filesystem::file_size(theirs));
    }
  }
}

}  // namespace
