#pragma once
// One export run as jobs of this program on a Slurm cluster, or split into pieces on this
// machine: a video split into N pieces becomes N piece jobs and a join job that runs once they
// all succeeded (export_pieces.h); anything else is one job. Parent and jobs talk only through the
// files beside the job files, as for a local batch task, so the job folder must be one that every
// node reads and writes. Polled by the caller; never blocks for long (the cluster's commands run
// on a thread of their own).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace media {

// Tasks a batch run keeps on the cluster at once, at most.
inline constexpr int kMaxClusterTasks = 64;

inline constexpr const char* kSlurmToolsMissing = "未找到 Slurm 命令（sbatch、squeue、scancel），无法提交到集群";

// The cluster's client programs, found on PATH.
struct SlurmTools {
  std::string sbatch;
  std::string squeue;
  std::string scancel;
  bool complete() const { return !sbatch.empty() && !squeue.empty() && !scancel.empty(); }
  static SlurmTools find();
};

// Words of a free-text option line as a shell splits them (blanks separate, quotes and backslashes
// keep them together), with nothing expanded and no shell run; false for an unbalanced quote.
bool splitArguments(const std::string& text, std::vector<std::string>& words);

struct FarmSettings {
  bool slurm = false;
  std::string partition;      // empty: the cluster's default
  std::string sbatchOptions;  // more sbatch arguments, free text
  int pieces = 1;             // a video's pieces, 1 to 256
  int parallel = 1;           // on this machine: jobs running at once
};

class FarmExport {
 public:
  // `job` is the export's job document, `jobFile` where it is written; the other job files are
  // named after it (stem + ".piece-K.json", ".join.json", ".sh"). `program` is this executable,
  // at the same path on every node.
  FarmExport(nlohmann::json job, FarmSettings settings, std::string program, std::string jobFile);
  ~FarmExport();
  FarmExport(const FarmExport&) = delete;
  FarmExport& operator=(const FarmExport&) = delete;

  // Writes the job files and starts the jobs (on a cluster the submission happens on the
  // watcher thread). False with the reason when nothing could be started.
  bool start(std::string& error);
  // Reads the jobs' states, starts the next local jobs and settles the outcome.
  void poll();
  // Asks every job to stop (cancel files; pending cluster jobs are removed) and starts no more.
  void cancel();
  bool ended() const { return ended_; }
  // What the whole export reports, as a job's state document: "progress", "stage", "finished",
  // then "success", "canceled", "output", "version".
  const nlohmann::json& state() const { return state_; }
  const std::string& jobFile() const { return jobFile_; }

 private:
  struct Job {
    std::string path;
    nlohmann::json state;
    pid_t pid = 0;          // on this machine, while it runs
    bool started = false;
    bool gone = false;      // no longer runs (reaped, or no longer queued on the cluster)
    int64_t framesDone = 0;
    int64_t framesTotal = 0;
  };

  bool split() const { return pieces_.size() > 1; }
  std::vector<Job*> allJobs();
  bool writeJobFiles(std::string& error);
  void readStates();
  void launchLocal(Job& job);
  void reapLocal();
  void launchLocalJobs();
  void takeClusterAnswers();
  void settle();
  void finishWith(nlohmann::json outcome);
  void stopJobs();
  void updateProgress();
  std::string stagingFolder() const;
  // The watcher thread: submits, then asks the cluster every second which jobs are still queued
  // or running, and removes the pending ones after a cancel.
  void watchCluster();
  bool submitToCluster(std::string& error);

  nlohmann::json job_;
  FarmSettings settings_;
  std::string program_;
  std::string jobFile_;
  std::string output_;  // the final folder of a split export
  std::vector<Job> pieces_;  // a single job when the export is not split
  Job join_;
  bool cancelled_ = false;
  bool stopping_ = false;  // no more jobs start; the running ones were asked to stop
  bool ended_ = false;
  nlohmann::json failure_;  // the outcome decided while jobs are still being stopped
  nlohmann::json state_;

  // Shared with the watcher thread.
  SlurmTools tools_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopWatcher_ = false;
  bool cancelRequested_ = false;
  std::string submitError_;
  std::vector<std::string> clusterIds_;  // pieces (an array job) or the single job, then the join
  std::set<std::string> queued_;         // of clusterIds_, those the cluster still lists as active
  bool clusterAnswered_ = false;
  std::thread watcher_;
};

}  // namespace media
