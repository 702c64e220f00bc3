#pragma once
// What the export job benchmarks share: a recording's fingerprint as the folder listing gives it,
// and one video export job run by the job runner in this process, timed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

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

// Exports the whole recording in `format` at width x height into folder / "out-" + format, which
// is removed afterwards. Wall seconds, negative on failure.
inline double timeVideoJob(const std::filesystem::path& folder, const std::string& source,
                           const std::string& fingerprint, int format, int width, int height) {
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
  const int status = media::runExportJob(job.string());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ignored;
  fs::remove_all(out, ignored);
  return status == 0 ? seconds : -1.0;
}

}  // namespace benchjob
