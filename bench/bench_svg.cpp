// pcp::exportSvg of a full 640 x 576 photo: projection, sorting and writing every point.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_photo.h"
#include "svg_export.h"

namespace fs = std::filesystem;

namespace {

using benchsupport::FullPhoto;
using benchsupport::fullPhoto;

// Each iteration exports the shared capture as a 1280 x 1152 SVG over the same full.svg; the
// argument is the sampling ratio in percent, so 100 gives 1.0 and 50 gives 0.5.
void BM_ExportSvgFullPhoto(benchmark::State& state) {
  FullPhoto& photo = fullPhoto();
  if (!photo.error.empty()) {
    state.SkipWithError(photo.error.c_str());
    return;
  }
  const float ratio = static_cast<float>(state.range(0)) / 100.0f;
  // Fixed curve nodes, the same on every run, so timings compare between ratios.
  const std::vector<pcp::SliderPoint> nodes = {{0.0f, 0.2f, 1}, {0.5f, 1.0f, 2}, {1.0f, 0.4f, 3}};
  const std::string path = (photo.folder / "full.svg").string();
  std::string error;
  for (auto _ : state) {
    if (!pcp::exportSvg(photo.capture, nodes, 5.0f, 1.5f, 1280, 1152, path, error, {}, ratio)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  // Items are all the capture's points, counted in full even at ratio 0.5.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(photo.capture.points.size()));
  // The size of the file the last iteration wrote.
  state.counters["svg_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportSvgFullPhoto)->Arg(100)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
