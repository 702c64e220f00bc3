#pragma once
// What the export job benchmarks share: a recording's fingerprint as the folder listing gives it,
// and one video export job run by the job runner, in this process or a program's own, timed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "directory_listing.h"
#include "export_job.h"

namespace benchjob {

// Empty when the folder listing does not show `source`.
inline std::string listedFingerprint(const std::filesystem::path& folder, const std::string& source) {
  for (const pcv0930::MediaItem& item : pcv0930::listDirectory(folder.string(), [] { return false; }).items) {
    if (item.path == source) return item.fingerprint;
  }
  return {};
}

// What one job took and made.
struct JobRun {
  double seconds = -1.0;  // wall time, negative on failure
  uintmax_t bytes = 0;    // of every file in the output
};

// Exports the whole recording in `format` at width x height into folder / "out-" + format, which
// is removed afterwards: in this process, or by `executable` started with --media-export-job.
inline JobRun runVideoJob(const std::filesystem::path& folder, const std::string& source,
                          const std::string& fingerprint, int format, int width, int height,
                          const std::string& executable = {}) {
  namespace fs = std::filesystem;
  const fs::path out = folder / ("out-" + std::to_string(format));
  fs::create_directories(out);
  const fs::path job = folder / "job.json";
  std::ofstream(job) << nlohmann::json{{"source", source},
                                       {"photo", false},
                                       {"width", width},
                                       {"height", height},
                                       {"format", format},
                                       {"directory", out.string()},
                                       {"fingerprint", fingerprint},
                                       {"parameters", {{"tracks", nlohmann::json::object()}}}}
                            .dump();
  const auto start = std::chrono::steady_clock::now();
  std::string ignored;
  const int status = executable.empty()
                         ? media::runExportJob(job.string())
                         : platform::runWithOutput({executable, "--media-export-job", job.string()}, ignored);
  JobRun run;
  if (status == 0) run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code error;
  for (fs::recursive_directory_iterator entry(out, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->is_regular_file(error)) run.bytes += entry->file_size(error);
  }
  fs::remove_all(out, error);
  return run;
}

// The same in this process; wall seconds, negative on failure.
inline double timeVideoJob(const std::filesystem::path& folder, const std::string& source,
                           const std::string& fingerprint, int format, int width, int height) {
  return runVideoJob(folder, source, fingerprint, format, width, height).seconds;
}

}  // namespace benchjob
