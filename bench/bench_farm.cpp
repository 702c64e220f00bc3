// The render farm on a local single-node Slurm cluster: a 96-frame 1920 x 1080 MP4 export split
// into 4 pieces against the same export as one job of the real program (goal: at most 1.15 times
// as long, the difference being scheduling and joining), and the join's share of the whole (goal:
// under 3 %). Beside them, what one frame costs at the default size of 4800 x 2880, from which the
// wall time of a long take on many nodes follows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_job.h"
#include "bench_support.h"
#include "child_process.h"
#include "farm_export.h"
#include "job_files.h"
#include "slurm_cluster.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr int kFrames = 96;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

struct FarmBench {
  benchsupport::TemporaryFolder temporary;
  std::string source;
  std::string fingerprint;
  std::string error;

  FarmBench() {
    source = benchsupport::writeLibraryWalk(temporary.path(), "take", kFrames);
    fingerprint = benchjob::listedFingerprint(temporary.path(), source);
    if (fingerprint.empty()) error = "cannot write the recording";
  }

  json job(int width, int height, int end, const fs::path& output) const {
    fs::create_directories(output);
    return {{"source", source},   {"photo", false},         {"width", width},
            {"height", height},   {"format", 1},            {"directory", output.string()},
            {"end", end},         {"fingerprint", fingerprint}, {"parameters", {{"tracks", json::object()}}}};
  }

  // One job of the real program; seconds, negative on failure.
  double runSingle(const json& document, const std::string& name) const {
    const fs::path jobFile = temporary.path() / name;
    media::writeJobDocument(jobFile.string(), document);
    std::string output;
    const Steady::time_point start = Steady::now();
    const int status = platform::runWithOutput({TESSALINE_EXECUTABLE, "--media-export-job", jobFile.string()}, output);
    return status == 0 ? secondsSince(start) : -1.0;
  }
};

void BM_SplitOnTheClusterAgainstOneJob(benchmark::State& state) {
  FarmBench bench;
  testsupport::SlurmCluster cluster;
  if (!bench.error.empty() || !cluster.running()) {
    state.SkipWithError((bench.error + cluster.problem()).c_str());
    return;
  }
  const fs::path jobs = bench.temporary.path() / "jobs";
  fs::create_directories(jobs);
  for (auto _ : state) {
    const double single = bench.runSingle(bench.job(1920, 1080, kFrames - 1, bench.temporary.path() / "single"), "single.json");

    media::FarmSettings settings;
    settings.slurm = true;
    settings.pieces = 4;
    const fs::path jobFile = jobs / "split.json";
    media::FarmExport farm(bench.job(1920, 1080, kFrames - 1, bench.temporary.path() / "split"), settings,
                           TESSALINE_EXECUTABLE, jobFile.string());
    const Steady::time_point start = Steady::now();
    std::string error;
    if (!farm.start(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    // The join starts when its first state appears.
    const std::string joinState = (jobs / "split.join.json.state").string();
    Steady::time_point joinStarted{};
    while (!farm.ended()) {
      farm.poll();
      if (joinStarted == Steady::time_point{} && fs::exists(joinState)) joinStarted = Steady::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double split = secondsSince(start);
    const double join = joinStarted == Steady::time_point{} ? 0.0 : secondsSince(joinStarted);
    if (single < 0.0 || !media::stateFlag(farm.state(), "success")) {
      state.SkipWithError(("a run failed: " + media::stateText(farm.state(), "stage")).c_str());
      return;
    }
    state.SetIterationTime(split);
    state.counters["single_job_s"] = single;
    state.counters["split_4_s"] = split;
    // Goal: at most 1.15.
    state.counters["split_over_single"] = split / single;
    state.counters["join_s"] = join;
    // Goal: under 3 %.
    state.counters["join_share"] = join / split;
  }
}
BENCHMARK(BM_SplitOnTheClusterAgainstOneJob)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// One job of 16 frames at 4800 x 2880 against one of 8: the difference is what 8 frames cost, the
// rest is what starting a job costs.
void BM_FrameCostAtTheDefaultSize(benchmark::State& state) {
  FarmBench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  for (auto _ : state) {
    const double eight = bench.runSingle(bench.job(4800, 2880, 7, bench.temporary.path() / "eight"), "eight.json");
    const double sixteen =
        bench.runSingle(bench.job(4800, 2880, 15, bench.temporary.path() / "sixteen"), "sixteen.json");
    if (eight < 0.0 || sixteen < 0.0) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(sixteen);
    state.counters["frame_s"] = (sixteen - eight) / 8.0;
    state.counters["job_start_s"] = eight - 8.0 * (sixteen - eight) / 8.0;
  }
}
BENCHMARK(BM_FrameCostAtTheDefaultSize)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
