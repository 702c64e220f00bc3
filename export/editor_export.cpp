/*
 * Exports a recording from the editor and writes a still frame on request. start checks the range,
 * note, FFmpeg and folders, saves a project version carrying the note, then prepares the Running
 * state, the encoder pipes and the writer threads. step, called once per UI frame, renders at most
 * one frame through exportFrame and hands the results to the writer threads. Once every frame is
 * done, step waits in the Finishing phase and calls finish, which checks the encoders, moves the
 * partial files to their final names and, on success, has recordSuccess store the exported range
 * and a cover in the project file. requestCancel only sets a flag; step then stops the encoders
 * and, for videos, deletes what was written. exportStill writes a single JPG, SVG or PLY frame
 * through a temporary file.
 */
#include "editor_export.h"

#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory_listing.h"
#include "editor_export_dialogs.h"
#include "ffmpeg.h"
#include "frame_rate.h"
#include "frame_readback.h"
#include "ply_export.h"
#include "video_export_pipeline.h"
#include "project_file.h"
#include "svg_export.h"
#include "utf8_text.h"
#include "video_renderer.h"

namespace media {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Covers are at most this wide; kPlyCoverHeight gives the 1600 × 960 cover of a PLY sequence.
constexpr int kCoverMaxWidth = 1600;
// A PLY sequence has no picture size of its own; its cover is drawn at 5:3.
constexpr int kPlyCoverHeight = 960;
constexpr const char* kStillFailed = "单帧导出失败：";

// Converts microseconds since the epoch into the requested tick. The callers use 1 for seconds,
// 1000 for milliseconds and 1000000 for microseconds; 1000 gives micros / 1000.
int64_t sinceEpoch(Clock::time_point now, int64_t ticksPerSecond) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  return ticksPerSecond == 1000000 ? micros : micros / (1000000 / ticksPerSecond);
}

// Seconds in UTC, formatted as "YYYY-MM-DDTHH:MM:SSZ". The 32-byte buffer holds its 20 characters.
std::string utcText(Clock::time_point now) {
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch(now, 1));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// strnlen bounds the read, so a full buffer with no terminator yields at most 4001 bytes.
std::string noteText(const std::array<char, 4001>& note) {
  return std::string(note.data(), strnlen(note.data(), note.size()));
}

bool writableDirectory(const std::string& path) {
  std::error_code error;
  // Both write and search permission are needed to create files in the folder. An empty path or a
  // path that is not a directory gives false.
  return !path.empty() && fs::is_directory(path, error) && access(path.c_str(), W_OK | X_OK) == 0;
}

// Errors are ignored, and an empty path is skipped, so this can run on paths that were never set.
void removeIfSet(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove(path, ignored);
}

bool hasDepthImage(const FrameData& frame) { return frame.width != 0 && frame.height != 0 && !frame.depth.empty(); }

// The export's smaller copy of a rendered frame: at most 1600 pixels wide, same aspect ratio.
ImageRGB coverOf(const ImageRGB& image) {
  const int width = std::min(image.width, kCoverMaxWidth);
  const int height = std::max(
      1, static_cast<int>(std::lround(static_cast<double>(width) * image.height / std::max(image.width, 1))));
  return pcv0930::shrinkImage(image, width, height, false);
}

// A read-back picture (RGBA, rows bottom to top) as an RGB image, top row first.
ImageRGB uprightRgb(const std::vector<uint8_t>& rgba, int width, int height) {
  ImageRGB image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (int row = 0; row < height; ++row) {
    const uint8_t* from = rgba.data() + static_cast<size_t>(height - 1 - row) * static_cast<size_t>(width) * 4;
    uint8_t* to = image.pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width) * 3;
    for (int column = 0; column < width; ++column, from += 4, to += 3) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return image;
}

// The recording's fingerprint over its files as they are now, the way the browser lists it.
std::string currentFingerprint(const std::string& mainPath) {
  // Matches the video item whose path equals mainPath; an empty string means the recording is no
  // longer listed. recordSuccess compares the result with the fingerprint taken when the recording
  // was opened.
  const pcv0930::Directory listing = pcv0930::listDirectory(fs::path(mainPath).parent_path().string(), {});
  for (const pcv0930::MediaItem& item : listing.items) {
    if (!item.photo && item.path == mainPath) return item.fingerprint;
  }
  return {};
}

// The header comments of a PLY file of frame `index` of the recording.
ply_export::Comments plyComments(const EditorExportSource& source, int index) {
  // Without a clock, the timecode comment is empty.
  const std::string timecode = source.clock != nullptr ? source.clock->text(index) : std::string();
  return {fs::path(source.mainPath).filename().string(), index, timecode};
}

// Vector points of the frame as the video camera sees them, gray from the depth curve.
std::vector<vector_export::Point> stillVectorPoints(const FrameData& frame, const RenderParams& params, int width,
                                                    int height, bool flipX, bool flipY) {
  const Matrix4 m = videoExportMvp(params, width, height, flipX, flipY);
  const VideoCurve curve(params);
  const std::vector<GpuPoint> source = buildGpuPoints(frame, params.max_dist, params.sampling_ratio);
  std::vector<vector_export::Point> points;
  points.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    const GpuPoint& p = source[i];
    vector_export::Point point;
    if (!vector_export::project(m, p.x, p.y, p.z, width, height, point)) continue;
    point.red = point.green = point.blue = vector_export::colorByte(curve.gray(p.depth));
    point.index = i;
    points.push_back(point);
  }
  return points;
}

// Writes the still to `file`; an empty answer means success, otherwise the reason.
std::string writeStill(const EditorExportSettings& settings, const FrameData& frame, const RenderParams& params,
                       bool flipX, bool flipY, const ply_export::Comments& comments, const std::string& file) {
  const int width = settings.stillWidth;
  const int height = settings.stillHeight;
  if (settings.stillFormat == kStillPly) {
    std::string error;
    if (!ply_export::write(file, comments, videoFrameVertices(frame, params), error)) return error;
    return {};
  }
  if (settings.stillFormat == kStillSvg) {
    std::vector<vector_export::Point> points = stillVectorPoints(frame, params, width, height, flipX, flipY);
    std::string error;
    if (!vector_export::write(file, width, height, params.render_point_size, points, error)) return error;
    return {};
  }
  const int limit = maxTextureSize();
  if (width > limit || height > limit) return "JPG 分辨率超过本机支持范围";
  const ImageRGB image = renderGpuFrameToImage(frame, params, width, height, flipX, flipY);
  if (!image.complete() || stbi_write_jpg(file.c_str(), width, height, 3, image.pixels.data(), 95) == 0) {
    return "JPG 写入失败";
  }
  return {};
}

}  // namespace

// One piece of work for the export's writer threads.
struct ExportItem {
  enum Kind { Picture, PngFrame, PlyFrame, RgbPicture };
  Kind kind = Picture;
  int index = 0;
  // Picture: W x H RGBA, rows bottom to top. RgbPicture: the frame's JPEG bytes.
  std::vector<uint8_t> bytes;
  ImageRGB image;  // PngFrame
  ply_export::Vertices vertices;  // PlyFrame
  ply_export::Comments comments;  // PlyFrame
  bool cover = false;
};

// State of one editor export, shared between the UI thread and the writer threads. The writer
// threads touch only the streams, the RGB flags and the cover, and those are read here only after
// the threads have ended.
struct EditorExport::Running {
  enum class Phase { Frames, Finishing, Stopping };

  // Reset at every start.
  bool exporting = false;
  bool cancelRequested = false;
  bool videoMode = false;
  bool failed = false;
  bool rgbEnabled = false;
  Phase phase = Phase::Frames;
  int format = kPngSequence;
  int width = 0;
  int height = 0;
  int start = 0;
  int end = 0;
  int current = 0;
  int picturesQueued = 0;
  std::string version;
  ProjectTracks tracks;
  bool flipX = false;
  bool flipY = false;
  bool rgbFlipX = false;
  bool rgbFlipY = false;
  std::string message;
  std::string finalPath;
  std::string partialPath;
  std::string rgbFinalPath;
  std::string rgbPartialPath;
  std::string logPath;
  std::string rgbCommand;
  // Made anew at every start: a stream remembers that it was opened.
  std::unique_ptr<PipeStream> video = std::make_unique<PipeStream>();
  std::unique_ptr<PipeStream> rgb = std::make_unique<PipeStream>();
  // Written by the writer threads while they run, read here once they have ended.
  bool rgbStarted = false;
  bool rgbFailed = false;
  ImageRGB cover;
  // Feeds the encoders (or writes the PNG files, on every core) so that the frame loop never waits
  // for them. Declared after what it uses, so that it goes first.
  std::unique_ptr<WriterThreads<ExportItem>> writer;

  // Kept between exports.
  FrameReadback readback;
  bool progressDialogRequested = false;
  bool recorded = false;

  // Keeps the first message. Setting current past end makes the next step go to Finishing, for
  // example end 99 gives current 100.
  void failAt(std::string text) {
    failed = true;
    if (message.empty()) message = std::move(text);
    current = end + 1;
  }
  // On a writer thread; PNG frames on several at once.
  std::string write(ExportItem& item) {
    switch (item.kind) {
      case ExportItem::Picture:
        if (!video->write(item.bytes.data(), item.bytes.size())) {
          return "FFmpeg 写入失败（退出码 " + std::to_string(video->exitStatus()) + "）";
        }
        if (item.cover) cover = coverOf(uprightRgb(item.bytes, width, height));
        return {};
      case ExportItem::PngFrame: {
        // The range length decides the numbering: with more than one frame, a file path gains a
        // frame suffix.
        const std::string file = exportFramePath(finalPath, ".png", item.index, end - start + 1);
        if (file.empty() || !savePng(file, item.image)) return "PNG 写入失败";
        if (item.cover) cover = coverOf(item.image);
        return {};
      }
      case ExportItem::PlyFrame: {
        const std::string file = exportFramePath(finalPath, ".ply", item.index, end - start + 1);
        if (file.empty()) return "无法创建 PLY 文件：" + finalPath;
        // Like a PNG frame, it replaces a frame an earlier export left under its name, but only once
        // it is written whole.
        const std::string temporary = file + ".partial-" + std::to_string(static_cast<long long>(getpid()));
        std::string error;
        if (!ply_export::write(temporary, item.comments, item.vertices, error)) return error;
        std::error_code renameError;
        fs::rename(temporary, file, renameError);
        if (!renameError) return {};
        removeIfSet(temporary);
        return "无法保存 PLY 文件：" + file;
      }
      case ExportItem::RgbPicture:
        if (rgbFailed) return {};
        // The RGB encoder starts with its first picture, so a range in which no frame carries an
        // RGB JPEG never starts it, and rgbStarted stays false.
        if (!rgb->opened() && !rgb->open(rgbCommand)) {
          rgbFailed = true;
        } else {
          rgbStarted = true;
          if (!rgb->write(item.bytes.data(), item.bytes.size())) rgbFailed = true;
        }
        return {};
    }
    return {};
  }
  // Returns false when the writer refuses the item; writer->error() then gives the reason.
  bool push(ExportItem item) { return writer->push(std::move(item)); }
  // Hands the oldest picture waiting in the read-back buffers to the writer.
  bool deliverPicture() {
    return readback.deliverOldest([this](const uint8_t* rgba, size_t length) {
      ExportItem item;
      item.bytes.assign(rgba, rgba + length);
      item.cover = picturesQueued++ == 0;
      return push(std::move(item));
    });
  }
  // Stops the encoders and the writer without waiting for either.
  void stop() {
    video->terminate();
    rgb->terminate();
    if (writer) writer->abandon();
  }
  // After stop: deletes what the unfinished video export wrote.
  void discardVideo() {
    // The writer goes first, before the streams it writes to are closed. The partial files and the
    // log are then deleted, so a cancelled video leaves nothing behind.
    writer.reset();
    video->close();
    rgb->close();
    removeIfSet(partialPath);
    removeIfSet(rgbPartialPath);
    removeIfSet(logPath);
  }
};

EditorExport::EditorExport() : running_(std::make_unique<Running>()) {}

// Destroying an export still in progress stops it. Only a video's files are deleted; PNG and PLY
// frames already written stay.
EditorExport::~EditorExport() {
  if (!running_->exporting) return;
  running_->stop();
  if (running_->videoMode) running_->discardVideo();
}

bool EditorExport::start(EditorExportSource& source, int startFrame, int endFrame, Clock::time_point now,
                         std::string& status) {
  Running& run = *running_;
  if (run.exporting) {
    status = kExportRunningStatus;
    return false;
  }
  // Zero when the reader, clock or tracks are missing, which makes rangeValid fail. The count is
  // clamped to fit an int.
  const int frameCount =
      source.reader != nullptr && source.clock != nullptr && source.tracks != nullptr
          ? static_cast<int>(std::min<size_t>(source.reader->frameCount(), static_cast<size_t>(INT32_MAX)))
          : 0;
  if (!rangeValid(startFrame, endFrame, frameCount)) {
    status = "导出失败：范围无效";
    return false;
  }
  // The limit counts UTF-8 characters, not bytes, so 1000 Chinese characters are allowed.
  const std::string note = noteText(settings.note);
  if (noteCharacters(note) > kMaxNoteCharacters) {
    status = "备注最多 1000 字符";
    return false;
  }
  const int format = settings.format;
  const bool videoMode = encodedFormat(format);
  if (videoMode && !hasFfmpeg()) {
    status = "导出失败：未找到可用 FFmpeg";
    return false;
  }
  // Only the video folder must be writable here; the still folder is checked for UTF-8 only.
  if (!writableDirectory(settings.videoFolder)) {
    status = "导出目录不存在或不可写";
    return false;
  }
  // The version's entry keeps both folders.
  for (const std::string* folder : {&settings.videoFolder, &settings.stillFolder}) {
    if (!pcv0930::validUtf8(*folder)) {
      status = "导出失败：" + pcv0930::notUtf8Message(*folder);
      return false;
    }
  }

  std::string ownBaseline;
  std::string ownVersion;
  // Without caller storage, the baseline and the version name go to locals that are discarded
  // after the call.
  std::string& baseline = source.savedBaseline != nullptr ? *source.savedBaseline : ownBaseline;
  std::string& currentVersion = source.versionName != nullptr ? *source.versionName : ownVersion;
  std::string version;
  // The range becomes a suffix for the saved version, for example frames 10 to 99 give "_10-99".
  // From here on the version stays saved, even if a later step fails.
  const SaveProjectResult saved = saveProjectVersion(
      source.mainPath, source.projectPrefix, *source.tracks, settings.videoFolder, settings.stillFolder, frameCount,
      baseline, version, "_" + std::to_string(startFrame) + "-" + std::to_string(endFrame), currentVersion, note);
  if (saved == kSaveFailed || version.empty()) {
    status = "版本保存失败：" + projectErrorText();
    return false;
  }

  pcv0930::ProjectFile project;
  if (!project.load(source.mainPath)) {
    status = "备注保存失败：" + project.error;
    return false;
  }
  // operator[] inserts a null entry for a missing version, and the is_object check below catches
  // that case.
  json& entry = project.root[version];
  if (!entry.is_object()) {
    // Only the unedited version may lack its entry; a numbered one was removed since it was saved.
    if (version != kOriginalVersionName) {
      status = "备注保存失败：" + version + " 已被外部删除";
      return false;
    }
    // A fresh entry for the unedited version, holding empty tracks, the frame rate and the frame
    // count.
    entry = {{"tracks", json::object()}, {"fps", pcv0930::kFramesPerSecond}, {"total_frames", frameCount}};
  }
  entry["export_video_dir"] = settings.videoFolder;
  entry["export_png_dir"] = settings.stillFolder;
  json& editor = entry["editor_0930"];
  if (!editor.is_object()) editor = json::object();
  editor["schema_version"] = 1;
  editor["note"] = note;
  editor["note_updated_at"] = sinceEpoch(now, 1);
  if (!project.write()) {
    status = "备注保存失败：" + project.error;
    return false;
  }

  // Keeps the note cache in step with what was just written to the project file.
  settings.noteCache[noteCacheKey(source.mainPath, version)] = note;
  currentVersion = version;
  run.version = version;
  run.tracks = *source.tracks;
  run.flipX = source.flipX;
  run.flipY = source.flipY;
  run.rgbFlipX = source.rgbFlipX;
  run.rgbFlipY = source.rgbFlipY;
  run.cover = ImageRGB{};
  // RGB is exported only when it was asked for, the format is an encoded video and the range holds
  // at least one RGB picture.
  run.rgbEnabled = settings.rgbWanted && videoMode && source.clock->rgbCount(startFrame, endFrame) > 0;
  run.format = format;
  run.width = settings.width;
  run.height = settings.height;
  run.start = startFrame;
  run.end = endFrame;
  run.current = startFrame;
  // Resets every per-run field, so nothing from the previous export carries over.
  run.failed = run.rgbStarted = run.rgbFailed = run.cancelRequested = false;
  run.phase = Running::Phase::Frames;
  run.picturesQueued = 0;
  run.video = std::make_unique<PipeStream>();
  run.rgb = std::make_unique<PipeStream>();
  run.videoMode = videoMode;
  run.message.clear();
  run.rgbCommand.clear();
  run.finalPath.clear();
  run.partialPath.clear();
  run.rgbFinalPath.clear();
  run.rgbPartialPath.clear();
  run.logPath.clear();

  if (videoMode) {
    std::string error;
    // Fails when the read-back buffers cannot hold the chosen size on this machine.
    if (!run.readback.prepare(run.width, run.height, error)) {
      status = "导出失败：分辨率超过本机支持范围";
      return false;
    }
    // MP4 gets ".mp4"; any other encoded format gets ".mov".
    const std::string extension = format == kMp4 ? ".mp4" : ".mov";
    const fs::path folder(settings.videoFolder);
    // The millisecond timestamp keeps names apart between exports: "<prefix>_<ms>.mp4", written
    // first as "<prefix>_<ms>.partial.mp4", with the log next to the final name.
    const std::string stem = source.projectPrefix + "_" + std::to_string(sinceEpoch(now, 1000));
    run.finalPath = (folder / (stem + extension)).string();
    run.partialPath = (folder / (stem + ".partial" + extension)).string();
    run.logPath = run.finalPath + ".ffmpeg.log";
    // Clears files left over from an export that used the same name.
    removeIfSet(run.partialPath);
    removeIfSet(run.logPath);
    if (!run.video->open(editorVideoCommand(format, run.width, run.height, settings.frameRate, settings.bitrate,
                                           run.partialPath, run.logPath))) {
      status = "导出失败：无法启动 FFmpeg 进程";
      return false;
    }
    if (run.rgbEnabled) {
      run.rgbFinalPath = (folder / (stem + "_rgb.mp4")).string();
      run.rgbPartialPath = (folder / (stem + "_rgb.partial.mp4")).string();
      removeIfSet(run.rgbPartialPath);
      // Only the command is prepared here; the RGB encoder starts with the first RGB picture and
      // writes to the same log as the video.
      run.rgbCommand = editorRgbCommand(run.rgbFlipX, run.rgbFlipY, settings.frameRate, run.rgbPartialPath, run.logPath);
    }
  } else {
    // Frame files are named later from this folder by exportFramePath.
    run.finalPath = settings.videoFolder;
  }
  // Room for everything one step hands over (two pictures, a black one and an RGB picture), so
  // that a step, which runs only when nothing waits, never blocks.
  constexpr size_t kItemsPerStep = 4;
  // The encoder pipes take their pictures in order from one thread.
  const size_t writers = format == kPngSequence ? pngWriterCount() : 1;
  // The last writer closes both pipes after the final item, which lets finish only read their exit
  // statuses.
  run.writer = std::make_unique<WriterThreads<ExportItem>>(
      [&run](ExportItem& item) { return run.write(item); }, kItemsPerStep,
      [&run] {
        run.video->close();
        run.rgb->close();
      },
      writers);

  run.exporting = true;
  run.progressDialogRequested = true;
  status = "导出中...";
  return true;
}

// Runs once per UI frame and never blocks for more than 5 ms. The phases are Frames (one frame per
// call), Finishing (waiting for the writer, then finish) and Stopping (waiting, then discarding).
void EditorExport::step(EditorExportSource& source, Clock::time_point now, std::string& status) {
  Running& run = *running_;
  if (!run.exporting) return;
  // Cancelling switches to Stopping only once; later calls just wait.
  if (run.cancelRequested && run.phase != Running::Phase::Stopping) {
    run.phase = Running::Phase::Stopping;
    run.stop();
  }
  // A few milliseconds at most: the encoders were stopped, or are finishing on their own.
  constexpr std::chrono::milliseconds kWriterWait(5);
  if (run.phase == Running::Phase::Stopping) {
    // Only a PNG frame being written can still take a moment.
    if (!run.writer->waitDone(kWriterWait)) return;
    // Frames of a PNG or PLY sequence already written stay on disk; only a video's partial files
    // are removed.
    if (run.videoMode) run.discardVideo();
    run.writer.reset();
    run.exporting = false;
    status = "导出已取消";
    return;
  }
  if (run.phase == Running::Phase::Finishing) {
    if (!run.writer->waitDone(kWriterWait)) return;
    // The last frames are written after the close: one of them may still fail.
    if (const std::string failure = run.writer->error(); !failure.empty()) run.failAt(failure);
    run.writer.reset();
    finish(source, now, status);
    return;
  }
  // A writer failure ends the frame loop through failAt, and the export then finishes as failed.
  if (const std::string failure = run.writer->error(); !failure.empty()) run.failAt(failure);
  // Closing the writer lets it drain what is queued; Finishing then waits for it to end.
  if (run.current > run.end) {
    run.writer->close();
    run.phase = Running::Phase::Finishing;
    status = kExportFinishingStatus;
    return;
  }
  // The encoder is behind: this UI frame exports nothing rather than wait for it.
  if (run.writer->waiting() > 0) return;
  exportFrame(source);
  status = "导出中... " + std::to_string(framesDone()) + " / " + std::to_string(framesTotal());
}

// Renders frame current and advances current only after its items are handed over. A failure
// leaves current where failAt put it.
void EditorExport::exportFrame(EditorExportSource& source) {
  Running& run = *running_;
  const int index = run.current;
  FrameData frame;
  // RGB data is read only when the export will use it.
  if (!source.reader->readFrame(static_cast<size_t>(index), frame, run.rgbEnabled)) {
    run.failAt("读取第 " + std::to_string(index) + " 帧失败");
    return;
  }
  RenderParams params = paramsForFrameIndex(index, frame, source.reader->baseMetaJson(), run.tracks);
  params.point_size = params.render_point_size;

  if (!run.videoMode) {
    ExportItem item;
    item.index = index;
    if (run.format == kPlySequence) {
      item.kind = ExportItem::PlyFrame;
      item.vertices = videoFrameVertices(frame, params);
      item.comments = plyComments(source, index);
      // Nothing else is drawn: the start frame once, at the size of a cover.
      if (index == run.start) {
        run.cover = renderGpuFrameToImage(frame, params, kCoverMaxWidth, kPlyCoverHeight, run.flipX, run.flipY);
      }
    } else {
      item.kind = ExportItem::PngFrame;
      item.image = renderGpuFrameToImage(frame, params, run.width, run.height, run.flipX, run.flipY);
      // The start frame's PNG becomes the cover on the writer thread.
      item.cover = index == run.start;
    }
    if (!run.push(std::move(item))) {
      run.failAt(run.writer->error());
      return;
    }
    ++run.current;
    return;
  }

  // Encoded video needs a depth image; a frame without one fails the export.
  if (!hasDepthImage(frame)) {
    run.failAt("第 " + std::to_string(index) + " 帧没有深度图像");
    return;
  }
  const std::vector<GpuPoint> points = buildGpuPoints(frame, params.max_dist, params.sampling_ratio);
  bool written = true;
  // An empty frame is sent as an all-black picture of the read-back size. The waiting pictures are
  // handed over first, so frame order is kept.
  if (points.empty()) {
    // An empty frame takes its place after the pictures still waiting in the buffers.
    while (written && run.readback.pending() > 0) written = run.deliverPicture();
    if (written) {
      ExportItem black;
      black.bytes.assign(run.readback.pictureBytes(), 0);
      black.cover = run.picturesQueued++ == 0;
      written = run.push(std::move(black));
    }
  } else {
    std::string error;
    if (!run.readback.render(points, params, videoExportMvp(params, run.width, run.height, run.flipX, run.flipY),
                             error)) {
      run.failAt(error);
      return;
    }
    // The oldest picture is handed over only once more than one waits, so reading back one frame
    // overlaps drawing the next. The end frame also hands over its own picture, so none is left
    // behind.
    if (run.readback.pending() > 1) written = run.deliverPicture();
    if (written && index == run.end) written = run.deliverPicture();
  }
  if (!written) {
    run.failAt(run.writer->error());
    return;
  }
  // rgbJpeg is moved, and the RGB picture follows the frame's picture in the same queue.
  if (run.rgbEnabled && !frame.rgbJpeg.empty()) {
    ExportItem picture;
    picture.kind = ExportItem::RgbPicture;
    picture.bytes = std::move(frame.rgbJpeg);
    run.push(std::move(picture));
  }
  ++run.current;
}

// In video mode, a failed encoder or an empty partial file fails the export; otherwise the partial
// file is renamed to its final name. A failed export deletes the partial video.
void EditorExport::finish(EditorExportSource& source, Clock::time_point now, std::string& status) {
  Running& run = *running_;
  if (run.videoMode) {
    // Closed by the writer thread already; this only reads their statuses.
    const int videoStatus = run.video->close();
    const int rgbStatus = run.rgb->close();
    if (videoStatus != 0) {
      run.failed = true;
      if (run.message.empty()) run.message = "FFmpeg 退出码 " + std::to_string(videoStatus);
    }
    // An RGB status counts only if that encoder was started.
    if (run.rgbStarted && rgbStatus != 0) run.rgbFailed = true;
    std::error_code sizeError;
    const uintmax_t size = fs::file_size(run.partialPath, sizeError);
    if (sizeError || size == 0) {
      run.failed = true;
      if (run.message.empty()) run.message = "编码器未生成有效视频";
    }
    if (!run.failed) {
      std::error_code renameError;
      fs::rename(run.partialPath, run.finalPath, renameError);
      if (renameError) {
        run.failed = true;
        run.message = "无法完成输出文件：" + renameError.message();
      }
    }
    if (run.failed) removeIfSet(run.partialPath);
    // An RGB track is kept only beside the video it belongs to.
    if (run.rgbStarted && !run.rgbFailed && !run.failed) {
      std::error_code renameError;
      fs::rename(run.rgbPartialPath, run.rgbFinalPath, renameError);
      if (renameError) run.rgbFailed = true;
    }
    if (!run.rgbStarted || run.rgbFailed || run.failed) removeIfSet(run.rgbPartialPath);
    // The log stays whenever either encoder failed, and the status points to it.
    if (!run.failed && !run.rgbFailed) removeIfSet(run.logPath);
  }
  run.exporting = false;
  if (run.failed) {
    status = "导出失败：" + run.message;
    if (!run.logPath.empty()) status += "；日志：" + run.logPath;
    return;
  }
  if (run.rgbFailed) {
    status = "点云视频导出成功；RGB 视频导出失败；日志：" + run.logPath;
  } else {
    status = "导出成功: " + run.finalPath;
  }
  // A video whose RGB track failed still counts as a success and is recorded.
  recordSuccess(source, now, status);
}

// Each check below appends a note to the status and returns without writing when it fails. The
// version must still exist with the exported tracks, and the recording's fingerprint must match
// the one taken when it was opened.
void EditorExport::recordSuccess(EditorExportSource& source, Clock::time_point now, std::string& status) {
  Running& run = *running_;
  pcv0930::ProjectFile project;
  if (!project.load(source.mainPath)) {
    status += "；版本记录保存失败：" + project.error;
    return;
  }
  // contains avoids operator[] creating an entry for a version that was removed outside the
  // editor.
  json* entry = project.root.contains(run.version) ? &project.root[run.version] : nullptr;
  const json exported{{"tracks", tracksToJson(run.tracks)}};
  if (entry == nullptr || !pcv0930::validVersion(*entry) ||
      projectParametersForComparison(*entry) != projectParametersForComparison(exported)) {
    status += "；版本已被外部修改，成功区间未保存";
    return;
  }
  const std::string fingerprint = currentFingerprint(source.mainPath);
  if (fingerprint != source.openedFingerprint) {
    status += "；素材已改变，成功区间未保存";
    return;
  }

  // The cover file is named "<fingerprint>-<microseconds>.png", so each export gets its own cache
  // file.
  std::string coverName = fingerprint + "-" + std::to_string(sinceEpoch(now, 1000000)) + ".png";
  const fs::path coverFolder(pcv0930::coverDirectory());
  const fs::path coverFile = coverFolder / coverName;
  std::error_code folderError;
  fs::create_directories(coverFolder, folderError);
  // A cover that cannot be written leaves cache_file empty, but the range is still recorded.
  if (folderError || !savePng(coverFile.string(), run.cover)) {
    status += "；封面缓存写入失败，区间仍会保存";
    removeIfSet(coverFile.string());
    coverName.clear();
  }

  const pcv0930::ClockIndex& clock = *source.clock;
  json& editor = (*entry)["editor_0930"];
  if (!editor.is_object()) editor = json::object();
  editor["schema_version"] = 1;
  // Frame indices are zero-based and inclusive. rgb is true only if the RGB track was started and
  // finished.
  editor["last_successful_export"] = {{"start_frame", run.start},
                                      {"end_frame", run.end},
                                      {"frame_index_base", 0},
                                      {"range_inclusive", true},
                                      {"start_time", clock.text(run.start)},
                                      {"end_time", clock.text(run.end)},
                                      {"start_is_timecode", clock.isTC(run.start)},
                                      {"end_is_timecode", clock.isTC(run.end)},
                                      {"format", exportFormatName(run.format)},
                                      {"completed_at", utcText(now)},
                                      {"rgb", run.rgbEnabled && run.rgbStarted && !run.rgbFailed},
                                      {"rgb_flip_x", run.rgbFlipX},
                                      {"rgb_flip_y", run.rgbFlipY},
                                      {"source_fingerprint", fingerprint},
                                      {"flip_x", run.flipX},
                                      {"flip_y", run.flipY},
                                      {"width", run.width},
                                      {"height", run.height}};
  editor["cover"] = {{"frame_index", run.start}, {"source", "export"}, {"renderer_version", 2}, {"cache_file", coverName}};
  // If the project cannot be written, the fresh cover is deleted too, so no cover is cached
  // without a record.
  if (!project.write()) {
    status += "；媒体已导出，版本记录未保存：" + project.error;
    if (!coverName.empty()) removeIfSet(coverFile.string());
    return;
  }
  // Read, and reset, once by takeRecorded.
  run.recorded = true;
}

void EditorExport::requestCancel() {
  // step performs the cancel on its next call; with no export running, the request is dropped.
  if (running_->exporting) running_->cancelRequested = true;
}

bool EditorExport::exportStill(EditorExportSource& source, std::string& status) {
  FrameData frame;
  // RGB is read as well, though writeStill does not use it.
  if (source.reader == nullptr || source.currentFrame < 0 ||
      !source.reader->readFrame(static_cast<size_t>(source.currentFrame), frame, true)) {
    status = std::string(kStillFailed) + "无法读取当前帧";
    return false;
  }
  const char* const extension = settings.stillFormat == kStillPly   ? ".ply"
                                : settings.stillFormat == kStillSvg ? ".svg"
                                                                    : ".jpg";
  // Checked before the naming rule, which creates the parent folder.
  const bool sizeValid = settings.stillWidth > 0 && settings.stillHeight > 0 && hasDepthImage(frame);
  const std::string file =
      sizeValid ? exportFramePath(settings.stillFolder, extension, source.currentFrame, 1) : "";
  if (file.empty()) {
    status = std::string(kStillFailed) + "单帧输出参数无效";
    return false;
  }
  // Written next to the final name and renamed only when complete, so a file from an earlier
  // export is replaced only by a whole new one.
  const std::string temporary = file + ".partial-" + std::to_string(static_cast<long long>(getpid()));
  RenderParams params = source.currentParams;
  params.point_size = params.render_point_size;
  const ply_export::Comments comments = plyComments(source, source.currentFrame);
  std::string reason = writeStill(settings, frame, params, source.flipX, source.flipY, comments, temporary);
  if (reason.empty()) {
    std::error_code renameError;
    fs::rename(temporary, file, renameError);
    if (renameError) reason = renameError.message();
  }
  if (!reason.empty()) {
    removeIfSet(temporary);
    status = kStillFailed + reason;
    return false;
  }
  status = "单帧导出成功: " + file;
  return true;
}

bool EditorExport::exporting() const { return running_->exporting; }

bool EditorExport::finishing() const {
  return running_->exporting && running_->phase == Running::Phase::Finishing;
}

// Reaches framesTotal once failAt has moved current past end.
int EditorExport::framesDone() const { return running_->current - running_->start; }

int EditorExport::framesTotal() const { return running_->end - running_->start + 1; }

// std::exchange hands out each request once and clears it.
bool EditorExport::takeProgressDialogRequest() { return std::exchange(running_->progressDialogRequested, false); }

bool EditorExport::takeRecorded() { return std::exchange(running_->recorded, false); }

// Any value other than the three named formats gives "mov".
const char* exportFormatName(int format) {
  switch (format) {
    case kPngSequence:
      return "png_sequence";
    case kPlySequence:
      return "ply_sequence";
    case kMp4:
      return "mp4";
    default:
      return "mov";
  }
}

// An inclusive range: with 100 frames, end may be at most 99. An empty recording accepts no range.
bool rangeValid(int startFrame, int endFrame, int frameCount) {
  return startFrame >= 0 && endFrame >= startFrame && frameCount > 0 && endFrame <= frameCount - 1;
}

size_t noteCharacters(const std::string& text) {
  size_t count = 0;
  for (const char byte : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (2 bytes) and a
    // Chinese character (3 bytes) each count as 1.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Returns an empty string when the path is empty or the parent folder cannot be created.
std::string exportFramePath(const std::string& path, const std::string& extension, int frameIndex, int rangeFrames) {
  if (path.empty()) return {};
  std::error_code error;
  fs::path file;
  if (fs::is_directory(path, error)) {
    // A folder gets "frame_<index><extension>", for example "/out" with frame 7 and ".png" gives
    // "/out/frame_7.png". A trailing slash is not doubled.
    file = path + (path.back() == '/' ? "" : "/") + "frame_" + std::to_string(frameIndex) + extension;
  } else {
    file = path;
    // A file path for several PNG or PLY frames gets the index before its extension, for example
    // "clip.png" for frame 7 gives "clip_7.png". The recursive call passes 1, so the suffix is
    // added only once.
    if ((extension == ".png" || extension == ".ply") && rangeFrames > 1 && file.has_extension()) {
      const fs::path numbered =
          file.parent_path() / (file.stem().string() + "_" + std::to_string(frameIndex) + file.extension().string());
      return exportFramePath(numbered.string(), extension, frameIndex, 1);
    }
    // A path without an extension gets the requested one; a path with its own extension keeps it.
    if (!file.has_extension()) file += extension;
  }
  const fs::path parent = file.parent_path();
  // Creates missing parent folders; any error gives an empty answer.
  if (!parent.empty() && !fs::is_directory(parent, error)) {
    fs::create_directories(parent, error);
    if (error) return {};
  }
  return file.string();
}

}  // namespace media
