/*
 * Keeps the batch export list and its shared settings, and drives runs through the executor.
 * select and add create rows, and load reads each row's versions on worker_. poll drains the
 * finished reads, replaces each row with its loaded copy and applies globals. start checks the
 * waiting rows, turns each into a job document with a document key and hands them to executor.
 * While running is set, poll calls followRun, which copies process status back into the rows until
 * executor.active clears. The settings persist as JSON at settingsPath, and select, clear, retry,
 * remove and removeFinished change nothing while a run is active.
 */
#include "batch_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "editor_export.h"
#include "export_job.h"
#include "export_pieces.h"
#include "pcv_reader.h"
#include "photo_document.h"
#include "platform_paths.h"
#include "project_file.h"
#include "utf8_text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace media {
namespace {

// Upper bound on local concurrency, shared by the settings reader, BatchGlobals::valid and the
// clamp in start.
constexpr int kMaxConcurrency = 5;
// Row message while load's background read is pending.
constexpr const char* kReading = "读取版本与时间信息…";
// Set by start when any waiting row it would run fails BatchRow::valid; nothing is started then.
constexpr const char* kInvalidTasks = "请检查任务的时间、分辨率、目录与备注";

// An integer of the settings document within [low, high]; false when missing, of another type or out of range.
bool readSetting(const json& document, const char* key, int low, int high, int& value) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_number_integer()) return false;
  // Read as 64-bit before the range check so that a value beyond int is rejected rather than
  // wrapped; on false, value keeps its previous content.
  const int64_t number = found->get<int64_t>();
  if (number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

// A setting added after the file's first version: a file from before keeps its default.
bool readNewerSetting(const json& document, const char* key, int low, int high, int& value) {
  // A missing key passes with the default, but a present key that is mistyped or out of range
  // fails and makes BatchGlobals::read discard the whole file.
  return document.find(key) == document.end() || readSetting(document, key, low, high, value);
}

// Same rule for text: absent keeps the default, and a non-string fails.
bool readNewerText(const json& document, const char* key, std::string& value) {
  const auto found = document.find(key);
  if (found == document.end()) return true;
  if (!found->is_string()) return false;
  value = found->get<std::string>();
  return true;
}

// Used to require even width and height for the formats encodedFormat accepts.
bool even(int value) { return value % 2 == 0; }

// Only a JSON true counts, so 1 or "true" reads as false.
bool flag(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Returns an empty note if the version, its editor object or the note text is missing or of
// another type.
std::string noteOf(const json& version, const char* editorKey) {
  if (!version.is_object()) return {};
  const auto editor = version.find(editorKey);
  if (editor == version.end() || !editor->is_object()) return {};
  const auto note = editor->find("note");
  return note != editor->end() && note->is_string() ? note->get<std::string>() : std::string();
}

// A non-number, NaN or infinity gives the fallback; other values are clamped and truncated, e.g.
// 12.9 → 12, -7 → -1, 1e12 → 2147483647. Clamping to -1 keeps a negative start negative, so
// BatchRow::valid still rejects it.
int frameNumber(const json& record, const char* key, int fallback) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number()) return fallback;
  const double value = found->get<double>();
  return std::isfinite(value) ? static_cast<int>(std::clamp(value, -1.0, 2147483647.0)) : fallback;
}

// A time field still being typed, marked invalid or offering candidates is unfinished, and
// BatchRow::valid refuses the row.
bool pendingText(const pcv0930::TimeEdit& edit) { return edit.editing || edit.invalid || !edit.candidates.empty(); }

// weakly_canonical also works for files that do not exist yet; on error the lexical form still
// gives a comparable key.
std::string canonicalPath(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal().string() : canonical.string();
}

// The version document a task writes; two tasks with the same key never run together.
std::string documentKey(const pcv0930::MediaItem& item) {
  // For a video /a/clip.pcv the key is /a/clip_projects.json, so every task on the same video
  // shares one key.
  if (item.photo) return canonicalPath(photoSidecar(item.path));
  const fs::path source = item.path;
  return canonicalPath(source.parent_path() / (source.stem().string() + "_projects.json"));
}

// Both write and search permission are needed to create files inside the folder.
bool writableDirectory(const std::string& directory) {
  std::error_code error;
  return fs::is_directory(directory, error) && !error && access(directory.c_str(), W_OK | X_OK) == 0;
}

// A project without an original version gets one with empty tracks. Both progress callbacks return
// false once the worker is cancelled, which stops the open or the index build. A frame count above
// int range is rejected because frame numbers are kept in int.
void loadVideo(BatchRow& row, const pcv0930::Worker<BatchEvent>::CancelToken& cancelled) {
  pcv0930::ProjectFile project;
  if (!project.load(row.item.path)) throw std::runtime_error(project.error);
  const auto original = project.root.find(kOriginalVersionName);
  row.versionDocuments[kOriginalVersionName] =
      original != project.root.end() ? *original : json{{"tracks", json::object()}};
  for (const std::string& name : project.versions()) {
    row.versions.push_back(name);
    row.versionDocuments[name] = project.root[name];
  }
  PcvReader reader;
  if (!reader.open(row.item.path, [&](uint64_t, uint64_t, size_t, size_t) { return !cancelled(); }))
    throw std::runtime_error(reader.error());
  if (reader.frameCount() == 0 || reader.frameCount() > 2147483647u) throw std::runtime_error("帧数无效");
  if (!row.clock.build(reader, [&](size_t, size_t) { return !cancelled(); }))
    throw std::runtime_error("时间码与 RGB 索引读取失败");
}

// Photo versions come from the photo document, and the original is listed first, before the saved
// names.
void loadPhoto(BatchRow& row) {
  PhotoDocument document;
  if (!document.load(row.item.path)) throw std::runtime_error(document.error);
  row.versionDocuments[kOriginalVersionName] = document.version(kOriginalVersionName);
  for (const std::string& name : document.versionNames) {
    row.versions.push_back(name);
    row.versionDocuments[name] = document.version(name);
  }
}

// Takes the row by value, so the worker fills its own copy, and poll later swaps that copy into
// the list. Exceptions go to the catch in load.
BatchEvent loadRow(BatchRow row, const pcv0930::Worker<BatchEvent>::CancelToken& cancelled) {
  // The job document could not name this capture.
  if (!pcv0930::validUtf8(row.item.path)) throw std::runtime_error(pcv0930::notUtf8Message(row.item.path));
  // Reset so that a repeated load does not append the saved names twice.
  row.versions = {kOriginalVersionName};
  if (row.item.photo) {
    loadPhoto(row);
  } else {
    loadVideo(row, cancelled);
  }
  // Starts from the original version, and poll's globals.apply then switches to the version the
  // settings ask for.
  row.choose(kOriginalVersionName);
  row.state = BatchRow::Waiting;
  row.message = kBatchWaiting;
  BatchEvent event;
  event.id = row.id;
  event.row = std::move(row);
  return event;
}

// An empty program means the running executable's own path.
std::string programPath(const std::string& program) {
  return canonicalPath(program.empty() ? platform::executablePath() : program);
}

}  // namespace

// Rounds, then clamps: 1919.6 with bounds 16..8192 gives 1920, and 3.4 gives 16.
int coupledSize(double size, int low, int high) {
  const double rounded = std::round(size);
  return static_cast<int>(std::clamp(rounded, static_cast<double>(low), static_cast<double>(high)));
}

// --- global settings ---------------------------------------------------------------------------

BatchGlobals BatchGlobals::read(const nlohmann::json& document) {
  BatchGlobals settings;
  // Any failure below also returns default settings, never a partly read set.
  if (!document.is_object()) return {};
  constexpr int kMax = 2147483647;
  const bool complete = readSetting(document, "concurrency", 1, kMaxConcurrency, settings.concurrency) &&
                        readSetting(document, "version", 0, 1, settings.version) &&
                        readSetting(document, "output", 0, 1, settings.output) &&
                        readSetting(document, "photo_format", 0, 2, settings.photoFormat) &&
                        readSetting(document, "video_format", 0, 3, settings.videoFormat) &&
                        readSetting(document, "range", 0, 1, settings.range) &&
                        readSetting(document, "rgb", 0, 1, settings.rgb) &&
                        readSetting(document, "photo_width", 0, kMax, settings.photoWidth) &&
                        readSetting(document, "photo_height", 0, kMax, settings.photoHeight) &&
                        readSetting(document, "video_width", 0, kMax, settings.videoWidth) &&
                        readSetting(document, "video_height", 0, kMax, settings.videoHeight) &&
                        readSetting(document, "bitrate", 0, kMax, settings.bitrate);
  // Cluster keys may be absent in a file written before they existed.
  const bool cluster = readNewerSetting(document, "cluster", 0, 1, settings.cluster) &&
                       readNewerText(document, "cluster_partition", settings.clusterPartition) &&
                       readNewerText(document, "cluster_sbatch_options", settings.clusterOptions) &&
                       readNewerSetting(document, "cluster_pieces", 1, kMaxExportPieces, settings.clusterPieces) &&
                       readNewerSetting(document, "cluster_submit_limit", 1, kMaxClusterTasks, settings.clusterTasks) &&
                       readNewerText(document, "cluster_job_folder", settings.clusterFolder);
  const auto directory = document.find("directory");
  // The directory key is required, even when empty; an empty one is refused later by valid only
  // when output is 1.
  if (!complete || !cluster || directory == document.end() || !directory->is_string()) return {};
  settings.directory = directory->get<std::string>();
  // valid catches rules across fields, such as an odd video width with an encoded format.
  return settings.valid() ? settings : BatchGlobals{};
}

// read ignores schema_version; only the keys below are checked.
nlohmann::json BatchGlobals::json() const {
  return nlohmann::json{{"schema_version", 1},       {"concurrency", concurrency},   {"version", version},
          {"output", output},          {"photo_format", photoFormat},  {"video_format", videoFormat},
          {"range", range},            {"rgb", rgb},                   {"photo_width", photoWidth},
          {"photo_height", photoHeight}, {"video_width", videoWidth}, {"video_height", videoHeight},
          {"bitrate", bitrate},        {"directory", directory},
          {"cluster", cluster},        {"cluster_partition", clusterPartition},
          {"cluster_sbatch_options", clusterOptions}, {"cluster_pieces", clusterPieces},
          {"cluster_submit_limit", clusterTasks},     {"cluster_job_folder", clusterFolder}};
}

// Bounds for every field; photo sizes beyond kBatchMaxSize are allowed only for formats other than
// 0.
bool BatchGlobals::valid() const {
  const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
  // Only JPG photos are drawn on a texture.
  const int photoMax = photoFormat == 0 ? kBatchMaxSize : 2147483647;
  const bool videoEven = !encodedFormat(videoFormat) || (even(videoWidth) && even(videoHeight));
  return within(concurrency, 1, kMaxConcurrency) && within(version, 0, 1) && within(output, 0, 1) &&
         within(photoFormat, 0, 2) && within(videoFormat, 0, 3) && within(range, 0, 1) && within(rgb, 0, 1) &&
         within(photoWidth, kBatchMinSize, photoMax) && within(photoHeight, kBatchMinSize, photoMax) &&
         within(videoWidth, kBatchMinSize, kBatchMaxSize) && within(videoHeight, kBatchMinSize, kBatchMaxSize) &&
         videoEven && within(bitrate, 1, 1000) && (output == 0 || !directory.empty()) && clusterValid();
}

bool BatchGlobals::clusterValid() const {
  std::vector<std::string> options;
  // The sbatch options must split into arguments even when the cluster is off; the folder is
  // required only when it is on.
  return (cluster == 0 || cluster == 1) && clusterPieces >= 1 && clusterPieces <= kMaxExportPieces &&
         clusterTasks >= 1 && clusterTasks <= kMaxClusterTasks && splitArguments(clusterOptions, options) &&
         (cluster == 0 || !clusterFolder.empty());
}

// The submit limit is not part of FarmSettings; start uses clusterTasks as the executor's
// concurrency instead.
FarmSettings BatchGlobals::farm() const {
  FarmSettings settings;
  settings.slurm = true;
  settings.partition = clusterPartition;
  settings.sbatchOptions = clusterOptions;
  settings.pieces = clusterPieces;
  return settings;
}

// Running and finished rows keep their settings. With version 1 the first saved version after the
// original is chosen, if the row has one, else the original. choose reloads the note from the
// document, so a note typed for the same version is put back afterwards.
void BatchGlobals::apply(BatchRow& row) const {
  if (row.state == BatchRow::Running || row.state == BatchRow::Finished) return;
  if (!row.versions.empty()) {
    const std::string& name = version == 1 && row.versions.size() >= 2 ? row.versions[1] : row.versions[0];
    const bool unchanged = name == row.versionName;
    const std::string note = row.noteText();
    row.choose(name);
    if (unchanged) row.setNote(note);
  }
  versionOptions(row);
  // Output 1 writes to the common folder; otherwise to the source's own folder.
  row.directory = output == 1 ? directory : fs::path(row.item.path).parent_path().string();
  row.format = static_cast<unsigned>(row.item.photo ? photoFormat : videoFormat);
  row.width = row.item.photo ? photoWidth : videoWidth;
  row.height = row.item.photo ? photoHeight : videoHeight;
  row.bitrate = bitrate;
}

// Photos have no frame range or RGB; for videos a setting of 0 keeps what the chosen version
// recorded.
void BatchGlobals::versionOptions(BatchRow& row) const {
  if (row.item.photo) return;
  if (range == 1) row.useWholeRange();
  if (rgb == 1) row.rgb = true;
}

// --- one task ----------------------------------------------------------------------------------

void BatchRow::choose(const std::string& name) {
  versionName = name;
  chosenVersion = versionDocuments.is_object() && versionDocuments.contains(name) ? versionDocuments[name]
                                                                                   : json::object();
  start = 0;
  end = std::max(0, frameCount() - 1);
  rgb = flipX = flipY = rgbFlipX = rgbFlipY = false;
  if (!item.photo) {
    json record;
    if (pcv0930::exportRecord(chosenVersion, item, record)) {
      start = frameNumber(record, "start_frame", 0);
      end = frameNumber(record, "end_frame", end);
      rgb = flag(record, "rgb");
      rgbFlipX = flag(record, "rgb_flip_x");
      rgbFlipY = flag(record, "rgb_flip_y");
      flipX = flag(record, "flip_x");
      flipY = flag(record, "flip_y");
    }
  }
  setNote(noteOf(chosenVersion, item.photo ? "editor_media" : "editor_0930"));
  startEdit.reset(start, clock);
  endEdit.reset(end, clock);
}

void BatchRow::setNote(const std::string& text) {
  // At most note.size() - 1 bytes are copied, keeping a terminating NUL. The length then backs off
  // past UTF-8 continuation bytes. With an 8-byte buffer and three 3-byte characters, it goes from
  // 7 to 6, so two whole characters are kept.
  size_t length = std::min(text.size(), note.size() - 1);
  while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  note.fill('\0');
  std::memcpy(note.data(), text.data(), length);
}

void BatchRow::useWholeRange() {
  start = 0;
  end = std::max(0, frameCount() - 1);
  startEdit.reset(start, clock);
  endEdit.reset(end, clock);
}

// Photos carry no RGB frames.
uint64_t BatchRow::rgbInRange() const { return item.photo ? 0 : clock.rgbCount(start, end); }

bool BatchRow::rgbOffered() const { return encodedFormat(static_cast<int>(format)) && rgbInRange() > 0; }

// The original and the fixed name are shown as they stand; videos get a title built with their
// project prefix.
std::string BatchRow::versionLabel(const std::string& name) const {
  if (name == kOriginalVersionName || name == "当前参数") return name;
  if (item.photo) return "版本 " + name;
  return pcv0930::versionTitle(name, buildProjectPrefixFromPcv(item.path));
}

// Only waiting rows qualify. Photo format 0 and every video format except kPlySequence are limited
// to kBatchMaxSize. A video needs 0 ≤ start ≤ end < frameCount, no unfinished time text, and even
// sizes for encoded formats.
bool BatchRow::valid() const {
  if (state != Waiting || directory.empty() || width <= 0 || height <= 0) return false;
  const bool drawn = item.photo ? format == 0 : format != kPlySequence;
  if (drawn && (width > kBatchMaxSize || height > kBatchMaxSize)) return false;
  if (noteCharacters(noteText()) > kMaxNoteCharacters) return false;
  if (item.photo) return format <= 2;
  if (format > kPlySequence || start < 0 || start > end || end >= frameCount()) return false;
  if (pendingText(startEdit) || pendingText(endEdit)) return false;
  return !encodedFormat(static_cast<int>(format)) || (even(width) && even(height));
}

// The document the child process reads; start and end are inclusive frame numbers, and parameters
// carries the chosen version's whole document.
json BatchRow::job() const {
  return {{"source", item.path},
          {"photo", item.photo},
          {"fingerprint", item.fingerprint},
          {"version", versionName},
          {"parameters", chosenVersion},
          {"directory", directory},
          {"width", width},
          {"height", height},
          {"format", format},
          {"bitrate", bitrate},
          {"start", start},
          {"end", end},
          {"note", noteText()},
          {"rgb", rgb},
          {"flip_x", flipX},
          {"flip_y", flipY},
          {"rgb_flip_x", rgbFlipX},
          {"rgb_flip_y", rgbFlipY}};
}

// --- the queue ---------------------------------------------------------------------------------

BatchQueue::BatchQueue() {
  // A missing, unparsable or invalid file leaves the defaults; editing starts as a copy for the
  // settings dialog.
  try {
    globals = BatchGlobals::read(json::parse(readText(settingsPath())));
  } catch (const std::exception&) {
    globals = BatchGlobals{};
  }
  editing = globals;
}

std::string BatchQueue::settingsPath() {
  const std::string folder = platform::settingsFolder();
  // Without a platform settings folder the path is relative to the working directory.
  return ((folder.empty() ? fs::path(".") / ".config/tessaline/1002" : fs::path(folder)) / "batch-settings.json")
      .string();
}

// Ids only grow, so an id is never reused while rows exist. Photos start at 12000×7200 in format
// 0; videos keep the row defaults until apply.
BatchRow BatchQueue::newRow(const pcv0930::MediaItem& item) {
  BatchRow row;
  row.id = nextId_++;
  row.item = item;
  row.versions = {kOriginalVersionName};
  row.versionName = kOriginalVersionName;
  row.directory = fs::path(item.path).parent_path().string();
  if (item.photo) {
    row.width = 12000;
    row.height = 7200;
    row.format = 0;
  }
  return row;
}

// Makes the list match items by path: rows not in it lose their job files and are dropped, and new
// paths are added and read. Visibility is set and the single-task key cleared even while a run
// blocks the change.
void BatchQueue::select(const std::vector<pcv0930::MediaItem>& items) {
  singleKey = 0;
  visible = true;
  if (running) return;
  const auto isSelected = [&](const BatchRow& row) {
    return std::any_of(items.begin(), items.end(), [&](const pcv0930::MediaItem& item) { return item.path == row.item.path; });
  };
  for (BatchRow& row : rows_) {
    if (!isSelected(row)) removeTaskFiles(row);
  }
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const BatchRow& row) { return !isSelected(row); }),
              rows_.end());
  for (const pcv0930::MediaItem& item : items) {
    const bool queued =
        std::any_of(rows_.begin(), rows_.end(), [&](const BatchRow& row) { return row.item.path == item.path; });
    if (!queued) add(item);
  }
}

// The new row becomes the selection, and its versions are read in the background.
void BatchQueue::add(const pcv0930::MediaItem& item) {
  rows_.push_back(newRow(item));
  selected = rows_.size() - 1;
  visible = true;
  load(rows_.back());
}

void BatchQueue::load(BatchRow& row) {
  row.state = BatchRow::Reading;
  row.message = kReading;
  // The row is captured by copy because rows_ may reallocate or drop the row before the worker
  // runs.
  worker_.submit([row](const pcv0930::Worker<BatchEvent>::CancelToken& cancelled) {
    // Caught here rather than by the worker, so that the failure still names its task.
    BatchEvent event;
    event.id = row.id;
    try {
      event = loadRow(row, cancelled);
    } catch (const std::exception& failure) {
      // An exception with an empty message falls back to the generic read failure text.
      event.error = *failure.what() ? failure.what() : pcv0930::kBackgroundReadFailed;
    } catch (...) {
      event.error = pcv0930::kBackgroundReadFailed;
    }
    return event;
  });
}

// Builds a ready photo row from given parameters without a background read, and returns its id.
// Parsing with exceptions off turns bad JSON into a discarded value, which fails the is_object
// test below.
uint64_t BatchQueue::addPhoto(const pcv0930::MediaItem& item, const std::string& parameters,
                              const std::string& versionName, const std::string& directory, const std::string& note,
                              int width, int height, unsigned format) {
  BatchRow row = newRow(item);
  const json document = json::parse(parameters, nullptr, false);
  row.versions = {versionName};
  row.versionDocuments[versionName] = document;
  row.versionName = versionName;
  row.chosenVersion = document;
  row.directory = directory;
  row.setNote(note);
  row.width = width;
  row.height = height;
  row.format = format;
  if (!pcv0930::validUtf8(item.path) || !pcv0930::validUtf8(directory)) {
    row.state = BatchRow::Failed;
    // Names the path that is not UTF-8, checking the source first.
    row.message = pcv0930::notUtf8Message(pcv0930::validUtf8(item.path) ? directory : item.path);
  } else if (document.is_object()) {
    row.state = BatchRow::Waiting;
    row.message = kBatchWaiting;
  } else {
    // A job with unreadable parameters would fall back to the photo's own and export the wrong picture.
    row.state = BatchRow::Failed;
    row.message = "照片映射节点或参数无效（支持 2–32 个节点）";
  }
  rows_.push_back(std::move(row));
  selected = rows_.size() - 1;
  visible = true;
  return rows_.back().id;
}

// Key 0 takes every waiting row; any other key takes only that row. Processes are built locally,
// so that an invalid row or an unwritable job document aborts before the executor is touched.
// Nothing is launched here: the first executor.poll from followRun starts the children.
void BatchQueue::start(uint64_t key) {
  if (running) return;
  std::vector<BatchProcess> processes;
  for (const BatchRow& row : rows_) {
    if (row.state != BatchRow::Waiting || (key != 0 && row.id != key)) continue;
    if (!row.valid()) {
      message = kInvalidTasks;
      return;
    }
    BatchProcess process;
    process.id = row.id;
    process.job = row.job();
    std::string text;
    // jsonText reports its failure through message, which is left for the caller to show.
    if (!pcv0930::jsonText(process.job, -1, text, message)) return;
    process.message = kBatchWaiting;
    process.documentKey = documentKey(row.item);
    processes.push_back(std::move(process));
  }
  // A run still winding down in the executor, or no waiting rows, leaves everything unchanged.
  if (executor.active || processes.empty()) return;
  const bool onCluster = globals.cluster == 1;
  if (onCluster) {
    // Checked before anything is submitted, so that a run starts whole or not at all.
    if (!SlurmTools::find().complete()) {
      message = kSlurmToolsMissing;
      return;
    }
    if (!writableDirectory(globals.clusterFolder)) {
      message = kClusterFolderUnusable;
      return;
    }
  }
  executor.processes = std::move(processes);
  executor.executablePath = programPath(program);
  executor.jobFolder =
      onCluster ? globals.clusterFolder : (fs::path(settingsPath()).parent_path() / "jobs").string();
  executor.farm = onCluster ? std::optional<FarmSettings>(globals.farm()) : std::nullopt;
  // A single task runs alone; a cluster run uses the submit limit, and a local run uses the
  // concurrency setting.
  executor.concurrency = key != 0           ? 1
                         : onCluster        ? std::clamp(globals.clusterTasks, 1, kMaxClusterTasks)
                                            : std::clamp(globals.concurrency, 1, kMaxConcurrency);
  executor.cancelling = false;
  executor.peak = 0;
  executor.active = true;
  running = true;
  cancelling = false;
  singleKey = key;
  message.clear();
}

// Drains every finished read per call. Events for rows removed meanwhile are dropped, and a
// successful read replaces the whole row before the current settings are applied.
void BatchQueue::poll() {
  BatchEvent event;
  while (worker_.poll(event)) {
    BatchRow* row = rowWithId(event.id);
    if (!row) continue;
    if (!event.error.empty()) {
      row->state = BatchRow::Failed;
      row->message = event.error;
      continue;
    }
    *row = std::move(event.row);
    globals.apply(*row);
  }
  if (running) followRun();
}

// Each poll copies every process's status, progress and message into its row; the status number
// becomes the row state as it is.
void BatchQueue::followRun() {
  executor.poll();
  for (const BatchProcess& process : executor.processes) {
    BatchRow* row = rowWithId(process.id);
    if (!row) continue;
    const unsigned state = static_cast<unsigned>(process.status);
    // jobFinished is raised once per row that has just reached Finished.
    if (state == BatchRow::Finished && row->state != BatchRow::Finished) jobFinished = true;
    row->state = state;
    if (!process.jobPath.empty()) row->jobPath = process.jobPath;
    row->progress = process.progress;
    row->message = process.message;
    if (process.state.is_object()) {
      const auto output = process.state.find("output");
      if (output != process.state.end() && output->is_string()) row->output = output->get<std::string>();
      const auto version = process.state.find("version");
      row->reportedVersion =
          version != process.state.end() && version->is_string() ? version->get<std::string>() : row->versionName;
    }
  }
  // The run ends only when the executor clears active; the message tells whether either side
  // cancelled.
  if (executor.active) return;
  running = false;
  message = executor.cancelling || cancelling ? "批量导出已取消" : "批量导出完成";
  cancelling = false;
}

// Pending reads are cancelled first so that no late event refills the cleared list.
void BatchQueue::clear() {
  if (running) return;
  worker_.cancel();
  removeJobFiles();
  rows_.clear();
  executor.processes.clear();
  selected = 0;
  message.clear();
  listCleared = true;
}

// Rows are updated before saving, and true is returned even when saving fails; only the message
// then says the settings were not remembered.
bool BatchQueue::applyGlobals() {
  if (running || !editing.valid()) return false;
  // The settings file must hold the common folder, and the tasks' job documents too.
  if (!pcv0930::validUtf8(editing.directory)) {
    globalsMessage = pcv0930::notUtf8Message(editing.directory);
    return false;
  }
  globals = editing;
  for (BatchRow& row : rows_) globals.apply(row);
  try {
    const fs::path path = settingsPath();
    fs::create_directories(path.parent_path());
    atomicJson(path, globals.json());
    message = "已应用全局设置";
  } catch (const std::exception& failure) {
    message = std::string("设置已应用，本次未能记住设置：") + failure.what();
  }
  return true;
}

void BatchQueue::openGlobals() {
  editing = globals;
  globalsMessage.clear();
  slurmToolsFound = SlurmTools::find().complete();
}

// Folders are checked for writing only when the settings use them.
bool BatchQueue::confirmGlobals() {
  if (!editing.valid()) return false;
  if (editing.output == 1 && !writableDirectory(editing.directory)) {
    globalsMessage = kBatchDirectoryUnusable;
    return false;
  }
  if (editing.cluster == 1 && !writableDirectory(editing.clusterFolder)) {
    globalsMessage = kClusterFolderUnusable;
    return false;
  }
  return applyGlobals();
}

BatchRow* BatchQueue::currentRow() {
  if (rows_.empty()) return nullptr;
  // Clamps a stale selection after rows were removed.
  selected = std::min(selected, rows_.size() - 1);
  return &rows_[selected];
}

// Only failed or cancelled rows are retried. A row whose read failed has no version documents, so
// it is read again instead of set waiting.
void BatchQueue::retry(BatchRow& row) {
  if (running || row.versions.empty()) return;
  if (row.state != BatchRow::Failed && row.state != BatchRow::Cancelled) return;
  removeTaskFiles(row);
  // A task whose versions were never read would wait without them.
  if (row.versionDocuments.empty()) {
    load(row);
    return;
  }
  row.state = BatchRow::Waiting;
  row.message = kBatchWaiting;
  row.output.clear();
  row.progress = 0.0f;
}

// removedPaths records the source path of each removed row.
void BatchQueue::remove(uint64_t id) {
  if (running) return;
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const BatchRow& row) { return row.id == id; });
  if (found == rows_.end()) return;
  removedPaths.push_back(found->item.path);
  removeTaskFiles(*found);
  rows_.erase(found);
}

// Files are removed for every finished row before the rows themselves are erased.
void BatchQueue::removeFinished() {
  if (running) return;
  for (BatchRow& row : rows_) {
    if (row.state != BatchRow::Finished) continue;
    removedPaths.push_back(row.item.path);
    removeTaskFiles(row);
  }
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                             [](const BatchRow& row) { return row.state == BatchRow::Finished; }),
              rows_.end());
}

void BatchQueue::removeJobFiles() {
  for (BatchRow& row : rows_) removeTaskFiles(row);
}

// The path is kept when the executor refuses because a child still runs that job, so a later call
// can retry.
void BatchQueue::removeTaskFiles(BatchRow& row) {
  if (executor.removeJobFiles(row.jobPath)) row.jobPath.clear();
}

// The flag lets followRun report the run as cancelled when it ends.
void BatchQueue::cancelRun() {
  if (!running) return;
  executor.cancel();
  cancelling = true;
}

size_t BatchQueue::countInState(unsigned state) const {
  return static_cast<size_t>(
      std::count_if(rows_.begin(), rows_.end(), [&](const BatchRow& row) { return row.state == state; }));
}

// Ended processes count as complete whatever their outcome: with one finished, one failed, one at
// 0.5 and one waiting, the result is 2.5 / 4 = 0.625.
float BatchQueue::runProgress() const {
  if (executor.processes.empty()) return 0.0f;
  float sum = 0.0f;
  for (const BatchProcess& process : executor.processes) {
    const bool ended = process.status != BatchProcess::Waiting && process.status != BatchProcess::Running;
    sum += ended ? 1.0f : process.progress;
  }
  return sum / static_cast<float>(executor.processes.size());
}

size_t BatchQueue::runningProcesses() const {
  return static_cast<size_t>(std::count_if(executor.processes.begin(), executor.processes.end(),
                                           [](const BatchProcess& process) { return process.running(); }));
}

// Null for a run over all tasks, or when the single task's row is gone.
const BatchRow* BatchQueue::singleTask() const {
  if (singleKey == 0) return nullptr;
  const auto found =
      std::find_if(rows_.begin(), rows_.end(), [&](const BatchRow& row) { return row.id == singleKey; });
  return found == rows_.end() ? nullptr : &*found;
}

BatchRow* BatchQueue::rowWithId(uint64_t id) {
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const BatchRow& row) { return row.id == id; });
  return found == rows_.end() ? nullptr : &*found;
}

}  // namespace media
