/*
 * Keeps the export dialogs' settings consistent: each size setter clamps the edited side and
 * derives the other at 5:3, exportRange checks the typed range and counts its RGB frames, and the
 * note helpers limit the note and cache it per recording version. prepareVideoDialog runs before
 * the video dialog opens, resetting the time fields and restoring the note that storeNote saved
 * under the same key.
 */
#include "editor_export_dialogs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace media {

namespace {

// Width per height at 5:3: 4800 wide gives 2880 high.
constexpr double kVideoAspect = 1.6666666666666667;
constexpr double kStillHeightPerWidth = 0.6;

}  // namespace

void setVideoWidth(EditorExportSettings& settings, int width) {
  settings.width = std::clamp(width, kMinOutputSide, kMaxOutputSide);
  // The cast truncates, so 4801 gives 2880.6 and then 2880.
  settings.height = static_cast<int>(settings.width / kVideoAspect);
}

void setVideoHeight(EditorExportSettings& settings, int height) {
  settings.height = std::clamp(height, kMinOutputSide, kMaxOutputHeight);
  // At the largest height, 9830 times 5/3 is 16383.33, truncated to 16383, which stays within
  // kMaxOutputSide.
  settings.width = static_cast<int>(settings.height * kVideoAspect);
}

void setStillWidth(EditorExportSettings& settings, int width) {
  settings.stillWidth = std::clamp(width, kMinOutputSide, kMaxOutputSide);
  // Rounds instead of truncating: 4801 times 0.6 gives 2881.
  settings.stillHeight = std::max(kMinOutputSide, static_cast<int>(std::lround(settings.stillWidth * kStillHeightPerWidth)));
}

void setStillHeight(EditorExportSettings& settings, int height) {
  settings.stillHeight = std::clamp(height, kMinOutputSide, kMaxOutputHeight);
  settings.stillWidth = std::min(kMaxOutputSide, static_cast<int>(std::lround(settings.stillHeight / kStillHeightPerWidth)));
}

ExportRange exportRange(const EditorExportSettings& settings, const pcv0930::ClockIndex& clock) {
  ExportRange range;
  // While either time field is being typed into, start and end are not yet final, so the range is
  // not valid.
  const bool typing = settings.startEdit.editing || settings.endEdit.editing;
  range.valid = !typing && rangeValid(settings.start, settings.end, static_cast<int>(clock.frameCount()));
  if (!range.valid) return range;
  range.frames = settings.end - settings.start + 1;
  range.rgbFrames = clock.rgbCount(settings.start, settings.end);
  // Only mp4 and mov carry an RGB track.
  range.rgbChoice = encodedFormat(settings.format) && range.rgbFrames > 0;
  return range;
}

bool noteTooLong(const EditorExportSettings& settings) {
  return noteCharacters(settings.note.data()) > kMaxNoteCharacters;
}

bool exportRangeEnabled(const EditorExportSettings& settings, const ExportRange& range) {
  return range.valid && !noteTooLong(settings);
}

bool exportAllEnabled(const EditorExportSettings& settings) { return !noteTooLong(settings); }

std::string noteCacheKey(const std::string& mainPath, const std::string& versionName) {
  return mainPath + "|" + versionName;
}

void storeNote(EditorExportSettings& settings, const std::string& key) { settings.noteCache[key] = settings.note.data(); }

void prepareVideoDialog(EditorExportSettings& settings, int start, int end, const pcv0930::ClockIndex& clock,
                        const std::string& noteKey) {
  settings.start = start;
  settings.end = end;
  settings.startEdit.reset(start, clock);
  settings.endEdit.reset(end, clock);
  // Clearing first leaves no bytes of an earlier note when the key has nothing cached.
  settings.note.fill('\0');
  const auto cached = settings.noteCache.find(noteKey);
  if (cached == settings.noteCache.end()) return;
  // Copies at most 4000 bytes, so the array's last byte stays the terminating zero and a longer
  // cached note is cut off.
  const size_t length = std::min(cached->second.size(), settings.note.size() - 1);
  std::memcpy(settings.note.data(), cached->second.data(), length);
}

}  // namespace media
