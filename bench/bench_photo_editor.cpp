// The photo editor's re-render after an edit: a 640 x 576 colour photo drawn into a fresh
// 1600 x 960 preview texture that replaces the previous one, on the EGL context.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bench_gl.h"
#include "bench_photo.h"
#include "photo_session.h"

namespace {

void BM_PhotoEditorRerender(benchmark::State& state) {
  benchsupport::FullPhoto& photo = benchsupport::fullPhoto();
  if (!photo.error.empty()) {
    state.SkipWithError(photo.error.c_str());
    return;
  }
  if (!benchsupport::glReady()) {
    state.SkipWithError("no GL context");
    return;
  }
  auto session = std::make_unique<media::PhotoSession>();
  media::BatchQueue queue;
  pcv0930::MediaItem item;
  item.photo = true;
  item.path = photo.path;
  session->open(item, "原始版本");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (session->loading && std::chrono::steady_clock::now() < deadline) {
    session->poll(queue);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!session->renderer) {
    state.SkipWithError(session->loading ? "the photo did not load" : session->message.c_str());
    return;
  }
  session->params.samplingRatio = static_cast<float>(state.range(0)) / 100.0f;
  for (auto _ : state) {
    session->paramsEdited();
    session->renderIfNeeded();
    glFinish();
  }
  if (session->previewTexture == 0) state.SkipWithError(session->message.c_str());
  state.counters["points"] = static_cast<double>(photo.capture.points.size());
}
// Sampling ratio in percent.
BENCHMARK(BM_PhotoEditorRerender)->Arg(100)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
