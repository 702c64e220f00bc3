#pragma once
// Captures for the batch queue's tests: small recordings (64 x 48, with timecodes and some RGB
// pictures) and photos, listed as the browser lists them, and a queue polled like the frame loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_queue.h"
#include "directory_listing.h"
#include "pcp_writer.h"
#include "pcv_writer.h"
#include "photo_document.h"
#include "sample_scene.h"

namespace batchtest {

namespace fs = std::filesystem;

// `frames` frames of one capture, timecodes from 01:00:00:00; frames for which `picture` holds
// carry a small RGB picture.
inline void writeTake(const fs::path& base, int frames, const std::function<bool(int)>& picture = [](int) {
  return false;
}) {
  const std::vector<uint8_t> rgb(16 * 12 * 3, 200);
  const std::vector<uint8_t> jpeg = samples::encodeJpeg(rgb, 16, 12, 90);
  std::vector<pcvwrite::Frame> list;
  for (int i = 0; i < frames; ++i) {
    pcvwrite::Frame frame;
    char timecode[16];
    std::snprintf(timecode, sizeof timecode, "01:00:%02d:%02d", i / 24 % 60, i % 24);
    frame.metaJson = nlohmann::json{{"capture_index", i}, {"timecode", timecode}, {"depth_width", 64},
                                    {"depth_height", 48}, {"fx", 40.0}, {"fy", 40.0}, {"cx", 32.0}, {"cy", 24.0}}
                         .dump();
    frame.depth.assign(64 * 48, 0);
    for (size_t k = 0; k < frame.depth.size(); ++k) frame.depth[k] = static_cast<uint16_t>(1000 + (k % 64) * 15);
    if (picture(i)) {
      frame.kind = pcvwrite::FrameKind::Frm3;
      frame.rgbJpeg = jpeg;
    }
    list.push_back(std::move(frame));
  }
  ASSERT_TRUE(pcvwrite::writeRecording(base.string(), list, 0, pcvwrite::IndexStyle::Embedded));
}

inline void writePhoto(const fs::path& path) {
  pcpwrite::Photo photo;
  photo.metaJson = R"({"depth_width":8,"depth_height":6,"fx":10,"fy":10,"cx":4,"cy":3,"fov_half_deg":20})";
  photo.depth.assign(48, 1500);
  ASSERT_TRUE(pcpwrite::writePcp(path.string(), photo));
}

// The folder's captures as the browser lists them, by file name.
inline std::vector<pcv0930::MediaItem> listed(const fs::path& folder) {
  pcv0930::Directory directory = pcv0930::listDirectory(folder.string(), [] { return false; });
  media::appendPhotos(directory, folder.string(), [] { return false; });
  return directory.items;
}

inline pcv0930::MediaItem listedItem(const fs::path& path) {
  for (const pcv0930::MediaItem& item : listed(path.parent_path())) {
    if (item.path == path.string()) return item;
  }
  ADD_FAILURE() << "not listed: " << path;
  return {};
}

// Polls the queue like the frame loop until `done` holds; false after a generous deadline.
inline bool pollUntil(media::BatchQueue& queue, const std::function<bool()>& done, int seconds = 120) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    queue.poll();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline bool loaded(const media::BatchQueue& queue) {
  return !queue.anyLoading();
}

}  // namespace batchtest
