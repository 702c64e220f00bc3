/*
 * Builds one 640 x 576 colour photo, writes it as a .pcp file in a private temporary folder and
 * loads it back into a capture, and shares that photo with the photo benchmarks through fullPhoto.
 * The object is built on the first call to fullPhoto and lives for the rest of the run. Failures
 * are recorded in error instead of thrown, and callers skip their benchmark when error is not
 * empty.
 */
#pragma once
// A full-size colour photo for the photo benchmarks.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pcp_capture.h"
#include "pcp_writer.h"

namespace benchsupport {

// A 640 x 576 colour photo of a gently curved wall 1.5 to 3.5 m away, written to disk and loaded
// back once.
struct FullPhoto {
  static constexpr uint32_t kWidth = 640;
  static constexpr uint32_t kHeight = 576;

  // temporary is declared before folder and path, so both are initialised from a folder that
  // already exists; with an empty folder, path is just "full.pcp", but the constructor stops
  // before writing.
  TemporaryFolder temporary;
  const std::filesystem::path& folder = temporary.path();
  std::string path = (folder / "full.pcp").string();
  pcp::CaptureData capture;
  std::string error;

  FullPhoto() {
    if (folder.empty()) {
      error = "mkdtemp failed";
      return;
    }
    pcpwrite::Photo photo;
    photo.metaJson = R"({"depth_width": 640, "depth_height": 576, "fov_half_deg": 30, "color_mode": true})";
    std::vector<uint8_t> rgb;
    rgb.reserve(size_t{kWidth} * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        // wave lies in -1..1, so depth runs from 1500 to 3500 mm; at x = 0 the wave is 0 and the
        // depth is 2500.
        const double wave = std::sin(x * 0.03) * std::cos(y * 0.02);
        photo.depth.push_back(static_cast<uint16_t>(2500 + 1000 * wave));
        // Red rises with x and green with y, from 0 up to 254 (639 * 255 / 640 = 254); blue stays
        // at 128.
        rgb.push_back(static_cast<uint8_t>(x * 255 / kWidth));
        rgb.push_back(static_cast<uint8_t>(y * 255 / kHeight));
        rgb.push_back(128);
      }
    }
    photo.picture = pcpwrite::encodePng(rgb, kWidth, kHeight);
    // One message covers both writing and loading, and either failure leaves capture unusable.
    if (!pcpwrite::writePcp(path, photo) || !pcp::loadPcp(path, "", capture)) error = "cannot write or load " + path;
  }
};

// A function-local static, so every benchmark in the process shares one file and one capture.
inline FullPhoto& fullPhoto() {
  static FullPhoto photo;
  return photo;
}

}  // namespace benchsupport
