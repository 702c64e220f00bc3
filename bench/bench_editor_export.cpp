// The video editor's own export at 1920 x 1080 over 48 frames to MP4, one export step per UI
// frame paced at 60 frames a second, beside its two halves run alone: ffmpeg encoding the same
// RGBA frames from a file (same command line) and reading, rendering and reading back through the
// two pixel-pack buffers with nothing encoding. Rendering (llvmpipe) and x265 both take the CPU
// here, so the honest ceiling is their sum; with a GPU the ratio to ffmpeg alone shows whether the
// halves overlap. The longest UI frame, while frames are exported and while the encoder finishes,
// is set against the longest render of one frame alone: the frame loop must never wait for the
// encoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_gl.h"
#include "bench_support.h"
#include "clock_index.h"
#include "directory_listing.h"
#include "editor_export.h"
#include "ffmpeg.h"
#include "frame_readback.h"
#include "pcv_reader.h"
#include "project_file.h"
#include "tracks.h"
#include "video_renderer.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 48;
constexpr double kUiFrameSeconds = 1.0 / 60.0;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// The recording opened the way the editor opens it, and the process-wide ffmpeg path.
struct EditorExportBench {
  benchsupport::TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  PcvReader reader;
  pcv0930::ClockIndex clock;
  ProjectTracks tracks;
  std::string versionName = kOriginalVersionName;
  std::string baseline;
  media::EditorExportSource source;
  std::string error;

  EditorExportBench() {
    if (folder.empty()) {
      error = "no temp folder";
      return;
    }
    const std::string mainPath = benchsupport::writeLibraryWalk(folder, "bench", kFrames);
    if (mainPath.empty() || !reader.open(mainPath) || !clock.build(reader, {})) {
      error = "cannot write or open the recording";
      return;
    }
    if (!benchsupport::glReady()) {
      error = "no GL context or video program";
      return;
    }
    setFfmpegPath(findFfmpegPath());
    if (ffmpegPath().empty()) {
      error = "no ffmpeg";
      return;
    }
    source.reader = &reader;
    source.clock = &clock;
    source.tracks = &tracks;
    source.mainPath = mainPath;
    source.projectPrefix = buildProjectPrefixFromPcv(mainPath);
    for (const pcv0930::MediaItem& item : pcv0930::listDirectory(folder.string(), {}).items) {
      if (item.path == mainPath) source.openedFingerprint = item.fingerprint;
    }
    source.versionName = &versionName;
    source.savedBaseline = &baseline;
  }

  // Reads, renders and reads back every frame through the two buffers, handing each picture to
  // `use`. Seconds spent, negative on failure; `longestFrame` gets the longest single frame.
  template <typename Use>
  double renderAndReadBack(Use&& use, double* longestFrame = nullptr) {
    media::FrameReadback readback;
    std::string failure;
    if (!readback.prepare(kWidth, kHeight, failure)) return -1.0;
    const media::FrameReadback::Consumer consume = [&use](const uint8_t* rgba, size_t length) {
      use(rgba, length);
      return true;
    };
    FrameData frame;
    const Steady::time_point start = Steady::now();
    for (int i = 0; i < kFrames; ++i) {
      const Steady::time_point frameStart = Steady::now();
      if (!reader.readFrame(static_cast<size_t>(i), frame, false)) return -1.0;
      RenderParams params = paramsForFrameIndex(i, frame, reader.baseMetaJson(), tracks);
      params.point_size = params.render_point_size;
      const std::vector<GpuPoint> points = buildGpuPoints(frame, params.max_dist, params.sampling_ratio);
      if (!readback.render(points, params, videoExportMvp(params, kWidth, kHeight, false, false), failure)) {
        return -1.0;
      }
      if (readback.pending() > 1) readback.deliverOldest(consume);
      if (longestFrame != nullptr) *longestFrame = std::max(*longestFrame, secondsSince(frameStart));
    }
    while (readback.pending() > 0) readback.deliverOldest(consume);
    return secondsSince(start);
  }
};

EditorExportBench* readyBench(benchmark::State& state) {
  static EditorExportBench instance;
  if (instance.error.empty()) return &instance;
  state.SkipWithError(instance.error.c_str());
  return nullptr;
}

void setRate(benchmark::State& state, const char* name, double seconds) {
  state.counters[name] = seconds > 0.0 ? kFrames / seconds : 0.0;
}

void BM_EditorMp4ExportVersusItsHalves(benchmark::State& state) {
  EditorExportBench* ready = readyBench(state);
  if (ready == nullptr) return;
  EditorExportBench& b = *ready;
  // The identical pictures as one raw file for ffmpeg alone.
  const fs::path raw = b.folder / "frames.rgba";
  {
    std::ofstream out(raw, std::ios::binary);
    const double written = b.renderAndReadBack([&out](const uint8_t* rgba, size_t length) {
      out.write(reinterpret_cast<const char*>(rgba), static_cast<std::streamsize>(length));
    });
    if (written < 0.0 || !out) {
      state.SkipWithError("cannot render the raw frames");
      return;
    }
  }
  const fs::path output = b.folder / "out";
  for (auto _ : state) {
    const double renderSeconds = b.renderAndReadBack([](const uint8_t*, size_t) {});

    const std::string command = editorVideoCommand(1, kWidth, kHeight, 24, 100, (b.folder / "alone.mp4").string(),
                                                   (b.folder / "alone.log").string()) +
                                " < " + shellQuote(raw.string());
    const Steady::time_point ffmpegStart = Steady::now();
    const int encoded = std::system(command.c_str());
    const double ffmpegSeconds = secondsSince(ffmpegStart);

    // One frame's render as the export sees it: on this CPU-only machine x265 takes the same
    // cores as the renderer, so the render is timed while ffmpeg encodes the frames beside it.
    double longestRender = 0.0;
    std::thread encoder([&command] { benchmark::DoNotOptimize(std::system(command.c_str())); });
    b.renderAndReadBack([](const uint8_t*, size_t) {}, &longestRender);
    encoder.join();

    fs::create_directories(output);
    media::EditorExport exporter;
    exporter.settings.videoFolder = output.string();
    exporter.settings.format = 1;
    exporter.settings.width = kWidth;
    exporter.settings.height = kHeight;
    std::string status;
    const Steady::time_point exportStart = Steady::now();
    bool started = exporter.start(b.source, 0, kFrames - 1, media::Clock::now(), status);
    double longestFrame = 0.0;
    double longestFinishingFrame = 0.0;
    double finishSeconds = 0.0;
    while (started && exporter.exporting()) {
      const Steady::time_point stepStart = Steady::now();
      const bool finishing = exporter.finishing();
      exporter.step(b.source, media::Clock::now(), status);
      const double stepSeconds = secondsSince(stepStart);
      if (finishing || exporter.finishing()) {
        longestFinishingFrame = std::max(longestFinishingFrame, stepSeconds);
        finishSeconds += std::max(stepSeconds, kUiFrameSeconds);
      } else {
        longestFrame = std::max(longestFrame, stepSeconds);
      }
      std::this_thread::sleep_until(stepStart + std::chrono::duration_cast<Steady::duration>(
                                                    std::chrono::duration<double>(kUiFrameSeconds)));
    }
    const double exportSeconds = secondsSince(exportStart);
    if (renderSeconds < 0.0 || encoded != 0 || !started || status.rfind("导出成功", 0) != 0) {
      state.SkipWithError(("a run failed: " + status).c_str());
      break;
    }
    state.SetIterationTime(exportSeconds);
    setRate(state, "ffmpeg_alone_fps", ffmpegSeconds);
    setRate(state, "render_readback_fps", renderSeconds);
    setRate(state, "export_fps", exportSeconds);
    // Target on this CPU-only machine: at most 1.05.
    state.counters["export_time_over_sum"] = exportSeconds / (ffmpegSeconds + renderSeconds);
    // Near 1 on a machine whose GPU renders while the CPU encodes.
    state.counters["export_time_over_ffmpeg"] = exportSeconds / ffmpegSeconds;
    state.counters["render_one_frame_ms"] = longestRender * 1000.0;
    // Goal: at most the render of one frame plus 20 ms, in both phases.
    state.counters["longest_ui_frame_ms"] = longestFrame * 1000.0;
    state.counters["longest_finishing_ui_frame_ms"] = longestFinishingFrame * 1000.0;
    // How long the encoder took to finish its file once every frame was handed over.
    state.counters["finishing_ms"] = finishSeconds * 1000.0;
    std::error_code ignored;
    fs::remove_all(output, ignored);
  }
  std::error_code ignored;
  fs::remove(raw, ignored);
}
BENCHMARK(BM_EditorMp4ExportVersusItsHalves)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// A cancel at the default export size, 4800 x 2880 to MP4, where x265 runs far behind the
// renderer: once while frames flow and once while the encoder finishes its file, each timed from
// the request to the end of the export. Beside them, how long the encoder takes to finish the
// same frames on its own, which is what a cancel that drained it would have cost.
void BM_EditorCancelAtTheDefaultSize(benchmark::State& state) {
  EditorExportBench* ready = readyBench(state);
  if (ready == nullptr) return;
  EditorExportBench& b = *ready;
  constexpr int kCancelFrames = 8;
  const fs::path output = b.folder / "cancel";
  // Steps paced as UI frames until `reached` holds (or the export ended); seconds of the wait.
  const auto stepUntil = [&b](media::EditorExport& exporter, std::string& status, auto reached) {
    const Steady::time_point start = Steady::now();
    while (exporter.exporting() && !reached()) {
      const Steady::time_point stepStart = Steady::now();
      exporter.step(b.source, media::Clock::now(), status);
      std::this_thread::sleep_until(stepStart + std::chrono::duration_cast<Steady::duration>(
                                                    std::chrono::duration<double>(kUiFrameSeconds)));
    }
    return secondsSince(start);
  };
  for (auto _ : state) {
    double cancelWhileFlowing = 0.0;
    double cancelWhileFinishing = 0.0;
    double finishing = 0.0;
    for (const int phase : {0, 1, 2}) {
      fs::create_directories(output);
      media::EditorExport exporter;
      exporter.settings.videoFolder = output.string();
      exporter.settings.format = 1;
      std::string status;
      if (!exporter.start(b.source, 0, kCancelFrames - 1, media::Clock::now(), status)) {
        state.SkipWithError(("cannot start: " + status).c_str());
        return;
      }
      if (phase == 0) {
        stepUntil(exporter, status, [&] { return exporter.framesDone() == kCancelFrames / 2; });
      } else {
        stepUntil(exporter, status, [&] { return exporter.finishing(); });
      }
      if (phase == 2) {
        finishing = stepUntil(exporter, status, [] { return false; });
      } else {
        exporter.requestCancel();
        (phase == 0 ? cancelWhileFlowing : cancelWhileFinishing) =
            stepUntil(exporter, status, [] { return false; });
        if (status != "导出已取消") state.SkipWithError(("not cancelled: " + status).c_str());
      }
      std::error_code ignored;
      fs::remove_all(output, ignored);
    }
    state.SetIterationTime(cancelWhileFlowing + cancelWhileFinishing);
    // Goal: within 1 s of the request.
    state.counters["cancel_while_frames_flow_ms"] = cancelWhileFlowing * 1000.0;
    state.counters["cancel_while_finishing_ms"] = cancelWhileFinishing * 1000.0;
    state.counters["encoder_finishing_alone_ms"] = finishing * 1000.0;
  }
}
BENCHMARK(BM_EditorCancelAtTheDefaultSize)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
