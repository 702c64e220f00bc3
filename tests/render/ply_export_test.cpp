// PLY files of video frames and photos, read back by Open3D: the points buildGpuPoints gives (or
// the photo's, as its SVG draws them) in the upright frame, their gray or colour, the header's
// comments, and what happens when a file cannot be written.
#include "ply_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "photo_test_support.h"
#include "ply_reader.h"
#include "svg_export.h"
#include "video_renderer.h"

namespace {

namespace fs = std::filesystem;
using photo_test::TempDir;

// 64 x 48 gives 3072 depth pixels. The photo and PLY checks below recompute their expected values
// from these pixels.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// Depths from 0.3 m to 3.3 m in no particular order, every 13th pixel without a measurement.
FrameData scatteredFrame() {
  FrameData frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.fx = 40.0f;
  frame.fy = 42.0f;
  frame.cx = 31.5f;
  frame.cy = 23.0f;
  frame.depth.resize(kWidth * kHeight);
  for (size_t k = 0; k < frame.depth.size(); ++k) {
    // Pixels 0, 13, 26, … stay 0. Every other pixel gets 300 + (37 k mod 3000) mm, so the depths
    // run from 300 to 3299 mm; k = 100, for example, gives 300 + 700 = 1000 mm.
    frame.depth[k] = k % 13 == 0 ? 0 : static_cast<uint16_t>(300 + (k * 37) % 3000);
  }
  return frame;
}

// Nodes stored as (0.6, 1), (0.2, 0.5), (1, 0): the video curve keeps their order, so the first
// pair never matches, depths from 0.2 to 1 of the range fall from gray 0.5 to 0 and nearer ones
// are black.
RenderParams unsortedCurve(float maxDistance, float samplingRatio) {
  RenderParams params;
  params.max_dist = maxDistance;
  params.sampling_ratio = samplingRatio;
  params.slider_pos_0 = 0.6f;
  params.slider_gray_0 = 1.0f;
  params.slider_pos_1 = 0.2f;
  params.slider_gray_1 = 0.5f;
  params.slider_pos_2 = 1.0f;
  params.slider_gray_2 = 0.0f;
  return params;
}

// Only the stored pair (0.2, 0.5)–(1, 0) is modelled here. Example: depth 1.5 m of 2.5 m is 0.6 of
// the range, giving 0.5 × (1 − 0.4 / 0.8) = 0.25. Anything outside [0.2, 1] counts as black.
double unsortedCurveGray(double depth, double maxDistance) {
  const double normalized = depth / maxDistance;
  if (normalized < 0.2 || normalized > 1.0) return 0.0;
  return 0.5 * (1.0 - (normalized - 0.2) / 0.8);
}

// Reads the whole file in binary, so the header bytes can be compared exactly.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PlyExport, VideoFrameHoldsBuildGpuPointsUprightInTheGrayOfTheFramesCurve) {
  TempDir dir;
  const FrameData frame = scatteredFrame();
  const RenderParams params = unsortedCurve(2.5f, 0.5f);
  const std::string path = dir.file("frame_17.ply");
  std::string error;
  // The comments give source, frame number and timecode; the vertices are the frame's points under
  // this curve with a 2.5 m cut-off and half the pixels sampled.
  ASSERT_TRUE(ply_export::place(path, {"take.pcv", 17, "01:00:00:17"}, videoFrameVertices(frame, params), error))
      << error;

  const plytest::Cloud cloud = plytest::readWithOpen3d(path);
  // The file must hold exactly these points, in this order, as the loop below checks index by
  // index.
  const std::vector<GpuPoint> expected = buildGpuPoints(frame, params.max_dist, params.sampling_ratio);
  const VideoCurve curve(params);
  size_t measured = 0;
  // Counts pixels inside the 2.5 m cut-off before sampling. With a ratio of 0.5, fewer than these
  // may survive.
  for (uint16_t depth : frame.depth) measured += depth != 0 && depth <= 2500;
  ASSERT_GT(expected.size(), 0u);
  EXPECT_LT(expected.size(), measured) << "half the pixels are sampled away";
  ASSERT_EQ(cloud.points.size(), expected.size());
  ASSERT_TRUE(cloud.hasColors);
  ASSERT_EQ(cloud.colors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The file stores each point as (x, −y, −z): y and z are negated relative to buildGpuPoints.
    EXPECT_EQ(static_cast<float>(cloud.points[i][0]), expected[i].x);
    EXPECT_EQ(static_cast<float>(cloud.points[i][1]), -expected[i].y);
    EXPECT_EQ(static_cast<float>(cloud.points[i][2]), -expected[i].z);
    // The gray is taken from the point's z in metres against the 2.5 m range. The tolerance of 1
    // allows for rounding to a byte.
    const double gray = 255.0 * unsortedCurveGray(expected[i].z, params.max_dist);
    EXPECT_NEAR(cloud.colors[i][0], gray, 1.0);
    // Exactly the gray the still SVG gives the same point.
    EXPECT_EQ(cloud.colors[i][0], vector_export::colorByte(curve.gray(expected[i].depth)));
    EXPECT_EQ(cloud.colors[i][1], cloud.colors[i][0]);
    EXPECT_EQ(cloud.colors[i][2], cloud.colors[i][0]);
  }
  // The header comments come in a fixed order: source, frame, timecode, then a coordinate note
  // checked only by its prefix.
  EXPECT_EQ(cloud.comments[0], "source take.pcv");
  EXPECT_EQ(cloud.comments[1], "frame 17");
  EXPECT_EQ(cloud.comments[2], "timecode 01:00:00:17");
  EXPECT_EQ(cloud.comments[3].rfind("coordinates metres, right-handed", 0), 0u);
  // The header must start at byte 0 with a binary little-endian format line.
  EXPECT_EQ(readText(path).find("ply\nformat binary_little_endian 1.0\n"), 0u);
  // The first entry in the directory must be the PLY itself; any other file here could come first
  // and fail this.
  EXPECT_EQ(fs::directory_iterator(dir.path())->path().string(), path) << "no temporary file is left";
}

TEST(PlyExport, FrameBoundsAreTheDepthImagesNearestAndFarthestKeptDepths) {
  TempDir dir;
  FrameData frame = scatteredFrame();
  const RenderParams params = unsortedCurve(2.0f, 1.0f);
  // These start at the extremes of uint16_t, so any kept depth moves them.
  uint16_t nearest = 65535;
  uint16_t farthest = 0;
  for (uint16_t depth : frame.depth) {
    // This uses the same rule the 2 m cut-off applies. A ratio of 1 samples nothing away, so every
    // such pixel becomes a point.
    if (depth == 0 || depth > 2000) continue;
    nearest = std::min(nearest, depth);
    farthest = std::max(farthest, depth);
  }
  const std::string path = dir.file("bounds.ply");
  std::string error;
  ASSERT_TRUE(ply_export::place(path, {"take.pcv", 0, "00:00:00:00"}, videoFrameVertices(frame, params), error));
  const plytest::Cloud cloud = plytest::readWithOpen3d(path);
  ASSERT_FALSE(cloud.points.empty());
  // Stored z is −depth and never above 0, so low can start at 0 and high far below. The largest z
  // is then the nearest depth; for example, 300 mm is stored as z = −0.3.
  double low = 0.0;
  double high = -1e9;
  for (const auto& p : cloud.points) {
    low = std::min(low, p[2]);
    high = std::max(high, p[2]);
  }
  EXPECT_FLOAT_EQ(static_cast<float>(-high), nearest / 1000.0f);
  EXPECT_FLOAT_EQ(static_cast<float>(-low), farthest / 1000.0f);
  // The first point comes from the top left of the depth image: left of the camera and above it.
  EXPECT_LT(cloud.points.front()[0], 0.0);
  EXPECT_GT(cloud.points.front()[1], 0.0);
}

// A 32 x 24 photo from 0.5 m to 2.2 m, narrow enough that the default camera sees every point.
photo_test::PhotoFixture narrowPhoto(bool picture) {
  photo_test::PhotoFixture fixture;
  fixture.width = 32;
  fixture.height = 24;
  // With fx = fy = 160, the check at 195 inverts the projection using 160 and a principal point of
  // (16, 12).
  fixture.meta = photo_test::newerModel({{"fx", 160.0}, {"fy", 160.0}, {"color_mode", true}});
  for (uint32_t k = 0; k < fixture.width * fixture.height; ++k) {
    // Every 11th pixel is empty; the rest range from 500 to 2199 mm, so the 1.6 m cut-off drops
    // part of them.
    fixture.depth.push_back(k % 11 == 0 ? 0 : static_cast<uint16_t>(500 + (k * 53) % 1700));
  }
  if (picture) {
    for (uint32_t y = 0; y < fixture.height; ++y) {
      for (uint32_t x = 0; x < fixture.width; ++x) {
        // Red is column × 8 and green is row × 10, so a point's colour encodes its pixel. Column
        // 31 gives 248 and row 23 gives 230, both within a byte.
        fixture.rgb.insert(fixture.rgb.end(), {static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 10), 77});
      }
    }
  }
  return fixture;
}

size_t svgSquares(const std::string& path) {
  const std::string text = readText(path);
  size_t count = 0;
  // Counts rect elements. The search resumes one character past each match, so no match is counted
  // twice.
  for (size_t at = text.find("<rect x="); at != std::string::npos; at = text.find("<rect x=", at + 1)) ++count;
  return count;
}

TEST(PlyExport, PhotoKeepsTheSvgsPointsInItsOwnColoursOrTheGrayOfItsSortedCurve) {
  // Given out of order; the photo path sorts them: (0, 0), (0.5, 1), (1, 0.2).
  const std::vector<pcp::SliderPoint> nodes = {{1.0f, 0.2f, 1}, {0.0f, 0.0f, 2}, {0.5f, 1.0f, 3}};
  // Depths reach 2.2 m, so 1.6 m cuts the far end.
  const float maxDistance = 1.6f;
  for (const bool picture : {true, false}) {
    SCOPED_TRACE(picture ? "with a picture" : "without a picture");
    TempDir dir;
    const pcp::CaptureData capture = photo_test::writeAndLoad(dir, narrowPhoto(picture));
    // A picture-less photo loads with no colours, and its points then take the curve's gray.
    ASSERT_EQ(capture.colors.empty(), !picture);
    const std::string path = dir.file("photo.ply");
    std::string error;
    // Frame −1 and an empty timecode give the two-comment header checked at 186. The vertices are
    // sampled at 0.5, the same ratio the SVG call passes last.
    ASSERT_TRUE(ply_export::place(path, {"photo.pcp", -1, ""}, pcp::photoVertices(capture, nodes, maxDistance, 0.5f), error))
        << error;
    const std::string svg = dir.file("photo.svg");
    ASSERT_TRUE(pcp::exportSvg(capture, nodes, maxDistance, 1.0f, 500, 300, svg, error, {}, 0.5f)) << error;

    const plytest::Cloud cloud = plytest::readWithOpen3d(path);
    ASSERT_GT(cloud.points.size(), 0u);
    EXPECT_LT(cloud.points.size(), capture.points.size() / 2) << "sampled and cut at the maximum distance";
    // The PLY and the SVG must keep the same points, with one rect per point.
    EXPECT_EQ(cloud.points.size(), svgSquares(svg));
    EXPECT_EQ(cloud.comments.size(), 2u) << "a photo has no frame or timecode";
    ASSERT_EQ(cloud.colors.size(), cloud.points.size());
    for (size_t i = 0; i < cloud.points.size(); ++i) {
      SCOPED_TRACE(i);
      const double depth = -cloud.points[i][2];
      EXPECT_GT(depth, 0.0);
      EXPECT_LE(depth, maxDistance + 1e-6);
      if (picture) {
        // The picture pixel of the point's own depth pixel, found from its position.
        const double column = cloud.points[i][0] * 160.0 / depth + 16.0;
        const double row = -cloud.points[i][1] * 160.0 / depth + 12.0;
        EXPECT_EQ(cloud.colors[i][0], static_cast<int>(std::lround(column)) * 8);
        EXPECT_EQ(cloud.colors[i][1], static_cast<int>(std::lround(row)) * 10);
        EXPECT_EQ(cloud.colors[i][2], 77);
      } else {
        const double normalized = depth / maxDistance;
        // The sorted curve rises as 2n up to n = 0.5, then falls from 1 to 0.2 over the last half,
        // a slope of 1.6. Example: n = 0.75 gives 1 − 0.4 = 0.6, which is 153.
        const double gray = normalized <= 0.5 ? 2.0 * normalized : 1.0 - 1.6 * (normalized - 0.5);
        EXPECT_NEAR(cloud.colors[i][0], 255.0 * gray, 1.0);
        EXPECT_EQ(cloud.colors[i][1], cloud.colors[i][0]);
        EXPECT_EQ(cloud.colors[i][2], cloud.colors[i][0]);
      }
    }
  }
}

TEST(PlyExport, AFileThatCannotBeWrittenFailsAndLeavesNothingUnderItsName) {
  TempDir dir;
  const ply_export::Vertices vertices = videoFrameVertices(scatteredFrame(), unsortedCurve(2.0f, 1.0f));
  const ply_export::Comments comments{"take.pcv", 3, "00:00:00:03"};
  std::string error;

  // The parent directory "gone" does not exist.
  const std::string missing = (dir.path() / "gone" / "frame.ply").string();
  EXPECT_FALSE(ply_export::place(missing, comments, vertices, error));
  EXPECT_EQ(error.rfind("无法创建 PLY 文件：" + missing, 0), 0u) << error;
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));

  const std::string taken = dir.file("frame.ply");
  // An existing file under the target name: place must refuse it (225) and leave its contents as
  // they are (226).
  std::ofstream(taken) << "earlier";
  EXPECT_FALSE(ply_export::place(taken, comments, vertices, error));
  EXPECT_EQ(error, "PLY 文件已存在：" + taken);
  EXPECT_EQ(readText(taken), "earlier");
  // Exactly one entry remains, the pre-existing file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";

  // /dev/full opens, but every write to it fails. The test uses write, which is expected to report
  // the failure and leave the device in place.
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(ply_export::write("/dev/full", comments, vertices, error));
    // The message starts with the write-failure text and the path, followed by a parenthesised
    // reason.
    EXPECT_EQ(error.rfind("PLY 写入失败：/dev/full（", 0), 0u) << error;
    EXPECT_TRUE(fs::exists("/dev/full"));
  }
}

}  // namespace
