#pragma once
// A small recording written by the test, with its output folder and a video job document to vary.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory_listing.h"
#include "export_job_support.h"
#include "pcv_writer.h"
#include "sample_scene.h"

namespace exportjobtest {

using nlohmann::json;

constexpr int kFrameCount = 6;
constexpr uint32_t kDepthWidth = 64;
constexpr uint32_t kDepthHeight = 48;
constexpr uint32_t kPictureWidth = 32;
constexpr uint32_t kPictureHeight = 24;

// A picture whose top half is white and bottom half black, so a vertical flip shows.
inline std::vector<uint8_t> topLitPicture() {
  std::vector<uint8_t> rgb(kPictureWidth * kPictureHeight * 3, 0);
  std::fill(rgb.begin(), rgb.begin() + static_cast<long>(rgb.size() / 2), 255);
  return samples::encodeJpeg(rgb, kPictureWidth, kPictureHeight, 95);
}

// A picture of one gray, so that pictures can be told apart after encoding.
inline std::vector<uint8_t> grayPicture(uint8_t gray) {
  const std::vector<uint8_t> rgb(kPictureWidth * kPictureHeight * 3, gray);
  return samples::encodeJpeg(rgb, kPictureWidth, kPictureHeight, 95);
}

// frameCount frames of a tilted plane 1 to 2 m away; every frame for which hasPicture is true
// carries an RGB picture. Timecodes start at 01:00:00:00. With `distinct`, each frame's plane is
// a little farther than the one before and its picture a lighter gray, so frames can be told apart.
inline std::string writeRecording(const fs::path& folder, int frameCount, const std::function<bool(int)>& hasPicture,
                                  bool distinct = false) {
  std::vector<pcvwrite::Frame> frames;
  const std::vector<uint8_t> picture = topLitPicture();
  for (int i = 0; i < frameCount; ++i) {
    pcvwrite::Frame frame;
    const bool withPicture = hasPicture(i);
    frame.kind = withPicture ? pcvwrite::FrameKind::Frm3 : pcvwrite::FrameKind::Frm1;
    char timecode[32];
    std::snprintf(timecode, sizeof timecode, "01:00:%02d:%02d", i / 24 % 60, i % 24);
    frame.metaJson = json{{"capture_index", i}, {"timecode", timecode}, {"depth_width", kDepthWidth},
                          {"depth_height", kDepthHeight}, {"fx", 40.0}, {"fy", 40.0}, {"cx", 32.0}, {"cy", 24.0}}
                         .dump();
    frame.depth.resize(kDepthWidth * kDepthHeight);
    const int farther = distinct ? 37 * i : 0;
    for (size_t k = 0; k < frame.depth.size(); ++k) {
      frame.depth[k] = static_cast<uint16_t>(1000 + farther + (k % kDepthWidth) * 15);
    }
    if (withPicture) frame.rgbJpeg = distinct ? grayPicture(static_cast<uint8_t>(20 + 20 * (i % 12))) : picture;
    frames.push_back(std::move(frame));
  }
  const std::string base = (folder / "take").string();
  EXPECT_TRUE(pcvwrite::writeRecording(base, frames, 0, pcvwrite::IndexStyle::None));
  return base + ".pcv";
}

// A job's output folder name for the fixture's recording: "take_" + microseconds + "_" + process id.
inline bool jobOutputName(const std::string& name) {
  unsigned long long micros = 0;
  unsigned long long process = 0;
  char more = 0;
  return name.rfind("take_", 0) == 0 &&
         std::sscanf(name.c_str(), "take_%llu_%llu%c", &micros, &process, &more) == 2 &&
         name.find_first_not_of("take_0123456789") == std::string::npos;
}

inline std::string listedFingerprint(const std::string& source) {
  const pcv0930::Directory listing = pcv0930::listDirectory(fs::path(source).parent_path().string(), [] { return false; });
  for (const pcv0930::MediaItem& item : listing.items) {
    if (item.path == source) return item.fingerprint;
  }
  ADD_FAILURE() << "the listing does not show " << source;
  return {};
}

// One recording with its output folder and a job document to vary.
struct VideoJobFixture {
  TempFolder folder;
  std::string source;
  fs::path output;
  json job;

  explicit VideoJobFixture(int frameCount = kFrameCount,
                           const std::function<bool(int)>& hasPicture = [](int i) { return i % 2 == 0; },
                           bool distinct = false) {
    fs::create_directory(folder / "source");
    output = folder / "out";
    fs::create_directory(output);
    source = writeRecording(folder / "source", frameCount, hasPicture, distinct);
    job = {{"source", source},  {"photo", false},       {"width", 64},
           {"height", 48},      {"format", 1},          {"directory", output.string()},
           {"note", "第一版"},  {"fingerprint", listedFingerprint(source)},
           {"parameters", {{"tracks", {{"fov", {{"0", {{"v", 30.0}}}}}}}}}};
  }

  fs::path jobPath(const std::string& name = "job.json") const { return folder / name; }
  fs::path write(const std::string& name = "job.json") const {
    writeFile(jobPath(name), job.dump());
    return jobPath(name);
  }
  json project() const { return json::parse(readFile(folder / "source" / "take_projects.json")); }
  std::vector<fs::path> outputEntries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(output)) entries.push_back(entry.path());
    return entries;
  }
};

}  // namespace exportjobtest
