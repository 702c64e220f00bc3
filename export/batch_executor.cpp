/*
 * Runs a list of export jobs and advances them each time poll is called. Each job runs either as a
 * local child process that reports through job files or as a FarmExport object. poll first
 * collects results from children (reap) and farm exports (follow), then starts waiting jobs unless
 * cancel was called, and finally clears active once nothing is waiting or running. launchWaiting
 * caps the number of concurrent jobs and never runs two jobs with the same documentKey at once. A
 * nonzero pid marks a local child, and pid returns to 0 once the child has been waited for.
 */
#include "batch_executor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "job_files.h"

namespace media {
namespace {

// Upper bound for local jobs; farm runs are capped by kMaxClusterTasks instead.
constexpr int kMaxConcurrency = 5;

// Microsecond time, process id and task id together keep names apart across runs and between the
// tasks of one run.
std::string jobFileName(uint64_t taskId) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(micros.count()) + "-" + std::to_string(getpid()) + "-" + std::to_string(taskId) + ".json";
}

}  // namespace

void BatchExecutor::poll() {
  if (!active) return;
  for (BatchProcess& process : processes) {
    if (process.pid != 0) reap(process);
    if (process.farm && !process.farm->ended()) follow(process);
  }
  if (!cancelling) launchWaiting();
  // Once no job is waiting or running, active is false and poll does nothing until it is set
  // again.
  active = std::any_of(processes.begin(), processes.end(), [](const BatchProcess& process) {
    return process.status == BatchProcess::Waiting || process.running();
  });
}

void BatchExecutor::follow(BatchProcess& process) {
  FarmExport& farmExport = *process.farm;
  farmExport.poll();
  process.state = farmExport.state();
  // Clamped before narrowing to float, as readState does.
  process.progress = static_cast<float>(std::clamp(stateNumber(process.state, "progress"), 0.0, 1.0));
  process.message = stateText(process.state, "stage");
  if (!farmExport.ended()) return;
  if (stateFlag(process.state, "success")) {
    process.status = BatchProcess::Finished;
  } else {
    process.status = stateFlag(process.state, "canceled") ? BatchProcess::Cancelled : BatchProcess::Failed;
  }
}

void BatchExecutor::reap(BatchProcess& process) {
  int waitStatus = 0;
  const pid_t result = waitpid(process.pid, &waitStatus, WNOHANG);
  // WNOHANG gives 0 while the child runs; an interrupted wait counts the same and is retried on
  // the next poll.
  const bool stillRunning = result == 0 || (result < 0 && errno == EINTR);
  // Read after the wait, so an ended child's final state is the one seen.
  readState(process);
  if (stillRunning) return;
  process.pid = 0;
  // Finished needs both a zero exit status and success in the state; any other end is Cancelled or
  // Failed, and the state's stage becomes the message only when the state says it finished.
  const bool exitedCleanly = result > 0 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
  if (exitedCleanly && stateFlag(process.state, "success")) {
    process.status = BatchProcess::Finished;
    process.progress = 1.0f;
    return;
  }
  process.status = stateFlag(process.state, "canceled") ? BatchProcess::Cancelled : BatchProcess::Failed;
  process.message = stateFlag(process.state, "finished") ? stateText(process.state, "stage") : "导出进程异常结束";
}

void BatchExecutor::launchWaiting() {
  // concurrency is clamped to at least 1, so a zero or negative setting still runs one job.
  // Waiting jobs start in list order.
  const size_t limit = static_cast<size_t>(std::clamp(concurrency, 1, farm ? kMaxClusterTasks : kMaxConcurrency));
  size_t running = runningCount();
  for (BatchProcess& process : processes) {
    if (running >= limit) break;
    if (process.status != BatchProcess::Waiting) continue;
    // A job whose documentKey matches a running job's stays Waiting, so two jobs for one document
    // never run together.
    const bool keyBusy = std::any_of(processes.begin(), processes.end(), [&](const BatchProcess& other) {
      return other.running() && other.documentKey == process.documentKey;
    });
    if (keyBusy) continue;
    launch(process);
    running = runningCount();
    // peak records the largest number of jobs seen running at once.
    peak = std::max(peak, static_cast<unsigned>(running));
  }
}

size_t BatchExecutor::runningCount() const {
  return static_cast<size_t>(std::count_if(processes.begin(), processes.end(),
                                           [](const BatchProcess& process) { return process.running(); }));
}

void BatchExecutor::cancel() {
  if (!active) return;
  // From now on poll launches no further jobs.
  cancelling = true;
  for (BatchProcess& process : processes) {
    if (process.pid != 0) {
      // A local child is asked to stop through a cancel file next to its job path; its final
      // status arrives later through reap.
      writeCancelFile(process.jobPath);
    } else if (process.running()) {
      process.farm->cancel();
    } else if (process.status == BatchProcess::Waiting) {
      // Jobs that have not started are cancelled at once.
      process.status = BatchProcess::Cancelled;
      process.message = "未开始，已取消";
    }
  }
}

bool BatchExecutor::removeJobFiles(const std::string& jobPath) const {
  // An empty path means no files were created. The files of a running job are kept, and false
  // tells the caller to try again later.
  if (jobPath.empty()) return true;
  const bool running = std::any_of(processes.begin(), processes.end(), [&](const BatchProcess& process) {
    return process.running() && process.jobPath == jobPath;
  });
  if (running) return false;
  media::removeJobFiles(jobPath);
  return true;
}

void BatchExecutor::launch(BatchProcess& process) {
  process.status = BatchProcess::Running;
  process.message = "启动导出…";
  try {
    std::filesystem::create_directories(jobFolder);
    std::string jobPath = (std::filesystem::path(jobFolder) / jobFileName(process.id)).string();
    if (farm) {
      FarmSettings settings = *farm;
      // Photo jobs go to the farm as a single piece.
      if (process.job.value("photo", false)) settings.pieces = 1;
      auto farmExport = std::make_shared<FarmExport>(process.job, settings, executablePath, jobPath);
      std::string error;
      // A start failure is thrown so the catch below marks the job Failed with the error text;
      // jobPath and farm are set only after a successful start.
      if (!farmExport->start(error)) throw std::runtime_error(error);
      process.jobPath = std::move(jobPath);
      process.farm = std::move(farmExport);
      return;
    }
    // The job document is written before the child is started.
    writeJobDocument(jobPath, process.job);
    process.jobPath = std::move(jobPath);
    process.pid = startJobProcess(executablePath, process.jobPath);
  } catch (const std::exception& failure) {
    process.status = BatchProcess::Failed;
    process.message = failure.what();
  }
}

void BatchExecutor::readState(BatchProcess& process) {
  nlohmann::json state = readJobState(process.jobPath);
  // A null result keeps the previous state, progress and message.
  if (state.is_null()) return;
  process.state = std::move(state);
  const auto progress = process.state.find("progress");
  // A missing progress resets to 0 and a missing stage clears the message; present values of the
  // wrong type leave the old ones in place.
  if (progress == process.state.end()) {
    process.progress = 0.0f;
  } else if (progress->is_number()) {
    // Clamped before narrowing: a double beyond the float range has no float value.
    process.progress = static_cast<float>(std::clamp(progress->get<double>(), 0.0, 1.0));
  }
  const auto stage = process.state.find("stage");
  if (stage == process.state.end()) {
    process.message.clear();
  } else if (stage->is_string()) {
    process.message = stage->get<std::string>();
  }
}

}  // namespace media
