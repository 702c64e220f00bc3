// The batch queue's poll as the frame loop calls it during a run: 200 tasks, five children running.
// Each poll costs one non-blocking wait and one small state-file read per running child; the target
// is at most 1 ms of CPU per frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "batch_queue.h"
#include "bench_support.h"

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

}  // namespace

BENCHMARK_MAIN();
