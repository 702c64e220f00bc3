#pragma once
// Small PCP photos written to disk and a photo editor session on the EGL context, for the photo
// editor's operation and screen tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_queue.h"
#include "gl_test_support.h"
#include "offscreen_gl.h"
#include "pcp_writer.h"
#include "test_photo.h"
#include "photo_session.h"
#include "test_support.h"

namespace apptest {

// The photo as the browser lists it (with its fingerprint, which exports check).
inline pcv0930::MediaItem photoItem(const std::filesystem::path& path) {
  pcv0930::Directory directory;
  media::appendPhotos(directory, path.parent_path().string(), [] { return false; });
  for (const pcv0930::MediaItem& item : directory.items) {
    if (item.path == path.string()) return item;
  }
  pcv0930::MediaItem missing;
  missing.photo = true;
  missing.path = path.string();
  missing.name = path.filename().string();
  return missing;
}

// Two valid nodes and the given point size.
inline nlohmann::json twoNodeVersion(double pointSize = 4.0, const std::string& note = "") {
  nlohmann::json entry = {{"current_point_size", pointSize},
                          {"grayscale_sliders", {{{"position", 0.1}, {"grayscale", 0.2}}, {{"position", 0.9}, {"grayscale", 1.0}}}}};
  if (!note.empty()) entry["editor_media"] = {{"schema_version", 1}, {"note", note}};
  return entry;
}

// An EGL context current on the test thread, a photo session and a batch queue.
class PhotoSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::makeGlContext(context_, false));
    session = std::make_unique<media::PhotoSession>();
  }
  void TearDown() override {
    // The GL objects go before the context.
    session.reset();
  }

  std::filesystem::path write(const std::string& name, const pcpwrite::Photo& photo,
                              const nlohmann::json& sidecar = nullptr) const {
    const std::filesystem::path file = temp / name;
    EXPECT_TRUE(pcpwrite::writePcp(file.string(), photo));
    if (!sidecar.is_null()) writeText(std::filesystem::path(file).replace_extension(".json").string(), sidecar.dump(4));
    return file;
  }

  // Polls like the frame loop until the load has been taken.
  void waitForLoad() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session->loading && std::chrono::steady_clock::now() < deadline) {
      session->poll(queue);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(session->loading) << "the load did not finish";
  }

  // Opens and loads; the renderer must be ready.
  void openLoaded(const std::filesystem::path& file, const std::string& version = "原始版本") {
    session->open(photoItem(file), version);
    ASSERT_NO_FATAL_FAILURE(waitForLoad());
    ASSERT_TRUE(session->renderer) << session->message;
  }

  std::unique_ptr<platform::OffscreenGlContext> context_;  // first in, last out
  TempFolder temp;
  media::BatchQueue queue;
  std::unique_ptr<media::PhotoSession> session;
};

}  // namespace apptest
