/*
 * Writes the sample library: libraryPlan and photoPlan fix every recording and photo, the scene
 * code renders them, and the pcv and pcp writers put them on disk. writeLibrary handles the
 * recordings first, spreading each one's frames over threads, then the photos, and stops at the
 * first write that fails. Every frame and picture takes its noise seed from mixSeed over the
 * plan's seed and its own index, so the output does not depend on how the work is split. One line
 * per recording or photo, with its size read back from disk, is appended to written.
 */
#include "sample_library.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "pcp_writer.h"

namespace samples {

namespace {

// Frames per second; clocks count frames at this rate.
constexpr int kFps = 24;

// A clock is a frame count since midnight: an hour is 3600 × 24 = 86400 frames, a minute 1440 and
// a second 24. clockAt(9, 41, 12, 0) = 777600 + 59040 + 288 = 836928.
int64_t clockAt(int hours, int minutes, int seconds, int frames) {
  return int64_t{hours} * 86400 + int64_t{minutes} * 1440 + int64_t{seconds} * 24 + frames;
}

// Inverse of clockAt, with hours wrapping at 24. For 836928: 836928 / 86400 = 9, 836928 / 1440 %
// 60 = 41, 836928 / 24 % 60 = 12 and 836928 % 24 = 0, giving "09:41:12:00".
std::string timecodeText(int64_t clock) {
  char text[16];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ":%02" PRId64, clock / 86400 % 24,
                clock / 1440 % 60, clock / 24 % 60, clock % 24);
  return text;
}

// Deterministic mix of a seed and an index: equal inputs always give equal output, so each frame's
// noise is fixed by the plan alone.
uint64_t mixSeed(uint64_t seed, uint64_t value) {
  uint64_t z = seed ^ (value * 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdull;
  return z ^ (z >> 33);
}

// Labels for the description lines; the empty string is returned for a value outside the listed
// enumerators.
const char* kindText(pcvwrite::FrameKind kind) {
  switch (kind) {
    case pcvwrite::FrameKind::Frm1: return "FRM1 (raw depth)";
    case pcvwrite::FrameKind::Frm2: return "FRM2 (LZ4 depth)";
    case pcvwrite::FrameKind::Frm3: return "FRM3 (raw depth + JPEG)";
  }
  return "";
}

const char* indexText(pcvwrite::IndexStyle style) {
  switch (style) {
    case pcvwrite::IndexStyle::None: return "no index";
    case pcvwrite::IndexStyle::Embedded: return "embedded index";
    case pcvwrite::IndexStyle::Sidecar: return "sidecar .idx index";
  }
  return "";
}

// Builds the JSON stored with each frame; ordered_json keeps keys in insertion order, so the
// dump's layout is fixed. The intrinsics come from depthSensor at the plan's size, and only FRM3
// frames add the colour picture's size.
std::string frameMetadata(const RecordingPlan& plan, size_t frameIndex) {
  const DepthSensor sensor = depthSensor(plan.width, plan.height);
  nlohmann::ordered_json meta;
  meta["capture_index"] = plan.firstCaptureIndex + frameIndex;
  meta["timecode"] = timecodeText(plan.startClock + static_cast<int64_t>(frameIndex));
  // Integer microseconds: frame 1 gives 1000000 / 24 = 41666.
  meta["timestamp_us"] = frameIndex * 1000000 / kFps;
  meta["device"] = "Tessaline synthetic depth camera";
  meta["depth_width"] = plan.width;
  meta["depth_height"] = plan.height;
  meta["depth_unit"] = "mm";
  meta["recorded_fps"] = kFps;
  meta["fx"] = sensor.camera.fx;
  meta["fy"] = sensor.camera.fy;
  meta["cx"] = sensor.camera.cx;
  meta["cy"] = sensor.camera.cy;
  if (plan.kind == pcvwrite::FrameKind::Frm3) {
    const PinholeCamera colour = colourCamera();
    meta["rgb_width"] = colour.width;
    meta["rgb_height"] = colour.height;
  }
  return meta.dump();
}

// Fills a vector pre-sized to frameCount; each worker writes only the elements of its own share,
// so the vector never changes size while threads run.
std::vector<pcvwrite::Frame> renderRecording(const RecordingPlan& plan, size_t frameCount, unsigned threads) {
  std::vector<pcvwrite::Frame> frames(frameCount);
  // Every frame has its own seed, so the split between threads does not change a byte.
  auto renderShare = [&](unsigned first, unsigned step) {
    // Share t takes frames t, t + step, and so on. With 3 workers and 10 frames, thread 1 renders
    // 1, 4 and 7, thread 2 renders 2, 5 and 8, and the calling thread renders 0, 3, 6 and 9.
    for (size_t i = first; i < frameCount; i += step) frames[i] = renderFrame(plan, i);
  };
  // A thread count of 0 is treated as 1, in which case the calling thread renders everything and
  // no thread is started.
  const unsigned workers = std::max(1u, threads);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < workers; ++t) pool.emplace_back(renderShare, t, workers);
  renderShare(0, workers);
  for (std::thread& thread : pool) thread.join();
  return frames;
}

// Returns 0 when the size cannot be read, so a missing file adds nothing to a total.
uint64_t fileSize(const std::string& path) {
  std::error_code failure;
  const uintmax_t size = std::filesystem::file_size(path, failure);
  return failure ? 0 : size;
}

// Decimal megabytes to one place: 1234567 bytes gives "1.2 MB".
std::string sizeText(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Written both as max_display_distance and as D3.
constexpr double kPhotoDisplayDistance = 6.0;

// PCP photos get a camera model with a vertical half field of view and a look-at pose. Legacy
// photos get a fixed field of view, scales and the texture's file name.
std::string photoMetadata(const PhotoPlan& plan, const PhotoFiles& files) {
  const DepthSensor sensor = photoSensor(plan.width, plan.height);
  nlohmann::ordered_json meta;
  meta["device"] = "Tessaline synthetic depth camera";
  meta["depth_width"] = plan.width;
  meta["depth_height"] = plan.height;
  meta["depth_unit"] = "mm";
  meta["fx"] = sensor.camera.fx;
  meta["fy"] = sensor.camera.fy;
  meta["cx"] = sensor.camera.cx;
  meta["cy"] = sensor.camera.cy;
  meta["color_mode"] = plan.colorMode;
  meta["max_display_distance"] = kPhotoDisplayDistance;
  meta["D1"] = 0.5;
  meta["D2"] = 3.0;
  meta["D3"] = kPhotoDisplayDistance;
  if (plan.form == PhotoForm::Pcp) {
    // The newer camera model: the depth camera's own vertical half field of view.
    const double halfFov = std::atan(0.5 * plan.height / sensor.camera.fy) * 180.0 / 3.14159265358979323846;
    // halfFov = atan(0.5 · height / fy) in degrees, kept to two decimals; at 576 rows fy is 504.2,
    // so the angle is about 29.7°.
    meta["fov_half_deg"] = std::round(halfFov * 100.0) / 100.0;
    meta["camera_pos"] = {0.0, 0.0, 5.0};
    meta["camera_target"] = {0.0, 0.0, 0.0};
    meta["camera_up"] = {0.0, 1.0, 0.0};
  } else {
    meta["fov"] = 20.0;
    meta["scale_x"] = 0.7;
    meta["scale_y"] = 1.0;
    // Only the file name is stored, so the JSON names the texture that sits beside it in the same
    // folder.
    meta["high_res_texture"] = std::filesystem::path(files.texture).filename().string();
  }
  return meta.dump();
}

std::string photoLine(const PhotoPlan& plan, const PhotoFiles& files) {
  namespace fs = std::filesystem;
  const bool pcp = plan.form == PhotoForm::Pcp;
  // A PCP photo is one file; a legacy photo's size adds its JSON and texture.
  const uint64_t bytes = fileSize(files.capture) + (pcp ? 0 : fileSize(files.json) + fileSize(files.texture));
  const std::string names = pcp ? fs::path(files.capture).filename().string()
                                : fs::path(files.capture).filename().string() + " + " +
                                      fs::path(files.json).filename().string() + " + " +
                                      fs::path(files.texture).filename().string();
  char line[320];
  std::snprintf(line, sizeof line, "%s: %s photo, %u x %u depth, %u x %u JPEG picture, colour mode %s, %s",
                names.c_str(), pcp ? "PCP" : "legacy", plan.width, plan.height, plan.pictureWidth, plan.pictureHeight,
                plan.colorMode ? "on" : "off", sizeText(bytes).c_str());
  return line;
}

}  // namespace

// Five recordings covering every frame kind and index style; the fourth has three segments.
// Entries follow RecordingPlan's field order: name, kind, index, frame count, segments, width,
// height, walk, start clock, first capture index and seed.
std::vector<RecordingPlan> libraryPlan() {
  using pcvwrite::FrameKind;
  using pcvwrite::IndexStyle;
  return {
      {"walk_frm1_sidecar", FrameKind::Frm1, IndexStyle::Sidecar, 240, 1, 320, 288,
       {{-1.4, 0, 2.0}, {2.4, 0, 2.0}, 10.0, 0.0}, clockAt(9, 41, 12, 0), 1200, 0x5a31},
      {"walk_frm2_embedded", FrameKind::Frm2, IndexStyle::Embedded, 240, 1, 320, 288,
       {{1.5, 0, 1.8}, {-2.3, 0, 1.8}, 10.0, 0.3}, clockAt(10, 5, 30, 7), 48211, 0x5a32},
      {"walk_frm2_noindex", FrameKind::Frm2, IndexStyle::None, 240, 1, 320, 288,
       {{0.3, 0, 4.0}, {-0.4, 0, 1.0}, 10.0, 0.6}, clockAt(11, 17, 3, 20), 3, 0x5a33},
      {"walk_frm3_rgb_segmented", FrameKind::Frm3, IndexStyle::Embedded, 240, 3, 320, 288,
       {{-1.9, 0, 2.3}, {0.2, 0, 3.9}, 10.0, 0.1}, clockAt(14, 32, 7, 0), 90017, 0x5a34},
      {"walk_frm2_640x576", FrameKind::Frm2, IndexStyle::Embedded, 192, 1, 640, 576,
       {{1.4, 0, 1.9}, {-2.4, 0, 1.9}, 8.0, 0.8}, clockAt(16, 48, 55, 12), 512, 0x5a35},
  };
}

// Entries follow PhotoPlan's field order; the legacy photo's capture number 7 matches its name and
// names its JSON and texture files.
std::vector<PhotoPlan> photoPlan() {
  return {
      {PhotoForm::Pcp, "photo_room_still", 0, 640, 576, 1280, 1152, false,
       {{-1.2, 0, 2.2}, {1.6, 0, 2.6}, 8.0, 0.2}, 3.5, 0x7c01},
      {PhotoForm::Pcp, "photo_figure_colour", 0, 320, 288, 640, 576, true,
       {{0.9, 0, 1.7}, {-0.8, 0, 2.9}, 6.0, 0.5}, 2.0, 0x7c02},
      {PhotoForm::Legacy, "pointcloud_7", 7, 320, 288, 640, 576, true,
       {{-0.6, 0, 2.0}, {0.7, 0, 3.2}, 6.0, 0.0}, 4.0, 0x7c03},
  };
}

// A PCP photo gets folder/name.pcp and empty JSON and texture paths. For capture number 7, a
// legacy photo gets name.bin, render_params_7.json and texture_7.jpg.
PhotoFiles photoFiles(const std::string& folder, const PhotoPlan& plan) {
  const std::filesystem::path base(folder);
  if (plan.form == PhotoForm::Pcp) return {(base / (plan.name + ".pcp")).string(), "", ""};
  const std::string number = std::to_string(plan.captureNumber);
  return {(base / (plan.name + ".bin")).string(), (base / ("render_params_" + number + ".json")).string(),
          (base / ("texture_" + number + ".jpg")).string()};
}

bool writePhoto(const std::string& folder, const PhotoPlan& plan, std::string& error) {
  const Scene scene = sceneAt(plan.walk, plan.seconds);
  const PhotoFiles files = photoFiles(folder, plan);
  // Depth and picture use seeds mixSeed(seed, 0) and mixSeed(seed, 1). The picture goes through
  // photoSensor scaled to the picture's size, so its pixels line up with the depth pixels.
  const std::vector<uint16_t> depth =
      renderDepth(scene, photoSensor(plan.width, plan.height), mixSeed(plan.seed, 0));
  const PinholeCamera pictureCamera = photoSensor(plan.pictureWidth, plan.pictureHeight).camera;
  const std::vector<uint8_t> picture =
      encodeJpeg(renderColour(scene, pictureCamera, mixSeed(plan.seed, 1)), plan.pictureWidth, plan.pictureHeight, 90);
  const std::string meta = photoMetadata(plan, files);
  // For a legacy photo the texture is written only if the ".bin" and JSON writes both succeed.
  const bool written = plan.form == PhotoForm::Pcp
                           ? pcpwrite::writePcp(files.capture, {meta, depth, picture})
                           : pcpwrite::writeLegacy(files.capture, files.json, meta, depth) &&
                                 pcvwrite::writeFile(files.texture, picture);
  // An empty picture from encodeJpeg also counts as a failure; the message names only the capture
  // path.
  if (picture.empty() || !written) {
    error = "Could not write " + files.capture;
    return false;
  }
  return true;
}

// Renders one frame at time frameIndex / 24 seconds. Depth uses seed index 2i and colour 2i + 1,
// so no two noise streams of a recording share a seed index.
pcvwrite::Frame renderFrame(const RecordingPlan& plan, size_t frameIndex) {
  const Scene scene = sceneAt(plan.walk, static_cast<double>(frameIndex) / kFps);
  pcvwrite::Frame frame;
  frame.kind = plan.kind;
  frame.metaJson = frameMetadata(plan, frameIndex);
  frame.depth = renderDepth(scene, depthSensor(plan.width, plan.height), mixSeed(plan.seed, 2 * frameIndex));
  if (plan.kind == pcvwrite::FrameKind::Frm3) {
    const PinholeCamera camera = colourCamera();
    frame.rgbJpeg =
        encodeJpeg(renderColour(scene, camera, mixSeed(plan.seed, 2 * frameIndex + 1)), camera.width, camera.height, 88);
  }
  return frame;
}

bool writeLibrary(const std::string& folder, const LibraryOptions& options, std::vector<std::string>& written,
                  std::string& error) {
  namespace fs = std::filesystem;
  for (const RecordingPlan& plan : libraryPlan()) {
    // A maxFramesPerRecording of 0 keeps the planned length; any other value caps it.
    const size_t frameCount =
        options.maxFramesPerRecording == 0 ? plan.frameCount : std::min(plan.frameCount, options.maxFramesPerRecording);
    // perSegment = ceil(frameCount / segmentCount), at least 1: 240 frames in 3 segments give 80
    // each, and 10 frames give 4.
    const size_t perSegment = std::max<size_t>(1, (frameCount + plan.segmentCount - 1) / plan.segmentCount);
    const std::string basePath = (fs::path(folder) / plan.name).string();
    const std::vector<pcvwrite::Frame> frames = renderRecording(plan, frameCount, options.threads);
    if (!pcvwrite::writeRecording(basePath, frames, perSegment, plan.index)) {
      error = "Could not write " + basePath + ".pcv";
      return false;
    }
    // Recomputed from perSegment, so it can be fewer than planned: 2 frames in 3 planned segments
    // give perSegment 1 and only 2 segments.
    const size_t segments = std::max<size_t>(1, (frameCount + perSegment - 1) / perSegment);
    uint64_t bytes = 0;
    for (size_t segment = 0; segment < segments; ++segment) {
      const std::string path = pcvwrite::segmentPath(basePath, segment);
      bytes += fileSize(path);
      // Sidecar indexes are counted beside each segment as path + ".idx"; missing files add 0.
      if (plan.index == pcvwrite::IndexStyle::Sidecar) bytes += fileSize(path + ".idx");
    }
    char line[256];
    // snprintf truncates the line to 255 characters.
    std::snprintf(line, sizeof line, "%s.pcv: %zu frames, %s, %u x %u, %s, %zu segment%s, %s", plan.name.c_str(),
                  frameCount, kindText(plan.kind), plan.width, plan.height, indexText(plan.index), segments,
                  segments == 1 ? "" : "s", sizeText(bytes).c_str());
    written.push_back(line);
  }
  for (const PhotoPlan& plan : photoPlan()) {
    if (!writePhoto(folder, plan, error)) return false;
    written.push_back(photoLine(plan, photoFiles(folder, plan)));
  }
  return true;
}

}  // namespace samples
