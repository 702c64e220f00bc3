// The batch queue's poll as the frame loop calls it during a run: 200 tasks, five children running.
// Each poll costs one non-blocking wait and one small state-file read per running child; the target
// is at most 1 ms of CPU per frame. And how soon a cancelled task of the real program is reported
// cancelled at the default export size, where its encoder runs far behind.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "batch_executor.h"
#include "batch_queue.h"
#include "bench_support.h"
#include "directory_listing.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTasks = 200;
constexpr size_t kRunning = 5;

// A child that reports progress and waits for its cancel file, as an export job does.
std::string writeStandInChild(const fs::path& folder) {
  const fs::path script = folder / "child";
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '%s' '{\"progress\":0.4,\"stage\":\"导出 12 / 30 帧\",\"finished\":false}' > \"$2.state\"\n"
                           "while [ ! -e \"$2.cancel\" ]; do sleep 0.05; done\n"
                           "exit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

bool pollUntil(media::BatchQueue& queue, bool (*done)(const media::BatchQueue&)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    queue.poll();
    if (done(queue)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void BM_PollDuringARun(benchmark::State& state) {
  benchsupport::TemporaryFolder temp;
  setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
  media::BatchQueue queue;
  queue.program = writeStandInChild(temp.path());
  queue.globals.concurrency = static_cast<int>(kRunning);
  for (int i = 0; i < kTasks; ++i) {
    pcv0930::MediaItem item;
    item.photo = true;
    item.path = (temp.path() / ("photo_" + std::to_string(i) + ".pcp")).string();
    item.name = item.path;
    queue.addPhoto(item, "{}", "原始版本", temp.path().string(), "", 1200, 720, 0);
  }
  queue.start(0);
  const bool started = pollUntil(queue, [](const media::BatchQueue& q) {
    size_t reporting = 0;
    for (const media::BatchRow& row : q.rows()) reporting += row.progress > 0.0f;
    return q.runningProcesses() == kRunning && reporting == kRunning;
  });
  if (!started) state.SkipWithError("the children did not start");

  for (auto _ : state) {
    queue.poll();
    benchmark::DoNotOptimize(queue.rows().data());
  }
  state.counters["running"] = static_cast<double>(queue.runningProcesses());

  queue.cancelRun();
  pollUntil(queue, [](const media::BatchQueue& q) { return !q.running; });
}
BENCHMARK(BM_PollDuringARun)->Unit(benchmark::kMicrosecond);

// One video task of this build's program, 4800 x 2880 to MP4, cancelled through the executor
// while frames flow and again while its encoder finishes the file: the time from the cancel to
// the task's status being "cancelled", polled as the frame loop does. Goal: within 2 s.
void BM_TaskCancelAtTheDefaultSize(benchmark::State& state) {
  benchsupport::TemporaryFolder temp;
  const std::string source = benchsupport::writeLibraryWalk(temp.path(), "take", 48);
  std::string fingerprint;
  for (const pcv0930::MediaItem& item : pcv0930::listDirectory(temp.path().string(), {}).items) {
    if (item.path == source) fingerprint = item.fingerprint;
  }
  if (source.empty() || fingerprint.empty()) {
    state.SkipWithError("cannot write the recording");
    return;
  }
  const auto frameLoop = [](media::BatchExecutor& executor, auto reached) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!reached() && std::chrono::steady_clock::now() < deadline) {
      executor.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return reached();
  };
  for (auto _ : state) {
    double cancelled[2] = {0.0, 0.0};
    for (const int phase : {0, 1}) {
      media::BatchExecutor executor;
      executor.executablePath = TESSALINE_EXECUTABLE;
      executor.jobFolder = (temp.path() / "jobs").string();
      media::BatchProcess& process = executor.processes.emplace_back();
      process.id = 1;
      process.documentKey = "take";
      process.job = {{"source", source},
                     {"photo", false},
                     {"width", 4800},
                     {"height", 2880},
                     {"format", 1},
                     {"directory", temp.path().string()},
                     {"fingerprint", fingerprint},
                     {"end", phase == 0 ? 47 : 3},
                     {"parameters", {{"tracks", nlohmann::json::object()}}}};
      executor.active = true;
      const auto stage = [&process] { return process.message; };
      const bool ready = frameLoop(executor, [&] {
        return phase == 0 ? stage().rfind("导出 3 /", 0) == 0 || stage().rfind("导出 4 /", 0) == 0
                          : stage() == "完成编码" || stage() == "导出 4 / 4 帧";
      });
      if (!ready) {
        state.SkipWithError(("the task never got there: " + stage()).c_str());
        return;
      }
      if (phase == 1) std::this_thread::sleep_for(std::chrono::seconds(1));  // into the encoder's finish
      const auto start = std::chrono::steady_clock::now();
      executor.cancel();
      frameLoop(executor, [&] { return process.status != media::BatchProcess::Running; });
      cancelled[phase] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (process.status != media::BatchProcess::Cancelled) state.SkipWithError(("not cancelled: " + stage()).c_str());
    }
    state.SetIterationTime(cancelled[0] + cancelled[1]);
    state.counters["cancel_while_frames_flow_ms"] = cancelled[0] * 1000.0;
    state.counters["cancel_while_finishing_ms"] = cancelled[1] * 1000.0;
  }
}
BENCHMARK(BM_TaskCancelAtTheDefaultSize)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
