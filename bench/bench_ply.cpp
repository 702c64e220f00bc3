// PLY output: one 640 x 576 frame's points written as a PLY file beside the same number of bytes
// written with a plain buffered write, and a 240-frame sequence exported by the job runner as PLY
// files beside the same range as a PNG sequence.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_job.h"
#include "bench_support.h"
#include "offscreen_gl.h"
#include "pcv_reader.h"
#include "ply_export.h"
#include "tracks.h"
#include "video_program.h"
#include "video_renderer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDepthWidth = 640;
constexpr uint32_t kDepthHeight = 576;
constexpr size_t kSequenceFrames = 240;
// The PNG sequence's picture size (the PLY files have none).
constexpr int kPngWidth = 1920;
constexpr int kPngHeight = 1080;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A walk of the sample library at 640 x 576, every frame a room full of points.
std::string writeWalk(const fs::path& folder, size_t frameCount) {
  samples::RecordingPlan plan = samples::libraryPlan().front();
  plan.kind = pcvwrite::FrameKind::Frm1;
  plan.frameCount = frameCount;
  plan.width = kDepthWidth;
  plan.height = kDepthHeight;
  std::vector<pcvwrite::Frame> frames;
  for (size_t i = 0; i < frameCount; ++i) frames.push_back(samples::renderFrame(plan, i));
  if (!pcvwrite::writeRecording((folder / "walk").string(), frames, 0, pcvwrite::IndexStyle::None)) return {};
  return (folder / "walk.pcv").string();
}

struct OneFrame {
  benchsupport::TemporaryFolder temporary;
  FrameData frame;
  RenderParams params;
  std::string error;

  OneFrame() {
    const std::string source = temporary.path().empty() ? std::string() : writeWalk(temporary.path(), 1);
    PcvReader reader;
    if (source.empty() || !reader.open(source) || !reader.readFrame(0, frame, false)) {
      error = "cannot write or read the frame";
      return;
    }
    params = paramsForFrameIndex(0, frame, reader.baseMetaJson(), ProjectTracks{});
  }
};

void BM_PlyFrameVersusPlainWrite(benchmark::State& state) {
  static OneFrame fixture;
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  const ply_export::Comments comments{"walk.pcv", 0, "00:00:00:00"};
  const std::string ply = (fixture.temporary.path() / "frame.ply").string();
  const std::string plain = (fixture.temporary.path() / "plain.bin").string();
  double convertSeconds = 0.0;
  double plySeconds = 0.0;
  double plainSeconds = 0.0;
  size_t bytes = 0;
  size_t points = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const ply_export::Vertices vertices = videoFrameVertices(fixture.frame, fixture.params);
    convertSeconds += secondsSince(start);
    points = vertices.count();
    bytes = ply_export::header(comments, points).size() + vertices.byteSize();
    const std::vector<char> buffer(bytes, 7);

    start = Clock::now();
    std::string error;
    const bool written = ply_export::place(ply, comments, vertices, error);
    const double plyTime = secondsSince(start);
    start = Clock::now();
    {
      std::ofstream out(plain, std::ios::binary | std::ios::trunc);
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
    const double plainTime = secondsSince(start);
    if (!written) {
      state.SkipWithError(error.c_str());
      return;
    }
    fs::remove(ply);
    fs::remove(plain);
    plySeconds += plyTime;
    plainSeconds += plainTime;
    state.SetIterationTime(plyTime);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["points"] = static_cast<double>(points);
  state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["plain_ms"] = 1000.0 * plainSeconds / iterations;
  // Goal: at most 1.3. The file of points already built (header, temporary name, placing).
  state.counters["ply_over_plain"] = plySeconds / plainSeconds;
  // The frame's points taken from buildGpuPoints and coloured by the curve, before writing.
  state.counters["points_ms"] = 1000.0 * convertSeconds / iterations;
  state.counters["with_points_over_plain"] = (convertSeconds + plySeconds) / plainSeconds;
}
BENCHMARK(BM_PlyFrameVersusPlainWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// The 240-frame walk exported by the job runner, once as PLY files and once as PNG pictures.
struct Sequence {
  benchsupport::TemporaryFolder temporary;
  std::string source;
  std::string fingerprint;
  std::unique_ptr<platform::OffscreenGlContext> gl;
  std::string error;

  Sequence() {
    source = temporary.path().empty() ? std::string() : writeWalk(temporary.path(), kSequenceFrames);
    if (source.empty()) {
      error = "cannot write the recording";
      return;
    }
    fingerprint = benchjob::listedFingerprint(temporary.path(), source);
    gl = platform::OffscreenGlContext::create(error);
    std::string status;
    if (gl && !initVideoPointProgram(status)) error = status;
  }

  double run(int format, int width, int height) {
    return benchjob::timeVideoJob(temporary.path(), source, fingerprint, format, width, height);
  }
};

void BM_SequenceJobPlyBesidePng(benchmark::State& state) {
  static Sequence fixture;
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  for (auto _ : state) {
    const double ply = fixture.run(3, kPngWidth, kPngHeight);
    const double png = fixture.run(0, kPngWidth, kPngHeight);
    if (ply < 0.0 || png < 0.0) {
      state.SkipWithError("a job failed");
      return;
    }
    state.SetIterationTime(ply);
    state.counters["ply_fps"] = static_cast<double>(kSequenceFrames) / ply;
    state.counters["png_fps"] = static_cast<double>(kSequenceFrames) / png;
  }
}
BENCHMARK(BM_SequenceJobPlyBesidePng)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
