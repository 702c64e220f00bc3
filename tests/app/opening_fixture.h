#pragma once
// Recordings, project files and an application settled on their folder, for the tests of opening
// captures (operations and screens alike).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "pcv_writer.h"
#include "test_support.h"

namespace apptest {

// Frame i of a capture: consecutive capture indexes and timecodes from 01:00:00:00, 2 x 2 depth,
// an RGB picture on odd frames.
inline pcvwrite::Frame captureFrame(int index) {
  pcvwrite::Frame frame;
  frame.metaJson = nlohmann::json{{"capture_index", index},
                                  {"depth_width", 2},
                                  {"depth_height", 2},
                                  {"timecode", "01:00:00:" + std::string(index < 10 ? "0" : "") + std::to_string(index)}}
                       .dump();
  frame.depth = {1000, 1200, 0, static_cast<uint16_t>(1500 + index)};
  if (index % 2 == 1) {
    frame.kind = pcvwrite::FrameKind::Frm3;
    frame.rgbJpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  }
  return frame;
}

inline std::vector<pcvwrite::Frame> captureFrames(int count) {
  std::vector<pcvwrite::Frame> frames;
  for (int i = 0; i < count; ++i) frames.push_back(captureFrame(i));
  return frames;
}

// A valid version entry with a point-size key at frame 1.
inline nlohmann::json versionEntry(const std::string& note = "") {
  nlohmann::json entry = {{"fps", 24},
                          {"total_frames", 3},
                          {"timestamp", 1714550400},
                          {"tracks", {{"point_size", {{"1", {{"v", 5.0}, {"m", 0}}}}}}}};
  if (!note.empty()) entry["editor_0930"] = {{"schema_version", 1}, {"note", note}};
  return entry;
}

class OpeningFixture {
 public:
  OpeningFixture() : samples(temp / "samples") {
    std::filesystem::create_directories(samples);
    state = std::make_unique<tessaline::AppState>(tessaline::RecentFiles(temp / "recent.json", ""));
  }

  std::string path(const std::string& name) const { return (samples / name).string(); }

  // name.pcv, name_1.pcv, ... with framesPerSegment frames each.
  void writeRecording(const std::string& name, int frameCount, size_t framesPerSegment) const {
    ASSERT_TRUE(pcvwrite::writeRecording(path(name), captureFrames(frameCount), framesPerSegment,
                                         pcvwrite::IndexStyle::Embedded));
  }
  void writeProject(const std::string& name, const nlohmann::json& root) const {
    writeText(path(name + "_projects.json"), root.dump(4));
  }

  // Lists the samples folder and waits for the listing.
  void settle() {
    state->browser.navigate(samples.string(), true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      state->browser.poll();
      if (!state->browser.loading) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the listing did not arrive";
  }

  const pcv0930::MediaItem& listed(const std::string& fileName) const {
    for (const pcv0930::MediaItem& item : state->browser.directory.items) {
      if (item.path == path(fileName)) return item;
    }
    throw std::runtime_error("not listed: " + fileName);
  }

  // Polls the loading worker as the frame loop does until the loading screen is left.
  void finishLoading() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state->screen == tessaline::Screen::Loading && std::chrono::steady_clock::now() < deadline) {
      tessaline::pollVideoLoading(*state);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(state->screen, tessaline::Screen::Loading) << "the load did not finish";
  }

  // A running export of the open recording: a PNG sequence of frame 0 into the samples folder,
  // started and not yet stepped, so nothing is rendered.
  void startExport() {
    media::EditorExport& exporter = *state->videoEditor.exporter;
    exporter.settings.format = 0;
    exporter.settings.videoFolder = samples.string();
    media::EditorExportSource source = tessaline::editorExportSource(*state);
    std::string status;
    ASSERT_TRUE(exporter.start(source, 0, 0, media::Clock::now(), status)) << status;
  }
  // The cancel of "导出进度", taken by the next step.
  void cancelExport() {
    state->videoEditor.exporter->requestCancel();
    ASSERT_TRUE(stepExportToItsEnd());
  }
  // Steps the running export as UI frames do until it has ended.
  bool stepExportToItsEnd() {
    return testsupport::within(std::chrono::seconds(30), [this] {
      tessaline::stepEditorExport(*state, media::Clock::now());
      return !tessaline::exportRunning(state->videoEditor);
    });
  }

  TempFolder temp;
  std::filesystem::path samples;
  std::unique_ptr<tessaline::AppState> state;
};

}  // namespace apptest
