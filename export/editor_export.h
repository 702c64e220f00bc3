#pragma once
// The video editor's own export: the settings of its two dialogs, the start of a video export,
// one exported frame per UI frame on the frame loop's GL context, cancelling, finishing, the
// success record in the project file, and the still export (JPG or SVG). No GUI library; time
// comes in as `now`.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "clock_index.h"
#include "pcv_reader.h"
#include "render_params.h"
#include "tracks.h"

namespace media {

using Clock = std::chrono::system_clock;

// What the export borrows from the editor for one call.
struct EditorExportSource {
  PcvReader* reader = nullptr;
  const pcv0930::ClockIndex* clock = nullptr;
  const ProjectTracks* tracks = nullptr;
  std::string mainPath;           // the recording's main file
  std::string projectPrefix;      // names the versions and the output files
  std::string openedFingerprint;  // of the recording's files when it was opened
  // The editor's current version and saved baseline; a start that saves a version replaces both.
  std::string* versionName = nullptr;
  std::string* savedBaseline = nullptr;
  bool flipX = false;
  bool flipY = false;
  bool rgbFlipX = false;
  bool rgbFlipY = false;
  int currentFrame = 0;          // the still export's frame
  RenderParams currentParams;    // the still export's parameters
};

// The video formats of the export dialog, the batch queue and the job document.
enum VideoFormat : int { kPngSequence = 0, kMp4 = 1, kMov = 2, kPlySequence = 3 };
// Formats that ffmpeg encodes: their sizes must be even and they may carry an RGB track.
inline bool encodedFormat(int format) { return format == kMp4 || format == kMov; }

// What the dialogs show in place of a picture size for PLY output.
inline constexpr const char* kPlyFormatText = "PLY 点云 · 每个点的位置（米）与颜色，可在三维软件中打开。";

// Still formats of "导出单帧".
enum StillFormat : int { kStillJpg = 0, kStillSvg = 1, kStillPly = 2 };

// Kept while the editor is open.
struct EditorExportSettings {
  std::string videoFolder;
  std::string stillFolder;
  int format = kMov;
  int width = 4800;
  int height = 2880;
  int bitrate = 100;
  int frameRate = 24;
  bool rgbWanted = true;
  std::array<char, 4001> note{};
  int start = 0;
  int end = 0;
  pcv0930::TimeEdit startEdit;
  pcv0930::TimeEdit endEdit;
  int stillFormat = kStillJpg;
  int stillWidth = 4800;
  int stillHeight = 2880;
  // main path + "|" + version name -> note
  std::map<std::string, std::string> noteCache;
};

class EditorExport {
 public:
  EditorExport();
  // Releases the GL objects (call on the thread that owns the context); a video export still
  // running is dropped with its partial files.
  ~EditorExport();
  EditorExport(const EditorExport&) = delete;
  EditorExport& operator=(const EditorExport&) = delete;

  EditorExportSettings settings;

  // "导出范围" / "导出全部": true when the export started (the dialog then closes); a refusal
  // leaves its text in status.
  bool start(EditorExportSource& source, int startFrame, int endFrame, Clock::time_point now, std::string& status);
  // Once per UI frame while exporting(): one source frame, or the cancel, or the finish.
  void step(EditorExportSource& source, Clock::time_point now, std::string& status);
  // The progress dialog's "取消".
  void requestCancel();
  // "导出" of the still dialog; synchronous.
  bool exportStill(EditorExportSource& source, std::string& status);

  bool exporting() const;
  // Every frame is handed over and the encoders are finishing their files.
  bool finishing() const;
  int framesDone() const;   // current - start
  int framesTotal() const;  // end - start + 1
  // True once after an export started: the editor opens "导出进度".
  bool takeProgressDialogRequest();
  // True once after a success was written into the project file: the editor reloads its copy of
  // the project file and the browser rebuilds its previews.
  bool takeRecorded();

 private:
  void exportFrame(EditorExportSource& source);
  void finish(EditorExportSource& source, Clock::time_point now, std::string& status);
  void recordSuccess(EditorExportSource& source, Clock::time_point now, std::string& status);

  struct Running;
  std::unique_ptr<Running> running_;
};

// Answer of a start while an export runs, and of the editor's "<< 返回" meanwhile.
inline constexpr const char* kExportRunningStatus = "请先取消或完成导出";
// The status line and the progress dialog while the encoders finish their files.
inline constexpr const char* kExportFinishingStatus = "完成编码中...";

// start <= end, both inside a recording of frameCount frames.
bool rangeValid(int startFrame, int endFrame, int frameCount);

// An export record's "format": "png_sequence", "mp4", "mov" or "ply_sequence".
const char* exportFormatName(int format);

// "%zu / 1000": UTF-8 code points (bytes that are not continuation bytes).
size_t noteCharacters(const std::string& text);
inline constexpr size_t kMaxNoteCharacters = 1000;

// The file of a PNG or PLY frame or a still: path, extension (".png", ".ply", ".jpg", ".svg"),
// frame index and the number of frames of the range. Empty when it cannot be made.
std::string exportFramePath(const std::string& path, const std::string& extension, int frameIndex, int rangeFrames);

}  // namespace media
