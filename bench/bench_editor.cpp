// The video editor's frame refresh on 640 x 576 recordings (the refresh as the frame loop runs it,
// and each of its parts on its own, CPU time of the whole process so that the GL driver's threads
// count), and the viewer's render at 1440 x 864 with the full cloud.
//
// FRM2 frames carry LZ4 depth but never a picture; pictures come only with FRM3, whose depth is raw.
// So the refresh runs on both: FRM2 for the LZ4 decode, FRM3 for the JPEG decode and the RGB upload.
#include <benchmark/benchmark.h>
#include <stb_image.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_gl.h"
#include "bench_support.h"
#include "offscreen_gl.h"
#include "pcv_reader.h"
#include "pcv_writer.h"
#include "sample_library.h"
#include "tracks.h"
#include "video_editor.h"
#include "video_program.h"
#include "video_renderer.h"
#include "viewer.h"

namespace fs = std::filesystem;
using namespace tessaline;

namespace {

constexpr size_t kFrames = 12;
constexpr const char* kKinds[] = {"FRM2", "FRM3"};
constexpr double kRefreshTargetMs = 5.0;

// The sample library's walk through its scene at 640 x 576, one recording per frame kind; the FRM3
// one has the library's 640 x 360 JPEG picture on every frame.
struct BenchFiles {
  benchsupport::TemporaryFolder temporary;
  std::map<std::string, std::string> paths;  // frame kind -> recording

  bool create(std::string& error) {
    if (temporary.path().empty()) {
      error = "cannot create a temporary folder";
      return false;
    }
    samples::RecordingPlan plan = samples::libraryPlan().front();
    plan.kind = pcvwrite::FrameKind::Frm3;
    plan.width = 640;
    plan.height = 576;
    std::vector<pcvwrite::Frame> frames;
    for (size_t i = 0; i < kFrames; ++i) frames.push_back(samples::renderFrame(plan, i * 8));
    for (const char* kind : kKinds) {
      std::vector<pcvwrite::Frame> written = frames;
      if (std::string(kind) == "FRM2") {
        for (pcvwrite::Frame& frame : written) {
          frame.kind = pcvwrite::FrameKind::Frm2;
          frame.rgbJpeg.clear();
        }
      }
      const std::string base = (temporary.path() / kind).string();
      if (!pcvwrite::writeRecording(base, written, 0, pcvwrite::IndexStyle::Embedded)) {
        error = "cannot write " + base;
        return false;
      }
      paths[kind] = pcvwrite::segmentPath(base, 0);
    }
    return true;
  }
};

using benchsupport::glReady;

// An editor on one recording, with keys on a few tracks as an edited take has them and the
// sampling held at 1 so that every measured pixel becomes a point.
struct BenchEditor {
  VideoEditorState editor;
  ViewerState viewer;
  GLuint pointBuffer = 0;
  std::string status;

  bool open(const std::string& path) {
    editor.reader = std::make_unique<PcvReader>();
    if (!editor.reader->open(path)) return false;
    findTrack(editor.tracks, "sampling_ratio")->addKey(0, 1.0f);
    for (const char* track : {"point_size", "max_dist", "fov"}) {
      ParameterTrack* keyed = findTrack(editor.tracks, track);
      const float value = shownValue(editor, track);
      keyed->addKey(0, value);
      keyed->addKey(static_cast<int>(kFrames) - 1, value * 0.9f);
    }
    glGenBuffers(1, &pointBuffer);
    return true;
  }
  ~BenchEditor() {
    if (pointBuffer != 0) glDeleteBuffers(1, &pointBuffer);
    viewer.releaseGpu();
  }
  BenchEditor() = default;
  BenchEditor(const BenchEditor&) = delete;
  BenchEditor& operator=(const BenchEditor&) = delete;

  // What refreshViewer does for a refresh, without the viewer's render.
  void refresh(int frame) {
    editor.currentFrame = frame;
    editor.refreshRequested = true;
    const FrameRefresh done = refreshFrame(editor, status);
    if (done.uploadPoints) uploadViewerPoints(pointBuffer, editor.points);
    if (done.uploadRgb) viewer.rgb.upload(editor.rgbImage);
  }
};

void benchRefresh(benchmark::State& state, const std::string& path) {
  BenchEditor bench;
  if (!glReady() || !bench.open(path)) {
    state.SkipWithError("no GL context or recording");
    return;
  }
  int frame = 0;
  for (auto _ : state) {
    bench.refresh(frame);
    frame = (frame + 1) % static_cast<int>(kFrames);
  }
  glFinish();
  state.counters["points"] = static_cast<double>(bench.editor.points.size());
  state.counters["picture"] = bench.editor.rgbWindowVisible ? 1 : 0;
}

// What the refreshes of every frame left behind, so that each part can run alone on the input it
// has inside a refresh; the parts write their results into the editor as scratch.
struct Stage {
  BenchEditor bench;
  std::vector<FrameData> frames;
  std::vector<RenderParams> params;
  std::vector<std::vector<GpuPoint>> points;
  std::vector<ImageRGB> pictures;

  bool open(const std::string& path) {
    if (!glReady() || !bench.open(path)) return false;
    for (int i = 0; i < static_cast<int>(kFrames); ++i) {
      bench.refresh(i);
      frames.push_back(bench.editor.frame);
      params.push_back(bench.editor.currentParams);
      points.push_back(bench.editor.points);
      pictures.push_back(bench.editor.rgbImage);
    }
    return true;
  }
};

struct Part {
  const char* name;
  bool pictureOnly;  // FRM2 frames have no picture to decode or upload
  std::function<void(Stage&, size_t)> run;
};

const std::vector<Part>& refreshParts() {
  static const std::vector<Part> parts = {
      {"readFrame", false, [](Stage& s, size_t i) { s.bench.editor.reader->readFrame(i, s.bench.editor.frame, true); }},
      // The decoder the refresh uses, without the flips (off by default).
      {"decodeJpeg", true,
       [](Stage& s, size_t i) {
         const std::vector<uint8_t>& jpeg = s.frames[i].rgbJpeg;
         int width = 0, height = 0, channels = 0;
         stbi_uc* pixels = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &width, &height, &channels, 3);
         benchmark::DoNotOptimize(pixels);
         stbi_image_free(pixels);
       }},
      {"paramsForFrameIndex", false,
       [](Stage& s, size_t i) {
         s.bench.editor.currentParams = paramsForFrameIndex(static_cast<int>(i), s.frames[i],
                                                            s.bench.editor.reader->baseMetaJson(), s.bench.editor.tracks);
       }},
      {"buildGpuPoints", false,
       [](Stage& s, size_t i) {
         s.bench.editor.points = buildGpuPoints(s.frames[i], s.params[i].max_dist, s.params[i].sampling_ratio);
       }},
      {"uploadPoints", false, [](Stage& s, size_t i) { uploadViewerPoints(s.bench.pointBuffer, s.points[i]); }},
      {"uploadRgb", true, [](Stage& s, size_t i) { s.bench.viewer.rgb.upload(s.pictures[i]); }},
  };
  return parts;
}

void benchPart(benchmark::State& state, const std::string& path, const Part& part) {
  Stage stage;
  if (!stage.open(path)) {
    state.SkipWithError("no GL context or recording");
    return;
  }
  size_t frame = 0;
  for (auto _ : state) {
    part.run(stage, frame);
    frame = (frame + 1) % kFrames;
  }
  glFinish();
}

// The viewer's render of the full cloud into its 1440 x 864 target (a 5:3 export), finished.
void benchViewerRender(benchmark::State& state, const std::string& path) {
  BenchEditor bench;
  if (!glReady() || !bench.open(path)) {
    state.SkipWithError("no GL context or recording");
    return;
  }
  bench.refresh(0);
  bench.viewer.target = ViewerTarget::create(viewerTargetSize(exportAspect(1600, 960)), bench.status);
  if (!bench.viewer.target) {
    state.SkipWithError(bench.status.c_str());
    return;
  }
  const VideoEditorState& editor = bench.editor;
  for (auto _ : state) {
    bench.viewer.target->render(bench.pointBuffer, editor.points.size(), editor.currentParams, false, false);
    glFinish();
  }
  state.counters["points"] = static_cast<double>(editor.points.size());
  state.counters["width"] = bench.viewer.target->size().width;
  state.counters["height"] = bench.viewer.target->size().height;
}

// The usual table, then each refresh's CPU time against the target and its parts' shares of it.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  // With --benchmark_repetitions the summary takes the medians.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || !(median || run.run_type == Run::RT_Iteration)) continue;
      const double ms = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      (median ? medianMs_ : cpuMs_)[run.run_name.function_name] = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printSummary() const {
    for (const char* kind : kKinds) {
      const double* refresh = cpuMs(std::string("refresh/") + kind);
      if (!refresh) continue;
      std::printf("refresh %s: %.2f ms CPU (target <= %.0f)\n", kind, *refresh, kRefreshTargetMs);
      double sum = 0;
      for (const Part& part : refreshParts()) {
        const double* ms = cpuMs(std::string("part/") + kind + "/" + part.name);
        if (!ms) continue;
        sum += *ms;
        std::printf("  %-20s %6.3f ms  %5.1f %%\n", part.name, *ms, 100.0 * *ms / *refresh);
      }
      std::printf("  %-20s %6.3f ms  %5.1f %%\n", "sum of the parts", sum, 100.0 * sum / *refresh);
    }
  }

 private:
  const double* cpuMs(const std::string& name) const {
    for (const auto* table : {&medianMs_, &cpuMs_}) {
      const auto found = table->find(name);
      if (found != table->end()) return &found->second;
    }
    return nullptr;
  }

  std::map<std::string, double> cpuMs_;
  std::map<std::string, double> medianMs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchFiles files;
  std::string error;
  if (!files.create(error)) {
    std::fprintf(stderr, "bench_editor: %s\n", error.c_str());
    return 1;
  }
  for (const char* kind : kKinds) {
    const std::string& path = files.paths[kind];
    benchmark::RegisterBenchmark((std::string("refresh/") + kind).c_str(), benchRefresh, path)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
    for (const Part& part : refreshParts())
      if (!part.pictureOnly || std::string(kind) == "FRM3")
        benchmark::RegisterBenchmark((std::string("part/") + kind + "/" + part.name).c_str(), benchPart, path, part)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime();
  }
  benchmark::RegisterBenchmark("viewerRender/1440x864", benchViewerRender, files.paths["FRM3"])
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printSummary();
  benchmark::Shutdown();
  return 0;
}
