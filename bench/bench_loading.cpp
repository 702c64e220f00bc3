// Loading a long recording for the editor, stage by stage (open with its indexes, the clock index
// with one metadata read and one JSON parse per frame, the first frame) and as the whole job.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "clock_index.h"
#include "video_loading.h"
#include "pcv_reader.h"
#include "pcv_writer.h"
#include "sample_library.h"

namespace fs = std::filesystem;

namespace {

// benchOpen and benchBuild skip with an error unless the reader reports exactly this count, and
// the index check expects half of these frames to carry a picture.
constexpr size_t kFrames = 20000;
// Gives writeRecording kFrames / kSegments = 5000 frames per segment.
constexpr size_t kSegments = 4;

// A 640 x 576 recording in four segments whose frames carry the sample library's metadata, with a
// colour picture on every other frame. Only the first frame, the one the editor decodes, has a full
// depth image; elsewhere depth and pictures are token-sized, as the index stages read neither.
struct BenchRecording {
  benchsupport::TemporaryFolder temporary;
  // Binds to the folder made by temporary, which is declared first; it is empty when the folder
  // could not be made.
  const fs::path& folder = temporary.path();
  std::string path;

  // Builds every frame in memory from one metadata template and writes them as a segmented
  // recording with sidecar indexes. On success it stores segment 0's path in path; on failure it
  // fills error, returns false and leaves path empty.
  bool create(std::string& error) {
    if (folder.empty()) {
      error = "cannot create a temporary folder";
      return false;
    }
    // Frame 0 of the first library plan supplies the metadata template, and only capture_index,
    // timecode and timestamp_us change per frame, so every other key stays the same on all frames.
    samples::RecordingPlan plan = samples::libraryPlan().front();
    plan.kind = pcvwrite::FrameKind::Frm3;
    plan.width = 640;
    plan.height = 576;
    nlohmann::ordered_json meta = nlohmann::ordered_json::parse(samples::renderFrame(plan, 0).metaJson);
    const uint64_t firstCapture = meta["capture_index"].get<uint64_t>();
    std::vector<pcvwrite::Frame> frames(kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
      meta["capture_index"] = firstCapture + i;
      // The frame number is offset by 9 * 86400 before clockText formats it.
      meta["timecode"] = pcv0930::clockText(static_cast<int64_t>(i) + 9 * 86400);
      // Integer microseconds at 24 frames per second, truncated: frame 1 gives 41666 and frame 24
      // gives 1000000.
      meta["timestamp_us"] = i * 1000000 / 24;
      pcvwrite::Frame& frame = frames[i];
      // Even frames are Frm3 and get a token picture, odd frames are Frm1, so 10000 of the 20000
      // frames have one; benchBuild checks this count after timing.
      frame.kind = i % 2 == 0 ? pcvwrite::FrameKind::Frm3 : pcvwrite::FrameKind::Frm1;
      frame.metaJson = meta.dump();
      frame.depth = {1000, 1001, 1002, 1003};
      // Only frame 0 gets a full 640 * 576 = 368640 samples, the size benchFirstFrame checks for.
      if (i == 0) frame.depth.assign(static_cast<size_t>(640) * 576, 1500);
      if (i % 2 == 0) frame.rgbJpeg = {0xff, 0xd8, 0xff, 0xd9};
    }
    const std::string base = (folder / "clock").string();
    if (!pcvwrite::writeRecording(base, frames, kFrames / kSegments, pcvwrite::IndexStyle::Sidecar)) {
      error = "cannot write " + base;
      return false;
    }
    // Every benchmark is given segment 0's path.
    path = pcvwrite::segmentPath(base, 0);
    return true;
  }

};

// Each iteration opens a new reader, so every timed pass reads the indexes again; a frame count
// other than kFrames stops the run with the reader's error.
void benchOpen(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    PcvReader reader;
    if (!reader.open(path) || reader.frameCount() != kFrames) {
      state.SkipWithError(("open failed: " + reader.error()).c_str());
      return;
    }
  }
}

// The reader is opened once, outside the timed loop, so only readFrame of frame 0 is timed; the
// depth size check confirms the full image came back.
void benchFirstFrame(benchmark::State& state, const std::string& path) {
  PcvReader reader;
  if (!reader.open(path)) {
    state.SkipWithError(("open failed: " + reader.error()).c_str());
    return;
  }
  FrameData frame;
  for (auto _ : state) {
    if (!reader.readFrame(0, frame, true) || frame.depth.size() != static_cast<size_t>(640) * 576) {
      state.SkipWithError("first frame failed");
      return;
    }
  }
}

void benchWholeJob(benchmark::State& state, const std::string& path) {
  pcv0930::LoadRequest request;
  request.mediaPath = path;
  request.item.path = path;
  for (auto _ : state) {
    // Each iteration gets a new progress object rather than the one the previous load used.
    request.progress = std::make_shared<pcv0930::LoadProgress>();
    // The callback passed here returns false on every call.
    const pcv0930::LoadEvent loaded = pcv0930::loadRecording(request, [] { return false; });
    if (!loaded.error.empty() || !loaded.reader) {
      state.SkipWithError(("load failed: " + loaded.error).c_str());
      return;
    }
  }
}

// Opening happens once, before timing, so each iteration measures only clock.build over all 20000
// frames.
void benchBuild(benchmark::State& state, const std::string& path) {
  PcvReader reader;
  if (!reader.open(path) || reader.frameCount() != kFrames) {
    state.SkipWithError(("open failed: " + reader.error()).c_str());
    return;
  }
  pcv0930::ClockIndex clock;
  for (auto _ : state) {
    if (!clock.build(reader, [](size_t, size_t) { return true; })) {
      state.SkipWithError("build failed");
      return;
    }
    // Reads the built prefix array so the build counts as used.
    benchmark::DoNotOptimize(clock.rgbPrefix.back());
  }
  // Checked after timing: across all frames rgbCount must be 10000, the even frames, and the last
  // frame must pass isTC.
  if (clock.rgbCount(0, kFrames - 1) != kFrames / 2 || !clock.isTC(kFrames - 1)) {
    state.SkipWithError("unexpected index");
    return;
  }
  // kIsRate divides the frame total by the elapsed time, giving frames indexed per second.
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kFrames * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Writes the recording once, before any benchmark is registered, so no measurement includes the
// write, and all four benchmarks read the same file.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 on any argument the benchmark library does not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchRecording recording;
  std::string error;
  if (!recording.create(error)) {
    std::fprintf(stderr, "bench_loading: %s\n", error.c_str());
    return 1;
  }
  for (const auto& [name, function] : {std::pair{"Loading/1_open_20000_frames_4_segments", benchOpen},
                                      std::pair{"Loading/2_clock_index_20000_frames", benchBuild},
                                      std::pair{"Loading/3_first_frame_640x576", benchFirstFrame},
                                      std::pair{"Loading/whole_job", benchWholeJob}}) {
    // Wall-clock time in milliseconds, so time spent waiting on file reads is counted as well.
    benchmark::RegisterBenchmark(name, function, recording.path)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
