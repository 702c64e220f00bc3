// The sample library's photos through the photo renderer: the scene comes out upright and
// unmirrored, in the colours of the photo's own picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "pcp_capture.h"
#include "photo_renderer.h"
#include "photo_test_support.h"
#include "sample_library.h"
#include "sample_scene.h"

namespace {

constexpr double kDegrees = 3.14159265358979323846 / 180.0;

// The scene as it stands, seen from where the renderer's virtual camera stands: 0.2 m ahead of the
// rig's depth camera on its axis (not turned), with the half-angle, aspect and horizontal scale of
// the photo's camera model.
samples::PinholeCamera uprightView(const pcp::CaptureData& capture, int width, int height) {
  const double halfAngle =
      (capture.hasViewFov ? pcp::jsonFloat(capture.metadata, "fov_half_deg", 20.0f) : 20.0) * kDegrees;
  const double aspect = capture.hasViewFov ? 5.0 / 3.0 : static_cast<double>(capture.depthWidth) / capture.depthHeight;
  const double scaleX = capture.hasViewFov ? 1.0 : pcp::jsonFloat(capture.metadata, "scale_x", 0.7f);
  const double f = 1.0 / std::tan(halfAngle);
  samples::PinholeCamera view = samples::depthSensor(capture.depthWidth, capture.depthHeight).camera;
  const samples::Mat3& axes = view.cameraToWorld;
  view.position = {view.position.x + 0.2 * axes.m[0][2], view.position.y + 0.2 * axes.m[1][2],
                   view.position.z + 0.2 * axes.m[2][2]};
  view.width = static_cast<uint32_t>(width);
  view.height = static_cast<uint32_t>(height);
  view.fx = width / 2.0 * f / aspect * scaleX;
  view.fy = height / 2.0 * f;
  view.cx = width / 2.0;
  view.cy = height / 2.0;
  return view;
}

enum class Turn { None, HalfTurn, LeftRight, UpsideDown };

// Mean difference per channel between the drawn pixels of an RGBA render and an RGB picture seen
// with the given turn; `drawn` receives how many pixels were compared.
double meanDifference(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& rgb, int width, int height,
                      Turn turn, size_t& drawn) {
  double sum = 0.0;
  drawn = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* rendered = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      if (rendered[0] + rendered[1] + rendered[2] == 0) continue;
      const bool mirrorX = turn == Turn::HalfTurn || turn == Turn::LeftRight;
      const bool mirrorY = turn == Turn::HalfTurn || turn == Turn::UpsideDown;
      const int sx = mirrorX ? width - 1 - x : x;
      const int sy = mirrorY ? height - 1 - y : y;
      const uint8_t* seen = &rgb[(static_cast<size_t>(sy) * width + sx) * 3];
      for (int c = 0; c < 3; ++c) sum += std::abs(rendered[c] - seen[c]);
      ++drawn;
    }
  }
  return drawn == 0 ? 0.0 : sum / (3.0 * drawn);
}

class SamplePhotoTest : public photo_test::GlTest {
 protected:
  photo_test::TempDir dir;
};

TEST_F(SamplePhotoTest, RendersUprightInThePicturesColours) {
  for (const samples::PhotoPlan& plan : samples::photoPlan()) {
    SCOPED_TRACE(plan.name);
    std::string error;
    ASSERT_TRUE(samples::writePhoto(dir.path().string(), plan, error)) << error;
    const samples::PhotoFiles files = samples::photoFiles(dir.path().string(), plan);
    pcp::CaptureData capture;
    ASSERT_TRUE(plan.form == samples::PhotoForm::Pcp ? pcp::loadPcp(files.capture, "", capture)
                                                     : pcp::loadLegacy(files.capture, files.json, capture))
        << capture.error;
    // The colours of the picture, whatever the photo's own colour mode.
    capture.metadata["color_mode"] = true;
    ASSERT_EQ(capture.colors.size(), capture.points.size());

    const int height = 300;
    const int width = capture.hasViewFov ? 500 : height * static_cast<int>(capture.depthWidth) / capture.depthHeight;
    pcp::PointCloudRenderer renderer;
    ASSERT_TRUE(renderer.initialize(error)) << error;
    ASSERT_TRUE(renderer.upload(capture, error)) << error;
    std::vector<uint8_t> rendered;
    ASSERT_TRUE(renderer.renderToPixels(capture, {{0.0f, 1.0f, 0}, {1.0f, 1.0f, 1}}, 6.0f, 2.0f, width, height,
                                        rendered, error, 1.0f))
        << error;

    const samples::Scene scene = samples::sceneAt(plan.walk, plan.seconds);
    const samples::PinholeCamera view = uprightView(capture, width, height);
    const std::vector<uint8_t> seen = samples::renderColour(scene, view, 1);

    size_t drawn = 0;
    const double upright = meanDifference(rendered, seen, width, height, Turn::None, drawn);
    EXPECT_GT(drawn, static_cast<size_t>(width * height) / 4);
    EXPECT_LT(upright, 8.0);
    for (const Turn turn : {Turn::HalfTurn, Turn::LeftRight, Turn::UpsideDown}) {
      EXPECT_GT(meanDifference(rendered, seen, width, height, turn, drawn), upright * 4.0)
          << "turn " << static_cast<int>(turn);
    }

    // The head, the figure's highest sphere, lands where the upright scene has it, in its own colour.
    const auto head = std::max_element(scene.figure.spheres.begin(), scene.figure.spheres.end(),
                                       [](const samples::Sphere& a, const samples::Sphere& b) {
                                         return a.centre.y < b.centre.y;
                                       });
    ASSERT_NE(head, scene.figure.spheres.end());
    const samples::Mat3& axes = view.cameraToWorld;
    const samples::Vec3 offset{head->centre.x - view.position.x, head->centre.y - view.position.y,
                               head->centre.z - view.position.z};
    double local[3];
    for (int row = 0; row < 3; ++row) {
      local[row] = axes.m[0][row] * offset.x + axes.m[1][row] * offset.y + axes.m[2][row] * offset.z;
    }
    const int x = static_cast<int>(std::lround(view.cx + view.fx * local[0] / local[2]));
    const int y = static_cast<int>(std::lround(view.cy + view.fy * local[1] / local[2]));
    ASSERT_TRUE(x >= 0 && x < width && y >= 0 && y < height) << x << ", " << y;
    const uint8_t* pixel = &rendered[(static_cast<size_t>(y) * width + x) * 4];
    const uint8_t* expected = &seen[(static_cast<size_t>(y) * width + x) * 3];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], expected[c], 24) << "channel " << c;
    EXPECT_GT(pixel[0], pixel[2] + 30) << "skin, not the wall behind";
  }
}

}  // namespace
