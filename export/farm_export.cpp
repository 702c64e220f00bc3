/*
 * Runs an export as child processes of this program, locally or on a Slurm cluster, and folds
 * their state files into one state. start writes the job files (one, or one per piece plus a join
 * file naming a shared output) and, for the cluster, a script and a watcher thread that submits an
 * array job and a dependent join, then polls squeue. poll, called repeatedly by the owner, reaps
 * local children or takes the watcher's answers, reads every job's state, launches local pieces up
 * to the parallel limit and then the join, settles success or failure and updates the combined
 * progress. The watcher shares clusterIds_, queued_, submitError_, clusterAnswered_,
 * cancelRequested_ and stopWatcher_ under mutex_.
 */
#include "farm_export.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "child_process.h"
#include "export_pieces.h"
#include "job_files.h"
#include "project_file.h"

namespace media {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kWaitingOnCluster = "已提交到集群，等待运行";
constexpr const char* kStarting = "启动导出…";
constexpr const char* kEndedAbnormally = "导出进程异常结束";
constexpr const char* kSubmitFailed = "无法提交到集群：";

// The job each cluster job runs: $1 the program, $2 the job file, or with $3 = "piece" the piece
// job files' common beginning, completed by the array task's number.
constexpr const char* kClusterScript =
    "#!/bin/sh\n"
    "job=$2\n"
    "[ \"$3\" = piece ] && job=$2$SLURM_ARRAY_TASK_ID.json\n"
    "exec \"$1\" --media-export-job \"$job\" >\"$job.log\" 2>&1\n";

// States in which the cluster no longer runs a job, as squeue names them.
bool endedOnCluster(const std::string& state) {
  // States not listed, such as PENDING or RUNNING, leave a job counted as queued.
  static const std::set<std::string> ended = {"BOOT_FAIL", "CANCELLED", "COMPLETED",     "DEADLINE", "FAILED",
                                              "NODE_FAIL", "PREEMPTED", "OUT_OF_MEMORY", "TIMEOUT"};
  return ended.count(state) > 0;
}

// The job id sbatch --parsable printed ("id" or "id;cluster"); empty when there is none.
std::string submittedId(const std::string& output) {
  std::string id;
  for (const char c : output) {
    if (c < '0' || c > '9') break;
    id += c;
  }
  return id;
}

// Together with the process id this makes the split export's output name differ between runs.
int64_t microsecondsSince1970() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

SlurmTools SlurmTools::find() {
  return {platform::findOnPath("sbatch"), platform::findOnPath("squeue"), platform::findOnPath("scancel")};
}

// Splits like a shell without expansion: single quotes keep everything, double quotes unescape
// only \" and \\, an unquoted backslash keeps the next character, and spaces, tabs and newlines
// separate words. `--mem=4G --comment="a b"` gives "--mem=4G" and "--comment=a b"; `''` gives an
// empty word. An unclosed quote returns false.
bool splitArguments(const std::string& text, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        word += text[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      inWord = true;
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < text.size()) {
        word += text[++i];
      } else {
        word += c;
      }
    }
  }
  if (quote != 0) return false;
  if (inWord) words.push_back(word);
  return true;
}

FarmExport::FarmExport(json job, FarmSettings settings, std::string program, std::string jobFile)
    : job_(std::move(job)), settings_(std::move(settings)), program_(std::move(program)), jobFile_(std::move(jobFile)) {}

// Like the executor, this neither waits for nor signals the jobs: the program refuses to close
// while they run.
FarmExport::~FarmExport() {
  {
    // Set under the mutex so the watcher's wait predicates see it.
    std::lock_guard<std::mutex> lock(mutex_);
    stopWatcher_ = true;
  }
  wake_.notify_all();
  // Waits for any sbatch, scancel or squeue call the watcher has under way to return.
  if (watcher_.joinable()) watcher_.join();
}

// Pieces first, then the join when split; the pointers stay valid until pieces_ is reassigned.
std::vector<FarmExport::Job*> FarmExport::allJobs() {
  std::vector<Job*> jobs;
  for (Job& piece : pieces_) jobs.push_back(&piece);
  if (split()) jobs.push_back(&join_);
  return jobs;
}

// The tools and the option quoting are checked before any file is written. A photo is always one
// job; the piece count is clamped, 0 giving 1 and 1000 giving 256.
bool FarmExport::start(std::string& error) {
  if (settings_.slurm) {
    tools_ = SlurmTools::find();
    if (!tools_.complete()) {
      error = kSlurmToolsMissing;
      return false;
    }
    std::vector<std::string> options;
    if (!splitArguments(settings_.sbatchOptions, options)) {
      error = "sbatch 选项的引号不成对";
      return false;
    }
  }
  const bool photo = job_.value("photo", false);
  const int count = photo ? 1 : std::clamp(settings_.pieces, 1, kMaxExportPieces);
  pieces_.assign(static_cast<size_t>(count), Job{});
  if (!writeJobFiles(error)) return false;
  state_ = {{"progress", 0.0}, {"stage", settings_.slurm ? kWaitingOnCluster : kStarting}, {"finished", false}};
  if (settings_.slurm) {
    // Cluster jobs count as started at once, since their state files may appear at any time; local
    // ones start in launchLocalJobs.
    for (Job* job : allJobs()) job->started = true;
    watcher_ = std::thread([this] { watchCluster(); });
  }
  return true;
}

bool FarmExport::writeJobFiles(std::string& error) {
  try {
    writeJobDocument(jobFile_, job_);
    const fs::path file(jobFile_);
    // For "/tmp/job.json" the stem is "/tmp/job", so piece files are "/tmp/job.piece-3.json",
    // which the script rebuilds from "$2" = stem + ".piece-" and the array task number.
    const std::string stem = (file.parent_path() / file.stem()).string();
    if (!split()) {
      pieces_[0].path = jobFile_;
    } else {
      const fs::path directory = job_.value("directory", "");
      // Placed inside the job's directory, as ExportPart::read requires of the piece and join
      // outputs.
      output_ = (directory / (buildProjectPrefixFromPcv(job_.value("source", "")) + "_" +
                              std::to_string(microsecondsSince1970()) + "_" +
                              std::to_string(static_cast<long long>(getpid()))))
                    .string();
      const int count = static_cast<int>(pieces_.size());
      for (int index = 0; index < count; ++index) {
        json piece = job_;
        piece["piece"] = ExportPart::pieceMember(index, count, output_);
        pieces_[static_cast<size_t>(index)].path = stem + ".piece-" + std::to_string(index) + ".json";
        writeJobDocument(pieces_[static_cast<size_t>(index)].path, piece);
      }
      json join = job_;
      join["join"] = ExportPart::joinMember(count, output_);
      join_.path = stem + ".join.json";
      writeJobDocument(join_.path, join);
    }
    if (settings_.slurm) {
      std::ofstream script(stem + ".sh", std::ios::binary | std::ios::trunc);
      script << kClusterScript;
      if (!script) throw std::runtime_error("无法写入导出任务");
    }
    return true;
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
}

void FarmExport::poll() {
  if (ended_) return;
  if (settings_.slurm) {
    // Jobs are marked ended before their states are read, so a job that has just ended is judged
    // by its last state rather than as abnormal.
    takeClusterAnswers();
  } else {
    reapLocal();
  }
  readStates();
  // Nothing new is launched once stopping.
  if (!settings_.slurm && !stopping_) launchLocalJobs();
  settle();
  if (!ended_) updateProgress();
}

void FarmExport::cancel() {
  if (ended_ || cancelled_) return;
  cancelled_ = true;
  // An earlier failure is kept, so a real error is not replaced by "已取消".
  if (failure_.is_null()) failure_ = {{"stage", "已取消"}, {"canceled", true}};
  stopJobs();
}

void FarmExport::readStates() {
  for (Job* job : allJobs()) {
    if (!job->started) continue;
    json state = readJobState(job->path);
    // A state not yet written or unreadable leaves the previous one.
    if (state.is_null()) continue;
    long long done = 0;
    long long total = 0;
    // Frame counts come from the stage text "导出 done / total 帧"; a success without one sets done
    // to total.
    if (std::sscanf(stateText(state, "stage").c_str(), "导出 %lld / %lld 帧", &done, &total) == 2) {
      job->framesDone = done;
      job->framesTotal = total;
    } else if (stateFlag(state, "success")) {
      job->framesDone = job->framesTotal;
    }
    job->state = std::move(state);
  }
}

void FarmExport::launchLocal(Job& job) {
  job.started = true;
  try {
    job.pid = startJobProcess(program_, job.path);
  } catch (const std::exception& failure) {
    job.gone = true;
    job.state = {{"progress", 0}, {"stage", failure.what()}, {"finished", true}, {"success", false}};
  }
}

void FarmExport::reapLocal() {
  for (Job* job : allJobs()) {
    if (job->pid == 0) continue;
    int status = 0;
    // 0 means still running and EINTR is retried next poll; any other result, an exit or an error,
    // marks the job ended.
    const pid_t result = waitpid(job->pid, &status, WNOHANG);
    if (result == 0 || (result < 0 && errno == EINTR)) continue;
    job->pid = 0;
    job->gone = true;
  }
}

void FarmExport::launchLocalJobs() {
  // With parallel 2 and five pieces, two run at a time; the join starts only once every piece has
  // ended and said it succeeded.
  const int parallel = std::max(settings_.parallel, 1);
  int running = 0;
  for (const Job& piece : pieces_) running += piece.started && !piece.gone;
  for (Job& piece : pieces_) {
    if (running >= parallel) break;
    if (piece.started) continue;
    launchLocal(piece);
    ++running;
  }
  const bool piecesDone = std::all_of(pieces_.begin(), pieces_.end(), [](const Job& piece) {
    return piece.gone && stateFlag(piece.state, "success");
  });
  if (split() && piecesDone && !join_.started) launchLocal(join_);
}

void FarmExport::takeClusterAnswers() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool submitFailed = !submitError_.empty();
  if (submitFailed && failure_.is_null()) failure_ = {{"stage", kSubmitFailed + submitError_}, {"canceled", false}};
  if (clusterAnswered_) {
    // A job never queued (its submission failed) has ended too.
    const auto ended = [&](size_t position, const std::string& suffix) {
      // A missing id (not yet submitted, or its submission failed) counts as ended only after a
      // submission failure.
      if (position >= clusterIds_.size()) return submitFailed;
      const std::string& id = clusterIds_[position];
      // Pending array tasks may also be listed under the array's own id.
      return queued_.count(id + suffix) == 0 && (suffix.empty() || queued_.count(id) == 0);
    };
    for (size_t index = 0; index < pieces_.size(); ++index) {
      if (ended(0, split() ? "_" + std::to_string(index) : "")) pieces_[index].gone = true;
    }
    if (split() && ended(1, "")) join_.gone = true;
  }
  lock.unlock();
  // Called after unlocking because stopJobs takes mutex_ itself.
  if (submitFailed) stopJobs();
}

void FarmExport::settle() {
  // The join (or the one job) decides once it has ended with a final state, even after a cancel
  // that came too late to stop it.
  Job& decisive = split() ? join_ : pieces_[0];
  // The decisive job's final state wins over any failure recorded for the others.
  if (decisive.started && decisive.gone && stateFlag(decisive.state, "finished")) return finishWith(decisive.state);
  std::vector<Job*> jobs = allJobs();
  for (Job* job : jobs) {
    if (!failure_.is_null()) break;
    if (!job->started) continue;
    const bool finished = stateFlag(job->state, "finished");
    // The first job, in allJobs order, that finished unsuccessfully or ended without a final state
    // supplies the failure.
    if (finished && !stateFlag(job->state, "success")) {
      failure_ = {{"stage", stateText(job->state, "stage")}, {"canceled", stateFlag(job->state, "canceled")}};
    } else if (job->gone && !finished) {
      failure_ = {{"stage", kEndedAbnormally}, {"canceled", false}};
    }
  }
  if (failure_.is_null()) return;
  stopJobs();
  const bool allEnded = std::all_of(jobs.begin(), jobs.end(), [](const Job* job) { return !job->started || job->gone; });
  // The staging folder is removed only when no job runs any more, so no child is still writing
  // into it.
  if (!allEnded) return;
  // Nothing runs any more: what the pieces left goes.
  if (split()) {
    std::error_code ignored;
    fs::remove_all(stagingFolder(), ignored);
  }
  json outcome = failure_;
  outcome["finished"] = true;
  finishWith(std::move(outcome));
}

void FarmExport::finishWith(json outcome) {
  // Normalises the outcome: progress 1 on success, 0 otherwise, with a version only on success; it
  // also stops the watcher.
  state_ = {{"progress", stateFlag(outcome, "success") ? 1.0 : 0.0},
            {"stage", stateText(outcome, "stage")},
            {"finished", true},
            {"success", stateFlag(outcome, "success")},
            {"canceled", stateFlag(outcome, "canceled")},
            {"output", stateText(outcome, "output")}};
  if (stateFlag(outcome, "success")) state_["version"] = stateText(outcome, "version");
  ended_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  stopWatcher_ = true;
  wake_.notify_all();
}

void FarmExport::stopJobs() {
  // Runs once: cancel files stop running jobs, and the watcher removes pending cluster jobs with
  // scancel.
  if (stopping_) return;
  stopping_ = true;
  for (Job* job : allJobs()) {
    if (job->started && !job->gone) writeCancelFile(job->path);
  }
  if (settings_.slurm) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelRequested_ = true;
    wake_.notify_all();
  }
}

void FarmExport::updateProgress() {
  if (!split()) {
    const Job& job = pieces_[0];
    // A single job's state is shown as it stands.
    if (job.state.is_object()) state_ = job.state;
    return;
  }
  double progress = 0.0;
  int64_t done = 0;
  int64_t total = 0;
  std::string waitingStage;
  for (const Job& piece : pieces_) {
    const double part = stateFlag(piece.state, "success") ? 1.0 : stateNumber(piece.state, "progress");
    // Pieces weigh 95% and the join 5%: four pieces at 1, 1, 0.5 and 0.5 give 0.75, shown as
    // 0.7125 before the join reports.
    progress += std::clamp(part, 0.0, 1.0) / static_cast<double>(pieces_.size());
    done += piece.framesDone;
    total += piece.framesTotal;
    if (piece.framesTotal == 0 && !stateFlag(piece.state, "success") && waitingStage.empty()) {
      // A piece with no frame total yet shows its own stage, or the current overall stage when it
      // has written none.
      waitingStage = piece.state.is_object() ? stateText(piece.state, "stage") : stateText(state_, "stage");
    }
  }
  const double joined = stateNumber(join_.state, "progress");
  std::string stage;
  if (join_.state.is_object()) {
    stage = stateText(join_.state, "stage");
  } else if (!waitingStage.empty()) {
    stage = waitingStage;
  } else {
    stage = "导出 " + std::to_string(done) + " / " + std::to_string(total) + " 帧";
  }
  state_ = {{"progress", 0.95 * progress + 0.05 * std::clamp(joined, 0.0, 1.0)}, {"stage", stage}, {"finished", false}};
}

// The folder settle removes after a failed split export.
std::string FarmExport::stagingFolder() const { return output_ + ".partial"; }

bool FarmExport::submitToCluster(std::string& error) {
  const fs::path file(jobFile_);
  const std::string stem = (file.parent_path() / file.stem()).string();
  // Output goes to /dev/null because the script writes each job's log beside its job file.
  std::vector<std::string> common = {tools_.sbatch, "--parsable", "--job-name=tessaline-export", "--output=/dev/null"};
  if (!settings_.partition.empty()) common.push_back("--partition=" + settings_.partition);
  std::vector<std::string> options;
  // The split's result is not checked here; start already refused unbalanced quotes.
  splitArguments(settings_.sbatchOptions, options);
  common.insert(common.end(), options.begin(), options.end());
  const auto submit = [&](std::vector<std::string> arguments) {
    std::string output;
    const int status = platform::runWithOutput(arguments, output);
    const std::string id = status == 0 ? submittedId(output) : std::string();
    if (id.empty()) error = trimmed(output).empty() ? "sbatch" : trimmed(output);
    return id;
  };
  std::vector<std::string> first = common;
  // Four pieces give "--array=0-3", one task per piece file.
  if (split()) first.push_back("--array=0-" + std::to_string(pieces_.size() - 1));
  first.insert(first.end(), {stem + ".sh", program_, split() ? stem + ".piece-" : jobFile_});
  if (split()) first.push_back("piece");
  const std::string firstId = submit(first);
  if (firstId.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clusterIds_.push_back(firstId);
  }
  if (!split()) return true;
  std::vector<std::string> join = common;
  // afterok holds the join until every array task succeeds, and --kill-on-invalid-dep removes it
  // when one fails.
  join.insert(join.end(), {"--dependency=afterok:" + firstId, "--kill-on-invalid-dep=yes", stem + ".sh", program_,
                           join_.path});
  const std::string joinId = submit(join);
  if (joinId.empty()) {
    // Pieces nobody would join are of no use.
    std::string ignored;
    // The array is cancelled when its join could not be submitted.
    platform::runWithOutput({tools_.scancel, firstId}, ignored);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  clusterIds_.push_back(joinId);
  return true;
}

void FarmExport::watchCluster() {
  std::string error;
  // Submission runs on the watcher thread; submitToCluster takes the mutex itself when recording
  // ids.
  if (!submitToCluster(error)) {
    std::lock_guard<std::mutex> lock(mutex_);
    submitError_ = error;
  }
  bool cancelHandled = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopWatcher_) {
    const std::vector<std::string> ids = clusterIds_;
    // Nothing was queued: marked answered so poll can settle, then the thread only waits to be
    // stopped.
    if (ids.empty() && !submitError_.empty()) {
      // Nothing was queued: nothing to watch.
      queued_.clear();
      clusterAnswered_ = true;
      wake_.wait(lock, [this] { return stopWatcher_; });
      break;
    }
    const bool cancelNow = cancelRequested_ && !cancelHandled;
    // The cluster tools run with the mutex released so poll is never blocked by them.
    lock.unlock();
    std::string joined;
    for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
    if (cancelNow) {
      // Running jobs stop at their cancel files and say so; those still waiting are removed.
      std::vector<std::string> arguments = {tools_.scancel, "--state=PENDING"};
      arguments.insert(arguments.end(), ids.begin(), ids.end());
      std::string ignored;
      platform::runWithOutput(arguments, ignored);
      // scancel runs once per cancel request; running jobs stop at their cancel files.
      cancelHandled = true;
    }
    std::string output;
    const int status = platform::runWithOutput(
        {tools_.squeue, "--noheader", "--array", "--states=all", "--format=%i %T", "--jobs=" + joined}, output);
    lock.lock();
    // "Invalid job id" after a failure means squeue no longer knows the jobs, which counts as all
    // ended; other failures keep the last answer.
    if (status == 0 || output.find("Invalid job id") != std::string::npos) {
      queued_.clear();
      std::istringstream lines(status == 0 ? output : std::string());
      std::string id;
      std::string state;
      while (lines >> id >> state) {
        if (!endedOnCluster(state)) queued_.insert(id);
      }
      clusterAnswered_ = true;
    }
    // Polls every second, waking early for a stop or a new cancel.
    wake_.wait_for(lock, std::chrono::seconds(1),
                   [this, &cancelHandled] { return stopWatcher_ || (cancelRequested_ && !cancelHandled); });
  }
}

}  // namespace media
