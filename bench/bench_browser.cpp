// The browser's frame (poll plus draw) through the headless GUI harness, on a folder of 1,000
// recordings once the listing and the previews of the visible cards are in.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gui_harness.h"
#include "media_browser_draw.h"
#include "offscreen_gl.h"
#include "pcv_writer.h"
#include "video_program.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRecordings = 1000;

// Filling the depth with 1000 plus the index makes every recording's content differ.
pcvwrite::Frame smallFrame(int index) {
  pcvwrite::Frame frame;
  frame.metaJson = R"({"depth_width":64,"depth_height":48,"fx":60,"fy":60,"cx":32,"cy":24,"capture_index":0,)"
                   R"("timecode":"01:00:00:00"})";
  frame.depth.assign(64 * 48, static_cast<uint16_t>(1000 + index));
  return frame;
}

void BM_BrowserFrameWithThousandItems(benchmark::State& state) {
  benchsupport::TemporaryFolder folder;
  // The cache goes inside the temporary folder, so the previews are built by this run and the
  // user's cache is left untouched.
  setenv("XDG_CACHE_HOME", (folder.path() / "cache").c_str(), 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  const fs::path captures = folder.path() / "captures";
  fs::create_directories(captures);
  for (int i = 0; i < kRecordings; ++i) {
    // Each recording is named take0 to take999 and holds one embedded-index frame.
    if (!pcvwrite::writeRecording((captures / ("take" + std::to_string(i))).string(), {smallFrame(i)}, 0,
                                  pcvwrite::IndexStyle::Embedded)) {
      state.SkipWithError("cannot write the recordings");
      return;
    }
  }
  std::string error;
  const auto context = platform::OffscreenGlContext::create(error);
  if (!context) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string status;
  // The browser's previews are drawn with the video point program, so it is set up once a context
  // exists. It is deleted only after the block below has destroyed the browser.
  initVideoPointProgram(status);
  {
    auto browser = std::make_unique<pcv0930::MediaBrowser>();
    guitest::GuiHarness harness;
    const std::vector<std::string> recent;
    const guitest::GuiHarness::Draw draw = [&] {
      browser->poll();
      benchmark::DoNotOptimize(
          pcv0930::drawMediaBrowser(*browser, ImVec2(0, 0), ImVec2(1600, 1000), recent, status));
    };
    browser->navigate(captures.string(), true);
    // Until the listing, the visible previews and their durations are in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool settled = false;
    while (!settled && std::chrono::steady_clock::now() < deadline) {
      harness.frame(draw);
      // Settling needs the listing to be finished and at least one preview. The loop below then
      // clears it again for any preview without a texture or a frame count.
      settled = !browser->loading && !browser->textures().empty();
      for (const auto& [key, entry] : browser->textures()) {
        if (entry.texture == 0 || entry.frameCount == 0) settled = false;
      }
    }
    if (!settled) state.SkipWithError("previews did not arrive");
    for (auto _ : state) harness.frame(draw);
    state.counters["items"] = static_cast<double>(browser->shownItems().size());
    state.counters["previews"] = static_cast<double>(browser->textures().size());
    // The textures are released here, while the offscreen context still exists.
    browser->clearTextures(true);
  }
  deleteVideoPointProgram();
}
BENCHMARK(BM_BrowserFrameWithThousandItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
