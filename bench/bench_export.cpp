// Export jobs at 1920 x 1080 over 48 frames of a generated recording. The MP4 job beside its two
// halves run alone: ffmpeg encoding the same raw frames from a file (same command line) and
// rendering with read-back and nothing encoding. Rendering (llvmpipe) and x265 are both CPU-bound
// here, so the honest ceiling for the job is the sum of the two; with a GPU the ratio to ffmpeg
// alone is what shows whether rendering and encoding overlap. The PNG writer against the one it
// replaced, and the PNG sequence job against ffmpeg's PNG encoder and the job as it was.
#include <benchmark/benchmark.h>
#include <stb_image_write.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_job.h"
#include "bench_support.h"
#include "directory_listing.h"
#include "export_job.h"
#include "ffmpeg.h"
#include "offscreen_gl.h"
#include "pcv_reader.h"
#include "tracks.h"
#include "video_program.h"
#include "video_renderer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kFrames = 48;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The recording, the GL context and the process-wide ffmpeg path, made once.
struct ExportBench {
  benchsupport::TemporaryFolder temporary;
  const fs::path& folder = temporary.path();
  std::string source;
  std::string fingerprint;
  std::unique_ptr<platform::OffscreenGlContext> gl;
  std::string error;

  ExportBench() {
    if (folder.empty()) {
      error = "no temp folder";
      return;
    }
    source = benchsupport::writeLibraryWalk(folder, "bench", kFrames);
    if (source.empty()) {
      error = "cannot write the recording";
      return;
    }
    fingerprint = benchjob::listedFingerprint(folder, source);
    gl = platform::OffscreenGlContext::create(error);
    std::string status;
    if (gl && !initVideoPointProgram(status)) error = status;
    setFfmpegPath(findFfmpegPath());
    if (ffmpegPath().empty()) error = "no ffmpeg";
  }

  // Runs one job of the given format through the runner; wall time in seconds, negative on failure.
  double runJob(int format) { return benchjob::timeVideoJob(folder, source, fingerprint, format, kWidth, kHeight); }

  // Renders every frame with read-back and hands each image to `use`, outside the timed part.
  // Returns the rendering seconds, negative on failure.
  template <typename Use>
  double renderFrames(Use&& use) {
    PcvReader reader;
    if (!reader.open(source)) return -1.0;
    FrameData frame;
    const ProjectTracks tracks;
    double seconds = 0.0;
    for (size_t i = 0; i < kFrames; ++i) {
      const Clock::time_point start = Clock::now();
      if (!reader.readFrame(i, frame, false)) return -1.0;
      RenderParams params = paramsForFrameIndex(static_cast<int>(i), frame, reader.baseMetaJson(), tracks);
      params.point_size = params.render_point_size;
      const ImageRGB image = renderGpuFrameToImage(frame, params, kWidth, kHeight, false, false);
      seconds += secondsSince(start);
      if (!image.complete()) return -1.0;
      use(image);
    }
    return seconds;
  }

  // Every frame's RGB bytes, one after the other, in folder / "frames.rgb" for ffmpeg.
  fs::path writeRawFrames() {
    const fs::path raw = folder / "frames.rgb";
    std::ofstream out(raw, std::ios::binary);
    renderFrames([&out](const ImageRGB& image) {
      out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
    });
    return raw;
  }
};

// The shared setup, or null after marking the benchmark skipped.
ExportBench* readyBench(benchmark::State& state) {
  static ExportBench instance;
  if (instance.error.empty()) return &instance;
  state.SkipWithError(instance.error.c_str());
  return nullptr;
}

void setRates(benchmark::State& state, const char* name, double seconds) {
  state.counters[name] = seconds > 0.0 ? static_cast<double>(kFrames) / seconds : 0.0;
}

void BM_Mp4JobVersusItsHalves(benchmark::State& state) {
  ExportBench* ready = readyBench(state);
  if (ready == nullptr) return;
  ExportBench& b = *ready;
  // The identical frames as one raw file for ffmpeg alone.
  const fs::path raw = b.writeRawFrames();
  for (auto _ : state) {
    const double renderSeconds = b.renderFrames([](const ImageRGB&) {});
    const std::string command = jobVideoCommand(1, kWidth, kHeight, 100, (b.folder / "alone.mp4").string(),
                                                (b.folder / "alone.log").string()) +
                                " < " + shellQuote(raw.string());
    Clock::time_point start = Clock::now();
    const int encoded = std::system(command.c_str());
    const double ffmpegSeconds = secondsSince(start);
    const double jobSeconds = b.runJob(1);
    if (renderSeconds < 0.0 || encoded != 0 || jobSeconds < 0.0) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(jobSeconds);
    setRates(state, "ffmpeg_alone_fps", ffmpegSeconds);
    setRates(state, "render_readback_fps", renderSeconds);
    setRates(state, "job_fps", jobSeconds);
    state.counters["job_fps_over_ffmpeg_fps"] = ffmpegSeconds / jobSeconds;
    // Target: at most 1.05.
    state.counters["job_time_over_sum"] = jobSeconds / (ffmpegSeconds + renderSeconds);
  }
  std::error_code ignored;
  fs::remove(raw, ignored);
}
BENCHMARK(BM_Mp4JobVersusItsHalves)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// The one-minute load average of the machine, which other work shares.
double loadAverage() {
  double load = -1.0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

uintmax_t folderBytes(const fs::path& folder) {
  uintmax_t bytes = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) bytes += entry.file_size();
  return bytes;
}

// The same 48 frames written by savePng and by the writer it replaced (stb_image_write, which
// encoded in memory and wrote the bytes), one frame at a time on this thread, the two taking turns
// over several rounds. Goals: savePng at least twice as fast per frame, and no more bytes.
void BM_PngWriterAgainstStb(benchmark::State& state) {
  ExportBench* ready = readyBench(state);
  if (ready == nullptr) return;
  ExportBench& b = *ready;
  std::vector<ImageRGB> frames;
  b.renderFrames([&frames](const ImageRGB& image) { frames.push_back(image); });
  const fs::path ours = b.folder / "savepng";
  const fs::path stb = b.folder / "stb";
  fs::create_directories(ours);
  fs::create_directories(stb);
  const auto writeAll = [&frames](const fs::path& folder, bool withStb) {
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
      const ImageRGB& image = frames[i];
      const std::string file = (folder / ("frame_" + std::to_string(i) + ".png")).string();
      const bool written = withStb ? stbi_write_png(file.c_str(), image.width, image.height, 3, image.pixels.data(),
                                                    image.width * 3) != 0
                                   : savePng(file, image);
      if (!written) return -1.0;
    }
    return secondsSince(start);
  };
  for (auto _ : state) {
    std::vector<double> oursSeconds;
    std::vector<double> stbSeconds;
    for (int round = 0; round < 3; ++round) {
      oursSeconds.push_back(writeAll(ours, false));
      stbSeconds.push_back(writeAll(stb, true));
    }
    const double oursMedian = median(oursSeconds);
    const double stbMedian = median(stbSeconds);
    const bool failed = *std::min_element(oursSeconds.begin(), oursSeconds.end()) < 0.0 ||
                        *std::min_element(stbSeconds.begin(), stbSeconds.end()) < 0.0;
    if (failed || frames.size() != kFrames) {
      state.SkipWithError("a write failed");
      break;
    }
    state.SetIterationTime(oursMedian);
    state.counters["savepng_ms_per_frame"] = 1000.0 * oursMedian / kFrames;
    state.counters["stb_ms_per_frame"] = 1000.0 * stbMedian / kFrames;
    // Goal: at least 2.
    state.counters["speedup_over_stb"] = stbMedian / oursMedian;
    // Goal: at most 1.
    state.counters["bytes_over_stb"] =
        static_cast<double>(folderBytes(ours)) / static_cast<double>(std::max<uintmax_t>(1, folderBytes(stb)));
  }
}
BENCHMARK(BM_PngWriterAgainstStb)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The PNG sequence job of the real program against ffmpeg's PNG encoder turning the same frames,
// read raw from a file, into PNG files; with TESSALINE_BASELINE naming the program as it was
// before its PNG frames were encoded on every core (a build of a worktree of that commit), against
// that job too. They take turns over five rounds, each round starting with another, and the
// medians are reported with the load average before and after, as other work shares the machine.
// Goals: the job's time at most 1.6 times ffmpeg's on two cores, and at least 2.5 times as fast
// as the baseline's, in no more bytes.
void BM_PngJobAgainstFfmpeg(benchmark::State& state) {
  ExportBench* ready = readyBench(state);
  if (ready == nullptr) return;
  ExportBench& b = *ready;
  const fs::path raw = b.writeRawFrames();
  const char* baselineVariable = std::getenv("TESSALINE_BASELINE");
  const std::string baseline = baselineVariable != nullptr ? baselineVariable : "";
  const fs::path ffmpegOut = b.folder / "ffmpeg-png";
  const std::string ffmpegCommand = shellQuote(ffmpegPath()) + " -v error -y -f rawvideo -pix_fmt rgb24 -s " +
                                    std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r 24 -i " +
                                    shellQuote(raw.string()) + " -c:v png " +
                                    shellQuote((ffmpegOut / "frame_%08d.png").string());
  for (auto _ : state) {
    const double loadBefore = loadAverage();
    std::vector<double> jobSeconds;
    std::vector<double> ffmpegSeconds;
    std::vector<double> baselineSeconds;
    uintmax_t jobBytes = 0;
    uintmax_t ffmpegBytes = 0;
    uintmax_t baselineBytes = 0;
    bool failed = false;
    const std::vector<std::function<void()>> runs = {
        [&] {
          const benchjob::JobRun run = benchjob::runVideoJob(b.folder, b.source, b.fingerprint, 0, kWidth, kHeight,
                                                             TESSALINE_EXECUTABLE);
          failed = failed || run.seconds < 0.0;
          jobSeconds.push_back(run.seconds);
          jobBytes = run.bytes;
        },
        [&] {
          fs::create_directories(ffmpegOut);
          const Clock::time_point start = Clock::now();
          failed = failed || std::system(ffmpegCommand.c_str()) != 0;
          ffmpegSeconds.push_back(secondsSince(start));
          ffmpegBytes = folderBytes(ffmpegOut);
          fs::remove_all(ffmpegOut);
        },
        [&] {
          if (baseline.empty()) return;
          const benchjob::JobRun run =
              benchjob::runVideoJob(b.folder, b.source, b.fingerprint, 0, kWidth, kHeight, baseline);
          failed = failed || run.seconds < 0.0;
          baselineSeconds.push_back(run.seconds);
          baselineBytes = run.bytes;
        }};
    for (size_t round = 0; round < 5; ++round) {
      for (size_t k = 0; k < runs.size(); ++k) runs[(round + k) % runs.size()]();
    }
    if (failed) {
      state.SkipWithError("a run failed");
      break;
    }
    const double job = median(jobSeconds);
    const double ffmpeg = median(ffmpegSeconds);
    state.SetIterationTime(job);
    setRates(state, "job_fps", job);
    setRates(state, "ffmpeg_png_fps", ffmpeg);
    // Goal: at most 1.6.
    state.counters["job_time_over_ffmpeg"] = job / ffmpeg;
    state.counters["job_mb"] = static_cast<double>(jobBytes) / 1e6;
    state.counters["ffmpeg_mb"] = static_cast<double>(ffmpegBytes) / 1e6;
    if (!baseline.empty()) {
      const double before = median(baselineSeconds);
      setRates(state, "baseline_fps", before);
      // Goal: at least 2.5.
      state.counters["speedup_over_baseline"] = before / job;
      state.counters["baseline_mb"] = static_cast<double>(baselineBytes) / 1e6;
    }
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
    state.SetLabel(baseline.empty() ? "TESSALINE_BASELINE unset: no baseline" : "baseline " + baseline);
  }
  std::error_code ignored;
  fs::remove(raw, ignored);
}
BENCHMARK(BM_PngJobAgainstFfmpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
