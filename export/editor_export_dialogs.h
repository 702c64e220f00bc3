#pragma once
// The rules of the export dialogs that are not layout: the locked aspect of the two output sizes,
// whether the chosen range can be exported and what it holds, the note's limit and cache, and
// what the editor's buttons set up before a dialog opens. No GUI library.
#include <cstdint>
#include <string>

#include "clock_index.h"
#include "editor_export.h"

namespace media {

inline constexpr int kMinOutputSide = 100;
inline constexpr int kMaxOutputSide = 16384;
// The tallest 5:3 picture whose width stays within kMaxOutputSide.
inline constexpr int kMaxOutputHeight = 9830;
inline constexpr int kMaxBitrate = 16384;

// The video size: an edited side below 100 becomes 100 and the other follows at 5:3. A height
// that would need a width beyond the limit is held at kMaxOutputHeight.
void setVideoWidth(EditorExportSettings& settings, int width);
void setVideoHeight(EditorExportSettings& settings, int height);
// The still size, 5:3 by rounding.
void setStillWidth(EditorExportSettings& settings, int width);
void setStillHeight(EditorExportSettings& settings, int height);

// What the video dialog says about its time fields' range.
struct ExportRange {
  bool valid = false;     // neither field is being typed into and 0 <= start <= end <= last frame
  int frames = 0;         // end - start + 1, both ends included
  uint64_t rgbFrames = 0; // frames of the range with an RGB picture
  bool rgbChoice = false; // the "导出 RGB 轨道" checkbox is offered
};
ExportRange exportRange(const EditorExportSettings& settings, const pcv0930::ClockIndex& clock);

bool noteTooLong(const EditorExportSettings& settings);
bool exportRangeEnabled(const EditorExportSettings& settings, const ExportRange& range);
bool exportAllEnabled(const EditorExportSettings& settings);

// main path + "|" + version name
std::string noteCacheKey(const std::string& mainPath, const std::string& versionName);
void storeNote(EditorExportSettings& settings, const std::string& key);

// Which dialog the editor's buttons asked for; the dialogs' drawing opens it.
struct ExportDialogRequests {
  bool video = false;
  bool still = false;
};

// "导出视频": the time fields on start and end, the note the cache holds for key (else empty).
void prepareVideoDialog(EditorExportSettings& settings, int start, int end, const pcv0930::ClockIndex& clock,
                        const std::string& noteKey);

}  // namespace media
