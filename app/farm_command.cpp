/*
 * Runs the farm export command. It reads a job document, takes out its pieces, parallel and
 * cluster settings, writes a uniquely named job file into a writable folder and starts a
 * FarmExport. It then polls the export every 200 ms until it ends, turning SIGINT or SIGTERM into
 * a cancel and printing progress at most once a second. On success it removes the job files and
 * prints the version and output folder; otherwise it prints the stage and the log folder and
 * returns 1.
 */
#include "farm_command.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "export_job_context.h"
#include "export_pieces.h"
#include "farm_export.h"
#include "job_files.h"
#include "photo_document.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The signal handler sets this flag and the poll loop reads it, so it is atomic.
std::atomic<bool> interrupted{false};

void interrupt(int) { interrupted = true; }

int64_t microsecondsSince1970() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The run's settings from the document; throws the job's field errors.
media::FarmSettings farmSettings(const json& document, std::string& jobFolder) {
  media::FarmSettings settings;
  // pieces defaults to 1 and must lie in 1..kMaxExportPieces. parallel defaults to pieces, must be
  // at least 1 and is capped at kMaxExportPieces + 1.
  const int64_t pieces = media::jobInteger(document, "pieces", 1);
  if (pieces < 1 || pieces > media::kMaxExportPieces) throw std::runtime_error("导出任务字段无效：pieces");
  settings.pieces = static_cast<int>(pieces);
  const int64_t parallel = media::jobInteger(document, "parallel", pieces);
  if (parallel < 1) throw std::runtime_error("导出任务字段无效：parallel");
  settings.parallel = static_cast<int>(std::min<int64_t>(parallel, media::kMaxExportPieces + 1));
  const auto cluster = document.find("cluster");
  if (cluster != document.end() && !cluster->is_null()) {
    if (!cluster->is_object()) throw std::runtime_error("导出任务字段无效：cluster");
    settings.slurm = true;
    settings.partition = media::jobString(*cluster, "partition", "");
    settings.sbatchOptions = media::jobString(*cluster, "sbatch_options", "");
    // A cluster's job_folder overrides the folder next to the job file; without that member, the
    // caller's value stays.
    jobFolder = media::jobString(*cluster, "job_folder", jobFolder);
  }
  return settings;
}

}  // namespace

int farmExportCommand(const std::string& jobPath, const std::string& program, std::ostream& out, std::ostream& err) {
  std::unique_ptr<media::FarmExport> farm;
  std::string jobFolder = fs::absolute(jobPath).parent_path().string();
  try {
    json document = json::parse(media::readText(jobPath));
    if (!document.is_object()) throw std::runtime_error("导出任务结构无效");
    const media::FarmSettings settings = farmSettings(document, jobFolder);
    // These members are consumed here and removed from the document that FarmExport receives.
    for (const char* key : {"pieces", "parallel", "cluster"}) document.erase(key);
    std::error_code error;
    // The folder must exist and be writable and searchable by this process, because the job file
    // is created inside it.
    if (!fs::is_directory(jobFolder, error) || access(jobFolder.c_str(), W_OK | X_OK) != 0) {
      throw std::runtime_error("任务目录不存在或不可写：" + jobFolder);
    }
    // The stem, the microseconds and the process id make the name unique per run; job.json becomes
    // job.<microseconds>-<pid>.json.
    const std::string jobFile = (fs::path(jobFolder) / (fs::path(jobPath).stem().string() + "." +
                                                         std::to_string(microsecondsSince1970()) + "-" +
                                                         std::to_string(static_cast<long long>(getpid())) + ".json"))
                                    .string();
    farm = std::make_unique<media::FarmExport>(std::move(document), settings, program, jobFile);
    std::string failure;
    // A start failure goes through the same catch, so every setup error prints one line and
    // returns 1.
    if (!farm->start(failure)) throw std::runtime_error(failure);
  } catch (const std::exception& failure) {
    err << "--farm-export-job: " << failure.what() << "\n";
    return 1;
  }

  // The flag is reset before the handlers are installed, so an earlier signal does not cancel this
  // run.
  interrupted = false;
  std::signal(SIGINT, interrupt);
  std::signal(SIGTERM, interrupt);
  std::string shown;
  auto shownAt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (!farm->ended()) {
    // exchange clears the flag, so each signal asks for one cancel.
    if (interrupted.exchange(false)) farm->cancel();
    farm->poll();
    const json& state = farm->state();
    // The progress is scaled by 100 and rounded; for example, 0.374 prints as "37% " followed by
    // the stage.
    const long percent = std::lround(100.0 * media::stateNumber(state, "progress"));
    const std::string line = std::to_string(percent) + "% " + media::stateText(state, "stage");
    // At most a line a second, so that a log of a long take stays readable.
    const auto now = std::chrono::steady_clock::now();
    // shownAt starts one second in the past, so the first line prints at once. A line equal to the
    // last one shown is not repeated.
    if (!farm->ended() && line != shown && now - shownAt >= std::chrono::seconds(1)) {
      out << line << "\n" << std::flush;
      shown = line;
      shownAt = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Default signal handling is restored before the result is printed.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  const json& state = farm->state();
  if (!media::stateFlag(state, "success")) {
    // The jobs' logs stay beside their job files for the reason to be read.
    err << "--farm-export-job: " << media::stateText(state, "stage") << "\n";
    err << "logs: " << fs::path(farm->jobFile()).parent_path().string() << "\n";
    return 1;
  }
  // The job files are removed only after success.
  media::removeJobFiles(farm->jobFile());
  out << "version: " << media::stateText(state, "version") << "\n";
  out << media::stateText(state, "output") << "\n";
  return 0;
}

}  // namespace tessaline
