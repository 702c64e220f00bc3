#pragma once
// The batch export queue: one task per capture, adjusted one by one or through the global
// settings, read in on a background worker and run through the batch executor, one child process
// per task. No GUI library here; batch_queue_draw.cpp lays out its windows.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_executor.h"
#include "clock_index.h"
#include "media_item.h"
#include "worker.h"

namespace media {

inline constexpr const char* kBatchWaiting = "等待导出";
inline constexpr const char* kBatchRowHint = "请检查时间、分辨率或备注；编码尺寸需为偶数";
inline constexpr const char* kBatchGlobalsHint = "请选择统一目录，并检查尺寸；视频编码尺寸需为偶数。";
inline constexpr const char* kBatchDirectoryUnusable = "统一目录不存在或不可写，请重新选择";
inline constexpr const char* kClusterFolderUnusable = "共享任务目录不存在或不可写，请重新选择";
inline constexpr const char* kClusterSettingsHint = "请选择共享任务目录，并检查 sbatch 选项的引号是否成对。";
inline constexpr int kBatchMinSize = 100;
inline constexpr int kBatchMaxSize = 16384;

struct BatchRow;

// The global settings, stored in "batch-settings.json".
struct BatchGlobals {
  int concurrency = 2;
  int version = 0;      // 0 "原始版本", 1 "最新版本"
  int output = 0;       // 0 each file's own folder, 1 the common directory
  int photoFormat = 0;  // 0 JPG, 1 SVG, 2 PLY
  int videoFormat = 1;  // 0 PNG sequence, 1 MP4 (H.265), 2 MOV (ProRes 422 HQ), 3 PLY sequence
  int range = 0;        // 0 as the version's last export, 1 the whole recording
  int rgb = 0;          // 0 as the version's last export, 1 on
  int photoWidth = 12000;
  int photoHeight = 7200;
  int videoWidth = 4800;
  int videoHeight = 2880;
  int bitrate = 100;
  std::string directory;
  // Where tasks run: 0 this machine, 1 a Slurm cluster, with what a cluster user sets.
  int cluster = 0;
  std::string clusterPartition;
  std::string clusterOptions;  // more sbatch arguments
  int clusterPieces = 1;       // a video's pieces
  int clusterTasks = 4;        // tasks submitted at once
  std::string clusterFolder;   // job files, shared by every node

  // The settings of a document; anything missing, of another type or out of range gives the
  // defaults as a whole.
  static BatchGlobals read(const nlohmann::json& document);
  nlohmann::json json() const;
  bool valid() const;
  bool clusterValid() const;
  // How a run on the cluster submits its tasks.
  FarmSettings farm() const;
  // Version, range, RGB, directory, format, size and bit rate of an unfinished, not running task.
  void apply(BatchRow& row) const;
  void versionOptions(BatchRow& row) const;
};

// One export task.
struct BatchRow {
  enum State : unsigned { Reading = 0, Waiting = 1, Running = 2, Finished = 3, Failed = 4, Cancelled = 5 };

  uint64_t id = 0;
  pcv0930::MediaItem item;
  // "原始版本" first, then the saved versions, newest first.
  std::vector<std::string> versions;
  // Version name -> that version's parameters.
  nlohmann::json versionDocuments = nlohmann::json::object();
  nlohmann::json chosenVersion = nlohmann::json::object();
  pcv0930::ClockIndex clock;
  pcv0930::TimeEdit startEdit;
  pcv0930::TimeEdit endEdit;
  std::string versionName;
  std::string directory;
  std::string message;
  std::string output;
  std::string reportedVersion;
  // The job file of the task's last run; its files stay until the task leaves the list, so that a
  // failed run's log can still be read.
  std::string jobPath;
  std::array<char, 4001> note{};
  unsigned state = Reading;
  int start = 0;
  int end = 0;
  int width = 4800;
  int height = 2880;
  unsigned format = 1;
  int bitrate = 100;
  bool rgb = false;
  bool flipX = false;
  bool flipY = false;
  bool rgbFlipX = false;
  bool rgbFlipY = false;
  float progress = 0.0f;

  // Takes a version with the range, flips, RGB and note of its last export.
  void choose(const std::string& name);
  bool valid() const;
  // The export job document of this task.
  nlohmann::json job() const;

  int frameCount() const { return static_cast<int>(clock.frameCount()); }
  std::string noteText() const { return note.data(); }
  // Keeps whole characters: a note longer than the buffer is cut before the character that does not fit.
  void setNote(const std::string& text);
  // The whole recording, both time fields showing it.
  void useWholeRange();
  // RGB pictures in the range; RGB can be exported only when there are some and the format is a video file.
  uint64_t rgbInRange() const;
  bool rgbOffered() const;
  // What the version combo shows for a name.
  std::string versionLabel(const std::string& name) const;
};

// Result of one load job.
struct BatchEvent {
  uint64_t generation = 0;
  std::string error;
  uint64_t id = 0;
  BatchRow row;
};

// The other side of a size coupled at 0.6 (height = width × 0.6), rounded and clamped.
int coupledSize(double size, int low, int high);

class BatchQueue {
 public:
  // Reads the settings file (defaults when it cannot be read) and starts the load worker.
  BatchQueue();

  // Where the global settings are kept: the settings folder's "batch-settings.json".
  static std::string settingsPath();

  // Makes the task list mirror the selection; ignored while running (the panel still shows).
  void select(const std::vector<pcv0930::MediaItem>& items);
  // Appends a task and reads its versions and time information in the background; a capture whose
  // path a job document cannot hold fails there.
  void add(const pcv0930::MediaItem& item);
  // A photo task ready at once (failed at once when a job document cannot name its photo or
  // folder); returns its id.
  uint64_t addPhoto(const pcv0930::MediaItem& item, const std::string& parameters, const std::string& versionName,
                    const std::string& directory, const std::string& note, int width, int height, unsigned format);
  // Key 0 starts every waiting task; another key only that task. Nothing starts while a task to
  // start is invalid or its job document cannot hold its paths (the queue message then says so).
  void start(uint64_t key);
  // Once per frame: merges loaded tasks and follows the run.
  void poll();
  // Empties the list; ignored while running.
  void clear();
  // At the end of the program: removes the job files of every task that is not running.
  void removeJobFiles();
  // Copies the editing copy into the settings, applies them to the tasks and writes the settings
  // file; not while running, nor with invalid settings, nor with a common folder that is not UTF-8
  // (globalsMessage then says so).
  bool applyGlobals();

  // The global settings dialog: opening takes a fresh editing copy; confirming checks the common
  // folder first and answers whether the dialog may close.
  void openGlobals();
  bool confirmGlobals();

  const std::vector<BatchRow>& rows() const { return rows_; }
  // The task shown in the settings pane (the selected index clamped to the list); null when empty.
  BatchRow* currentRow();
  void selectRow(size_t index) { selected = index; }
  // Back to waiting for a failed or cancelled task (back to reading when its versions were never
  // read), dropping the files of its last run; not while running.
  void retry(BatchRow& row);
  // Removes a task and lists its path for the browser; not while running.
  void remove(uint64_t id);
  // "清除已完成项": removes the finished tasks and lists their paths.
  void removeFinished();
  // "取消剩余任务" / "取消导出".
  void cancelRun();

  size_t countInState(unsigned state) const;
  bool anyLoading() const { return countInState(BatchRow::Reading) > 0; }
  bool canStart() const { return !running && !anyLoading() && countInState(BatchRow::Waiting) > 0; }
  // Mean over the run's processes of their progress, ended ones counting as done.
  float runProgress() const;
  size_t runningProcesses() const;
  // The single task run from the photo editor, or null.
  const BatchRow* singleTask() const;

  bool visible = false;
  bool running = false;
  bool cancelling = false;
  // For the browser: a task finished (reload), the list was cleared (forget the marks).
  bool jobFinished = false;
  bool listCleared = false;
  size_t selected = 0;
  std::string message;
  uint64_t singleKey = 0;
  std::vector<std::string> removedPaths;
  BatchExecutor executor;
  BatchGlobals globals;
  BatchGlobals editing;
  bool globalsRequest = false;
  std::string globalsMessage;
  // Whether sbatch, squeue and scancel were on PATH when the dialog opened.
  bool slurmToolsFound = false;
  // The program the tasks run in; empty: this executable.
  std::string program;

 private:
  BatchRow* rowWithId(uint64_t id);
  BatchRow newRow(const pcv0930::MediaItem& item);
  // Reads the task's versions and time information on the worker (state 0 until then).
  void load(BatchRow& row);
  void followRun();
  // Removes the files of the task's last run unless its child still runs.
  void removeTaskFiles(BatchRow& row);

  std::vector<BatchRow> rows_;
  uint64_t nextId_ = 1;
  pcv0930::Worker<BatchEvent> worker_;  // last: its thread stops before the rows go
};

}  // namespace media
