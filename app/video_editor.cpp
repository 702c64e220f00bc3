/*
 * Implements the video editor's state changes on VideoEditorState without drawing: playback
 * timing, stepping and key jumps, in and out points, and key and slider edits recorded through
 * TrackHistory. Edits set refreshRequested, and refreshFrame turns that into a decoded frame,
 * params, points and an RGB picture. A slider drag is one gesture from beginSliderDrag to
 * endSliderDrag. Nudges, key clicks, undo and redo are refused while a gesture is open, playback
 * runs or an export runs.
 */
#include "video_editor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>
#include <stb_image.h>

#include "project_file.h"
#include "video_renderer.h"

namespace tessaline {

namespace {

// In the order of trackNames().
const std::array<TrackSlider, kTrackCount> kTrackSliders = {{
    {"point_size", "##curr_size", "预览: %.1f", 0.1f, 50.0f, "点尺寸-预览"},
    {"render_point_size", "##rend_size", "渲染: %.1f", 0.1f, 50.0f, "点尺寸-渲染"},
    {"sampling_ratio", "##sampling_ratio", "采样比例: %.2f", 0.2f, 1.0f, "采样比例"},
    {"max_dist", "##max_dist", "最大: %.2f", 0.1f, 15.0f, "映射-最大"},
    {"fov", "##cam_fov", "FOV: %.1f", 5.0f, 80.0f, "相机-FOV"},
    {"cam_z", "##cam_z", "Z: %.2f", 1.0f, 10.0f, "相机-Z"},
    {"cam_x", "##cam_x", "X: %.2f", -5.0f, 5.0f, "相机-X"},
    {"slider_pos_0", "##pos_slider", "位置: %.3f", 0.0f, 1.0f, "映射-位置1"},
    {"slider_pos_1", "##pos_slider", "位置: %.3f", 0.0f, 1.0f, "映射-位置2"},
    {"slider_pos_2", "##pos_slider", "位置: %.3f", 0.0f, 1.0f, "映射-位置3"},
    {"slider_gray_0", "##gray_slider", "灰度: %.3f", 0.0f, 1.0f, "映射-灰度1"},
    {"slider_gray_1", "##gray_slider", "灰度: %.3f", 0.0f, 1.0f, "映射-灰度2"},
    {"slider_gray_2", "##gray_slider", "灰度: %.3f", 0.0f, 1.0f, "映射-灰度3"},
}};

// The parameter a track drives, in the order of trackNames(); nullptr for an unknown name.
float* paramField(RenderParams& params, const std::string& track) {
  // Matched to trackNames() by index, so both lists must keep one order.
  const std::array<float*, kTrackCount> fields = {
      &params.point_size,    &params.render_point_size, &params.sampling_ratio, &params.max_dist,
      &params.fov,           &params.camera_pos[2],     &params.camera_pos[0],  &params.slider_pos_0,
      &params.slider_pos_1,  &params.slider_pos_2,      &params.slider_gray_0,  &params.slider_gray_1,
      &params.slider_gray_2};
  const auto& names = trackNames();
  for (size_t i = 0; i < kTrackCount; ++i) {
    if (track == names[i]) return fields[i];
  }
  return nullptr;
}

const KeyframeNode* keyHere(const VideoEditorState& editor, const std::string& track) {
  const ParameterTrack* found = findTrack(editor.tracks, track);
  if (!found) return nullptr;
  // Only a key exactly at currentFrame counts; an unknown track also gives null.
  const auto key = found->keys.find(editor.currentFrame);
  return key == found->keys.end() ? nullptr : &key->second;
}

bool editingBlocked(const VideoEditorState& editor) { return editor.playing || exportRunning(editor); }

void stopPlayback(VideoEditorState& editor) {
  // Stopping ends any drag, so its gesture is recorded as one step before the frame moves.
  editor.playing = false;
  endSliderDrag(editor);
}

void goToFrame(VideoEditorState& editor, int frame) {
  // Clamped to [0, lastFrame], e.g. -1 becomes 0; the next refreshFrame decodes the new frame.
  editor.currentFrame = std::clamp(frame, 0, lastFrame(editor));
  editor.refreshRequested = true;
}

void requestBothScrolls(VideoEditorState& editor) {
  editor.scrollTimeline = true;
  editor.scrollKeySheet = true;
}

// The key here takes value; false when there is no key or the value is the same.
bool writeKeyValue(VideoEditorState& editor, const std::string& track, float value) {
  ParameterTrack* edited = findTrack(editor.tracks, track);
  const KeyframeNode* key = keyHere(editor, track);
  if (!edited || !key || key->value == value) return false;
  // The key is updated and the value is mirrored into currentParams, so the slider shows it before
  // the refresh recomputes the frame's params.
  edited->setKeyValue(editor.currentFrame, value);
  *paramField(editor.currentParams, track) = value;
  editor.refreshRequested = true;
  return true;
}

// 10^-d for the digit d after "%." in format, else 1.
float nudgeStep(const char* format) {
  const char* precision = std::strstr(format, "%.");
  // Only a digit 0 to 6 after "%." sets the step: "%.2f" gives 0.01, "%.1f" gives 0.1, and a
  // format without "%." gives 1.
  if (!precision || precision[2] < '0' || precision[2] > '6') return 1.0f;
  return std::pow(10.0f, -static_cast<float>(precision[2] - '0'));
}

// The frame's picture as shown: decoded to RGB and flipped; empty when absent or undecodable.
ImageRGB decodePicture(const std::vector<uint8_t>& jpeg, bool flipX, bool flipY) {
  ImageRGB image;
  if (jpeg.empty()) return image;
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &width, &height, &channels, 3);
  if (!pixels) return image;
  image.width = width;
  image.height = height;
  image.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height * 3);
  stbi_image_free(pixels);
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  // flipX mirrors each row by swapping 3-byte pixels from both ends inward, e.g. width 4 swaps 0↔3
  // and 1↔2; flipY then swaps whole rows top with bottom.
  for (int y = 0; flipX && y < height; ++y) {
    uint8_t* row = image.pixels.data() + y * rowBytes;
    for (int left = 0, right = width - 1; left < right; ++left, --right) {
      std::swap_ranges(row + left * 3, row + left * 3 + 3, row + right * 3);
    }
  }
  for (int top = 0, bottom = height - 1; flipY && top < bottom; ++top, --bottom) {
    std::swap_ranges(image.pixels.begin() + top * rowBytes, image.pixels.begin() + (top + 1) * rowBytes,
                     image.pixels.begin() + bottom * rowBytes);
  }
  return image;
}

bool informationalStatus(const std::string& status) {
  // Only these statuses may be replaced by refreshFrame; any other text stays.
  return status.empty() || status == kLoadCompleteStatus || status == kEmptyCloudStatus;
}

}  // namespace

const std::array<TrackSlider, kTrackCount>& trackSliders() { return kTrackSliders; }

const TrackSlider* findTrackSlider(const std::string& track) {
  for (const TrackSlider& slider : kTrackSliders) {
    if (track == slider.track) return &slider;
  }
  return nullptr;
}

void closeRecording(VideoEditorState& editor) {
  VideoEditorState fresh;
  // The exporter is moved into the fresh state first, so it survives while every other field
  // resets.
  std::swap(fresh.exporter, editor.exporter);
  std::swap(editor, fresh);
}

void beginEditing(VideoEditorState& editor) {
  editor.playing = false;
  editor.lastTick = 0.0;
  editor.selectedTrack.clear();
  editor.currentParams = RenderParams{};
  editor.points.clear();
  editor.rgbImage = ImageRGB{};
  editor.flipX = false;
  editor.flipY = false;
  editor.rgbFlipX = false;
  editor.rgbFlipY = false;
  editor.selectedMappingNode = -1;
  editor.safeArea = 0;
  editor.rgbWindowVisible = false;
  editor.placeRgbWindowOnce = true;
  editor.refreshRequested = true;
  editor.viewerNeedsRender = false;
  editor.scrollTimeline = false;
  editor.scrollKeySheet = false;
  editor.firstEditorFrame = true;
  editor.toast.clear();
  editor.toastTime = 0.0;
  editor.draggedTrack.clear();
  // History is cleared so undo cannot reach an earlier recording; tracks, reader, currentFrame and
  // the in and out points stay.
  editor.history.clear();
  editor.timeEdit.reset(editor.currentFrame, editor.clock);
}

int frameCount(const VideoEditorState& editor) {
  return editor.reader ? static_cast<int>(editor.reader->frameCount()) : 0;
}

// exporter must be set: it is dereferenced here.
bool exportRunning(const VideoEditorState& editor) { return editor.exporter->exporting(); }

// Also 0 for an empty recording, so clamping to [0, lastFrame] never gets an inverted range.
int lastFrame(const VideoEditorState& editor) { return std::max(frameCount(editor) - 1, 0); }

void togglePlayback(VideoEditorState& editor, double now) {
  endSliderDrag(editor);
  editor.playing = !editor.playing;
  // lastTick restarts at now, so the first step comes one interval after the toggle.
  editor.lastTick = now;
}

int advancePlayback(VideoEditorState& editor, double now) {
  if (!editor.playing || frameCount(editor) == 0 || exportRunning(editor) || editor.fps <= 0) return 0;
  const double interval = 1.0 / editor.fps;
  int steps = 0;
  // Each step takes one interval from lastTick rather than jumping to now, so leftover time
  // carries over: fps 10, lastTick 2.0 and now 2.25 give two steps and lastTick 2.2.
  while (steps < kMaxPlaybackStepsPerFrame && now - editor.lastTick >= interval) {
    // Past the last frame playback wraps to 0.
    editor.currentFrame = editor.currentFrame >= lastFrame(editor) ? 0 : editor.currentFrame + 1;
    editor.lastTick += interval;
    ++steps;
  }
  if (steps > 0) {
    requestBothScrolls(editor);
    editor.refreshRequested = true;
  } else if (editor.lastTick == 0.0) {
    editor.lastTick = now;
  }
  return steps;
}

void stepBackward(VideoEditorState& editor) {
  stopPlayback(editor);
  goToFrame(editor, editor.currentFrame - 1);
  requestBothScrolls(editor);
}

void stepForward(VideoEditorState& editor) {
  stopPlayback(editor);
  goToFrame(editor, editor.currentFrame + 1);
  requestBothScrolls(editor);
}

void jumpToPreviousKey(VideoEditorState& editor) {
  // Requested even when no key is found, so both strips return to the current frame.
  requestBothScrolls(editor);
  const std::set<int> keys = keyframeSet(editor);
  // The key before lower_bound is the nearest earlier one: keys {-5, 10, 40} at frame 40 give 10,
  // while at frame 10 the earlier key -5 is ignored.
  auto found = keys.lower_bound(editor.currentFrame);
  if (found == keys.begin()) return;
  --found;
  if (*found < 0) return;
  stopPlayback(editor);
  goToFrame(editor, *found);
}

void jumpToNextKey(VideoEditorState& editor) {
  requestBothScrolls(editor);
  const std::set<int> keys = keyframeSet(editor);
  // upper_bound gives the first key after the frame; max with -1 keeps a negative currentFrame
  // from landing on negative keys.
  const auto found = keys.upper_bound(std::max(editor.currentFrame, -1));
  // Keys past the end of the recording are kept in the version but cannot be shown.
  if (found == keys.end() || *found > lastFrame(editor)) return;
  stopPlayback(editor);
  goToFrame(editor, *found);
}

void setInPoint(VideoEditorState& editor) {
  stopPlayback(editor);
  editor.inPoint = editor.currentFrame;
  // Without a selection the out point goes to the last frame; an existing one is raised to the new
  // in point if below it: 20–30 at frame 50 becomes 50–50.
  editor.outPoint = std::max(editor.currentFrame, editor.hasSelection ? editor.outPoint : lastFrame(editor));
  editor.hasSelection = true;
}

void setOutPoint(VideoEditorState& editor) {
  stopPlayback(editor);
  editor.outPoint = editor.currentFrame;
  // The in point is kept unless it lies above the new out point; without a selection it starts at
  // 0.
  editor.inPoint = std::min(editor.currentFrame, editor.hasSelection ? editor.inPoint : 0);
  editor.hasSelection = true;
}

void scrubToFrame(VideoEditorState& editor, int frame, ScrubSource source) {
  stopPlayback(editor);
  goToFrame(editor, frame);
  // The control that scrubbed already shows the frame, so only the others are reset or scrolled.
  if (source != ScrubSource::TimeField) editor.timeEdit.reset(editor.currentFrame, editor.clock);
  if (source != ScrubSource::Timeline) editor.scrollTimeline = true;
  if (source != ScrubSource::KeySheet) editor.scrollKeySheet = true;
}

void toggleFlip(VideoEditorState& editor, Flip flip) {
  bool& flag = flip == Flip::ViewX  ? editor.flipX
               : flip == Flip::ViewY ? editor.flipY
               : flip == Flip::RgbX  ? editor.rgbFlipX
                                     : editor.rgbFlipY;
  flag = !flag;
  editor.refreshRequested = true;
}

std::set<int> keyframeSet(const VideoEditorState& editor) {
  std::set<int> keys;
  const auto add = [&keys](const ParameterTrack& track) {
    for (const auto& key : track.keys) keys.insert(key.first);
  };
  if (!editor.selectedTrack.empty()) {
    if (const ParameterTrack* track = findTrack(editor.tracks, editor.selectedTrack)) add(*track);
    // With a track selected, only its keys count; a name not in tracks gives an empty set.
    return keys;
  }
  // This relies on tracks holding every name of trackNames(); the result is their union.
  for (const char* name : trackNames()) add(*findTrack(editor.tracks, name));
  return keys;
}

const char* timelineLabel(const VideoEditorState& editor) {
  const TrackSlider* slider = findTrackSlider(editor.selectedTrack);
  return slider ? slider->timelineLabel : kGlobalTimelineLabel;
}

void selectTrack(VideoEditorState& editor, const std::string& track) { editor.selectedTrack = track; }

void clearSelectedTrack(VideoEditorState& editor) { editor.selectedTrack.clear(); }

float shownValue(const VideoEditorState& editor, const std::string& track) {
  RenderParams params = editor.currentParams;
  const float* field = paramField(params, track);
  return field ? *field : 0.0f;
}

SliderRange sliderRange(const VideoEditorState& editor, const std::string& track) {
  const RenderParams& params = editor.currentParams;
  // The position sliders are bounded by their neighbours, so they stay in order: 0.2, 0.5, 0.8
  // give the middle one [0.2, 0.8].
  if (track == "slider_pos_0") return {0.0f, params.slider_pos_1};
  if (track == "slider_pos_1") return {params.slider_pos_0, params.slider_pos_2};
  if (track == "slider_pos_2") return {params.slider_pos_1, 1.0f};
  const TrackSlider* slider = findTrackSlider(track);
  return slider ? SliderRange{slider->min, slider->max} : SliderRange{};
}

bool hasKeyHere(const VideoEditorState& editor, const std::string& track) { return keyHere(editor, track) != nullptr; }

bool keyEditable(const VideoEditorState& editor, const std::string& track) {
  return hasKeyHere(editor, track) && !editingBlocked(editor);
}

bool beginSliderDrag(VideoEditorState& editor, const std::string& track) {
  // Any earlier drag is closed first, so each gesture records its own step.
  endSliderDrag(editor);
  if (!keyEditable(editor, track)) return false;
  editor.draggedTrack = track;
  editor.history.beginGesture(editor.tracks);
  return true;
}

bool dragSliderTo(VideoEditorState& editor, const std::string& track, float value) {
  // Writes only for the track being dragged; non-finite values are dropped.
  if (editor.draggedTrack != track || !keyEditable(editor, track) || !std::isfinite(value)) return false;
  const SliderRange range = sliderRange(editor, track);
  // std::clamp needs min ≤ max; if crossed neighbours invert the range, max(min, max) pins the
  // value to min.
  return writeKeyValue(editor, track, std::clamp(value, range.min, std::max(range.min, range.max)));
}

void endSliderDrag(VideoEditorState& editor) {
  if (editor.draggedTrack.empty()) return;
  // The whole drag becomes one history step, or none if the tracks end unchanged.
  editor.history.endGesture(editor.tracks);
  editor.draggedTrack.clear();
}

bool nudgeSlider(VideoEditorState& editor, const std::string& track, int direction) {
  const TrackSlider* slider = findTrackSlider(track);
  // Refused during a drag so the nudge does not merge into the drag's step.
  if (!slider || direction == 0 || !keyEditable(editor, track) || editor.history.gestureOpen()) return false;
  const float step = nudgeStep(slider->format);
  const SliderRange range = sliderRange(editor, track);
  // Moves by one step of the shown precision and snaps to it: 0.347 with "%.2f" nudged up gives
  // round(35.7)·0.01 = 0.36.
  const float nudged = std::round((shownValue(editor, track) + direction * step) / step) * step;
  const ProjectTracks before = editor.tracks;
  if (!writeKeyValue(editor, track, std::clamp(nudged, range.min, std::max(range.min, range.max)))) return false;
  // A step is recorded only if the write changed the key.
  editor.history.record(before, editor.tracks);
  return true;
}

KeyDiamond keyDiamond(const VideoEditorState& editor, const std::string& track) {
  const bool filled = hasKeyHere(editor, track);
  if (editor.playing) return {filled, kPlayingKeyTooltip};
  return {filled, filled ? kDeleteKeyTooltip : kAddKeyTooltip};
}

bool clickKeyDiamond(VideoEditorState& editor, const std::string& track) {
  ParameterTrack* edited = findTrack(editor.tracks, track);
  if (!edited || editingBlocked(editor) || editor.history.gestureOpen()) return false;
  selectTrack(editor, track);
  const ProjectTracks before = editor.tracks;
  if (hasKeyHere(editor, track)) {
    edited->removeKey(editor.currentFrame);
  } else {
    // A new key takes the value currently shown at this frame.
    edited->addKey(editor.currentFrame, shownValue(editor, track));
  }
  editor.history.record(before, editor.tracks);
  editor.refreshRequested = true;
  return true;
}

bool interpolationComboShown(const VideoEditorState& editor) { return hasKeyHere(editor, editor.selectedTrack); }

int currentKeyMode(const VideoEditorState& editor) {
  const KeyframeNode* key = keyHere(editor, editor.selectedTrack);
  return key ? key->mode : kInterpolationLinear;
}

bool setInterpolationMode(VideoEditorState& editor, int mode) {
  // Only an export blocks this, not playback; an unchanged or out-of-range mode records nothing.
  if (mode < 0 || mode >= kInterpolationModeCount || exportRunning(editor) || !interpolationComboShown(editor) ||
      currentKeyMode(editor) == mode) {
    return false;
  }
  const ProjectTracks before = editor.tracks;
  // findTrack is non-null here: interpolationComboShown found a key on this track.
  findTrack(editor.tracks, editor.selectedTrack)->setKeyMode(editor.currentFrame, mode);
  editor.history.record(before, editor.tracks);
  editor.refreshRequested = true;
  return true;
}

void clickMappingStrip(VideoEditorState& editor, float x, float y, float left, float top, float width) {
  if (editor.playing) return;
  const RenderParams& params = editor.currentParams;
  const std::array<float, 3> positions = {params.slider_pos_0, params.slider_pos_1, params.slider_pos_2};
  const float usableWidth = width - 2 * kMappingStripInset;
  const float middle = top + kMappingStripHeight / 2;
  float nearest = kMappingNodeReach;
  for (int node = 0; node < 3; ++node) {
    // A node sits at left + inset + position × usable width on the strip's middle line, e.g. width
    // 200 and inset 10 put 0.5 at left + 100. The nearest node within kMappingNodeReach wins; on a
    // tie the later node wins, and with none in reach the selection stays.
    const float distance = std::hypot(x - (left + kMappingStripInset + positions[node] * usableWidth), y - middle);
    if (distance <= nearest) {
      nearest = distance;
      editor.selectedMappingNode = node;
    }
  }
}

bool canUndo(const VideoEditorState& editor) {
  return !editingBlocked(editor) && !editor.history.gestureOpen() && editor.history.canUndo();
}

bool canRedo(const VideoEditorState& editor) {
  return !editingBlocked(editor) && !editor.history.gestureOpen() && editor.history.canRedo();
}

bool undo(VideoEditorState& editor) {
  if (!canUndo(editor) || !editor.history.undo(editor.tracks)) return false;
  editor.refreshRequested = true;
  return true;
}

bool redo(VideoEditorState& editor) {
  if (!canRedo(editor) || !editor.history.redo(editor.tracks)) return false;
  editor.refreshRequested = true;
  return true;
}

bool hasUnsavedChanges(const VideoEditorState& editor) {
  try {
    const nlohmann::json edit = projectParametersForComparison({{"tracks", tracksToJson(editor.tracks)}});
    // An unreadable baseline counts as the unedited recording, so that no edit is dropped unasked.
    nlohmann::json baseline = nlohmann::json::parse(editor.savedBaseline, nullptr, false);
    // Parsing without exceptions yields a discarded value on bad text, which is not an object.
    if (!baseline.is_object()) baseline = nlohmann::json::object();
    return edit != projectParametersForComparison(baseline);
  } catch (...) {
    // Any throw reports no unsaved changes.
    return false;
  }
}

FrameRefresh refreshFrame(VideoEditorState& editor, std::string& status) {
  FrameRefresh refresh;
  if (!editor.refreshRequested) return refresh;
  // Cleared before reading, so a failed read is not retried every frame.
  editor.refreshRequested = false;
  if (frameCount(editor) == 0) return refresh;
  refresh.ran = true;
  FrameData frame;
  if (!editor.reader->readFrame(static_cast<size_t>(editor.currentFrame), frame, true)) {
    // On a failed read the previous frame, params and points stay, and only the RGB window is
    // hidden.
    status = kPreviewFailedStatus;
    editor.rgbWindowVisible = false;
    return refresh;
  }
  editor.frame = std::move(frame);
  refresh.decoded = true;
  // Params come from the tracks at this frame, the frame and the reader's base metadata; the
  // points use the new max_dist and sampling_ratio.
  editor.currentParams =
      paramsForFrameIndex(editor.currentFrame, editor.frame, editor.reader->baseMetaJson(), editor.tracks);
  editor.points = buildGpuPoints(editor.frame, editor.currentParams.max_dist, editor.currentParams.sampling_ratio);
  refresh.uploadPoints = true;
  editor.rgbImage = decodePicture(editor.frame.rgbJpeg, editor.rgbFlipX, editor.rgbFlipY);
  editor.rgbWindowVisible = !editor.rgbImage.empty();
  refresh.uploadRgb = editor.rgbWindowVisible;
  // An error status is kept; only an informational one is replaced by the empty-cloud text or
  // cleared.
  if (informationalStatus(status)) status = editor.points.empty() ? kEmptyCloudStatus : "";
  editor.viewerNeedsRender = true;
  return refresh;
}

bool toastVisible(const VideoEditorState& editor, double now) {
  return !editor.toast.empty() && now - editor.toastTime < kToastSeconds;
}

void showToast(VideoEditorState& editor, const std::string& text, double now) {
  editor.toast = text;
  editor.toastTime = now;
}

std::string shortMediaPath(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string text = part.string();
    if (!text.empty() && text != "/") parts.push_back(text);
  }
  // Keeps the last three named components joined by '/': "/data/a/b/c.bin" gives "a/b/c.bin", with
  // the root "/" skipped.
  const size_t first = parts.size() > 3 ? parts.size() - 3 : 0;
  std::string shortened;
  for (size_t i = first; i < parts.size(); ++i) shortened += (i == first ? "" : "/") + parts[i];
  return shortened;
}

bool editControlsShowStatus(const std::string& status) {
  // Failure texts, export success and cancel texts, and statuses starting with
  // kReadablePartStatusPrefix are shown; rfind at 0 is a prefix test.
  return status.find("失败") != std::string::npos || status.find("导出成功") != std::string::npos ||
         status.rfind(kReadablePartStatusPrefix, 0) == 0 ||
         status == "导出已取消";
}

}  // namespace tessaline
