#pragma once
// The video editor's state and operations: playback, navigation, the keyframe sliders, undo and the
// frame refresh. No GUI and no GL; time comes in as `now` (seconds of the window library's clock).
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clock_index.h"
#include "editor_export.h"
#include "editor_export_dialogs.h"
#include "frame_data.h"
#include "frame_rate.h"
#include "pcv_reader.h"
#include "render_params.h"
#include "tracks.h"
#include "undo_history.h"

namespace tessaline {

inline constexpr const char* kLoadCompleteStatus = "加载完成";
// Begins the status of an editor on the readable part of a cut-short recording.
inline constexpr const char* kReadablePartStatusPrefix = "录像尾部不完整：";
inline constexpr const char* kPreviewFailedStatus = "预览失败（可能是FRM2且未启LZ4）";
inline constexpr const char* kEmptyCloudStatus = "点云为空（请检查距离/FOV）";
inline constexpr const char* kNoNewChangesToast = "没有新的参数改动";
inline constexpr const char* kVersionSavedPrefix = "已保存版本：";
inline constexpr const char* kPlayingKeyTooltip = "播放时不可编辑关键帧";
inline constexpr const char* kDeleteKeyTooltip = "删除当前关键帧";
inline constexpr const char* kAddKeyTooltip = "添加当前关键帧";
inline constexpr const char* kGlobalTimelineLabel = "全局";
inline constexpr double kToastSeconds = 3.0;
inline constexpr int kMaxPlaybackStepsPerFrame = 8;

// In the order of the interpolation modes.
inline constexpr std::array<const char*, kInterpolationModeCount> kInterpolationModeNames = {
    "线性", "缓入/缓出", "缓出", "缓入", "保持"};

// One parameter slider of the edit controls. The node positions' ranges depend on their neighbours
// (sliderRange); min and max here are their outer bounds.
struct TrackSlider {
  const char* track;
  const char* label;
  const char* format;
  float min;
  float max;
  const char* timelineLabel;
};
const std::array<TrackSlider, kTrackCount>& trackSliders();
// nullptr for an unknown track name.
const TrackSlider* findTrackSlider(const std::string& track);

struct VideoEditorState {
  std::unique_ptr<PcvReader> reader;
  pcv0930::ClockIndex clock;
  FrameData frame;
  int currentFrame = 0;
  ProjectTracks tracks;
  int fps = pcv0930::kFramesPerSecond;
  std::string savedBaseline;  // compact JSON of the parameters as loaded or last saved
  bool hasSelection = false;  // export selection, both frames included
  int inPoint = 0;
  int outPoint = 0;
  pcv0930::TimeEdit timeEdit;
  bool playing = false;
  double lastTick = 0.0;
  std::string selectedTrack;  // empty: the timeline shows the keys of every track
  RenderParams currentParams;
  std::vector<GpuPoint> points;  // of the current frame, for the viewer's vertex buffer
  ImageRGB rgbImage;             // the current frame's picture, flipped as shown
  bool flipX = false;
  bool flipY = false;
  bool rgbFlipX = false;
  bool rgbFlipY = false;
  int selectedMappingNode = -1;
  int safeArea = 0;  // index into the safe frames of the viewer
  bool rgbWindowVisible = false;
  bool placeRgbWindowOnce = true;
  bool refreshRequested = false;
  bool viewerNeedsRender = false;
  bool scrollTimeline = false;
  bool scrollKeySheet = false;
  bool firstEditorFrame = false;  // gives the timeline focus once after loading
  std::string toast;
  double toastTime = 0.0;
  std::string draggedTrack;  // the slider of the running drag gesture
  TrackHistory history;

  // Its settings and note cache outlive the recording (closeRecording keeps it). Its GL objects
  // need the frame loop's context, so the frame loop lets it go before the context ends.
  std::unique_ptr<media::EditorExport> exporter = std::make_unique<media::EditorExport>();
  media::ExportDialogRequests exportDialogs;
};

// Lets the recording go and returns every field but the export's settings to its default.
void closeRecording(VideoEditorState& editor);
// Returns the editing state to what a freshly loaded recording or version starts with.
void beginEditing(VideoEditorState& editor);

int frameCount(const VideoEditorState& editor);
bool exportRunning(const VideoEditorState& editor);
int lastFrame(const VideoEditorState& editor);  // 0 for an empty recording

// Playback. advancePlayback runs once per UI frame and returns the frames stepped.
void togglePlayback(VideoEditorState& editor, double now);
int advancePlayback(VideoEditorState& editor, double now);

// Timeline buttons and scrubbing; each stops playback.
void stepBackward(VideoEditorState& editor);
void stepForward(VideoEditorState& editor);
void jumpToPreviousKey(VideoEditorState& editor);
void jumpToNextKey(VideoEditorState& editor);
void setInPoint(VideoEditorState& editor);
void setOutPoint(VideoEditorState& editor);
// Moving to a frame by the scrubber, the keyframe sheet or the time field; the frame is clamped to
// the recording and the other two views are asked to follow.
enum class ScrubSource { Timeline, KeySheet, TimeField };
void scrubToFrame(VideoEditorState& editor, int frame, ScrubSource source);

// The "X" and "Y" checkboxes of the timeline and the RGB window's flips; each re-renders the frame.
enum class Flip { ViewX, ViewY, RgbX, RgbY };
void toggleFlip(VideoEditorState& editor, Flip flip);

// The keys the timeline shows: the selected track's, or with none selected every track's.
std::set<int> keyframeSet(const VideoEditorState& editor);
const char* timelineLabel(const VideoEditorState& editor);
void selectTrack(VideoEditorState& editor, const std::string& track);
void clearSelectedTrack(VideoEditorState& editor);

// The tracked sliders. A slider is editable only where its track has a key and never while playing
// or exporting.
float shownValue(const VideoEditorState& editor, const std::string& track);
struct SliderRange {
  float min = 0.0f;
  float max = 1.0f;
};
SliderRange sliderRange(const VideoEditorState& editor, const std::string& track);
bool hasKeyHere(const VideoEditorState& editor, const std::string& track);
bool keyEditable(const VideoEditorState& editor, const std::string& track);
// A drag is one gesture and one undo step. beginSliderDrag refuses a slider that is not editable.
bool beginSliderDrag(VideoEditorState& editor, const std::string& track);
// True when the value changed.
bool dragSliderTo(VideoEditorState& editor, const std::string& track, float value);
void endSliderDrag(VideoEditorState& editor);
// The arrow keys: direction -1 or +1, one step of the format's last digit.
bool nudgeSlider(VideoEditorState& editor, const std::string& track, int direction);

struct KeyDiamond {
  bool filled = false;
  const char* tooltip = kAddKeyTooltip;
};
KeyDiamond keyDiamond(const VideoEditorState& editor, const std::string& track);
// Deletes the key here or adds one holding the shown value; ignored (false) while playing.
bool clickKeyDiamond(VideoEditorState& editor, const std::string& track);

// The "##Interp" combo: shown when the selected track has a key at the current frame.
bool interpolationComboShown(const VideoEditorState& editor);
int currentKeyMode(const VideoEditorState& editor);
bool setInterpolationMode(VideoEditorState& editor, int mode);

// The mapping strip: a click at (x, y) within 12 pixels of a node selects the nearest such node;
// ignored while playing. The strip's rectangle starts at (left, top) and is width wide.
inline constexpr float kMappingStripHeight = 40.0f;
inline constexpr float kMappingStripInset = 12.0f;
inline constexpr float kMappingNodeReach = 12.0f;
void clickMappingStrip(VideoEditorState& editor, float x, float y, float left, float top, float width);

bool canUndo(const VideoEditorState& editor);
bool canRedo(const VideoEditorState& editor);
bool undo(VideoEditorState& editor);
bool redo(VideoEditorState& editor);

// Compares the tracks with the saved baseline.
bool hasUnsavedChanges(const VideoEditorState& editor);

// What a refresh leaves for the GL side: the point buffer and the RGB texture to upload.
struct FrameRefresh {
  bool ran = false;
  bool decoded = false;
  bool uploadPoints = false;
  bool uploadRgb = false;
};
// Runs when a refresh was requested: decodes the current frame with its picture, recomputes the
// parameters and the points, and applies the status rules.
FrameRefresh refreshFrame(VideoEditorState& editor, std::string& status);

// The media path as the edit controls show it: its last two folders and the file name.
std::string shortMediaPath(const std::string& path);
// Whether the edit controls show the status text: failures and the end of an export only.
bool editControlsShowStatus(const std::string& status);

bool toastVisible(const VideoEditorState& editor, double now);
void showToast(VideoEditorState& editor, const std::string& text, double now);

}  // namespace tessaline
