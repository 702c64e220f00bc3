/*
 * Tests the video editor's state functions on recordings that the opening fixture writes into its
 * folder and opens through the listing, the same path the program takes. Each test drives
 * stepping, playback, key editing, undo, saving and frame refresh, then checks the editor state,
 * the status line and the files on disk. VideoEditorTest's helpers fix the order of the opening
 * calls, so every test starts on the editor screen. Clock values given to playback and saving are
 * seconds, counted as offsets from kStart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "opening_fixture.h"
#include "picture_fixture.h"
#include "video_editor.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Clock value, in seconds, at which the tests start playback or save. Later times are written as
// offsets from it, so only the differences matter.
constexpr double kStart = 100.0;
// One recording frame at 24 frames per second. For example, 0.5 s of elapsed time makes 0.5 × 24 =
// 12 frames due.
constexpr double kFrameInterval = 1.0 / 24;

class VideoEditorTest : public ::testing::Test, public apptest::OpeningFixture {
 protected:
  VideoEditorState& editor() { return state->videoEditor; }

  // Opens name.pcv from the listing and, when it has versions, the given one.
  void open(const std::string& name, const std::string& version = kOriginalVersionName) {
    settle();
    openListedPath(*state, path(name + ".pcv"));
    // A recording that has saved versions stops on the version screen first. Picking the version
    // here is what moves it on to loading.
    if (state->screen == Screen::VersionSelect) startEditing(*state, version);
    finishLoading();
    // The streamed status explains a failed open, such as an unreadable recording.
    ASSERT_EQ(state->screen, Screen::VideoEditor) << state->status;
  }

  void load(const std::string& name, int frameCount) {
    // Writes the recording under the fixture's folder before opening it, so every test loads a
    // fresh file.
    writeRecording(name, frameCount, 0);
    open(name);
  }

  // Keys of one track as frame -> value.
  std::map<int, float> keyValues(const std::string& track) {
    std::map<int, float> values;
    // Keeps only each key's value and drops its interpolation mode, so tests can compare plain
    // frame-to-value maps.
    for (const auto& key : findTrack(editor().tracks, track)->keys) values[key.first] = key.second.value;
    return values;
  }
};

// Frame 0 is the lower bound and frameCount - 1 the upper one. Any step also stops playback and
// asks for a refresh and for both views to scroll.
TEST_F(VideoEditorTest, StepButtonsStayInsideTheRecordingAndStopPlayback) {
  ASSERT_NO_FATAL_FAILURE(load("take", 5));
  ASSERT_EQ(editor().currentFrame, 0);
  // Cleared first, so the later expectation proves that the step itself asked for the refresh.
  editor().refreshRequested = false;
  togglePlayback(editor(), kStart);
  stepBackward(editor());
  EXPECT_EQ(editor().currentFrame, 0);
  EXPECT_FALSE(editor().playing);
  EXPECT_TRUE(editor().scrollTimeline && editor().scrollKeySheet && editor().refreshRequested);

  // Six steps on a 5-frame recording stop at frame 4, not at 6 and not wrapping to 0.
  for (int i = 0; i < 6; ++i) stepForward(editor());
  EXPECT_EQ(editor().currentFrame, 4);
  stepBackward(editor());
  EXPECT_EQ(editor().currentFrame, 3);
}

TEST_F(VideoEditorTest, PlaybackKeepsPaceSkipsAtMostEightFramesAndWraps) {
  ASSERT_NO_FATAL_FAILURE(load("take", 30));
  togglePlayback(editor(), kStart);
  // Half an interval after the start, no frame is due yet.
  EXPECT_EQ(advancePlayback(editor(), kStart + 0.5 * kFrameInterval), 0);
  // The 12 due frames are capped at 8 per UI frame, which leaves the playhead 4 frames behind the
  // clock.
  EXPECT_EQ(advancePlayback(editor(), kStart + 0.5), 8);  // 12 are due
  EXPECT_EQ(editor().currentFrame, 8);
  EXPECT_TRUE(editor().refreshRequested && editor().scrollTimeline && editor().scrollKeySheet);
  // The lag of four frames is made up in the next UI frame, and then the pace is one per interval.
  EXPECT_EQ(advancePlayback(editor(), kStart + 0.51), 4);
  // Same clock time again: the lag is gone, so nothing is due.
  EXPECT_EQ(advancePlayback(editor(), kStart + 0.51), 0);
  EXPECT_EQ(advancePlayback(editor(), kStart + 0.51 + kFrameInterval), 1);
  // 8 + 4 + 1 = 13.
  EXPECT_EQ(editor().currentFrame, 13);

  // Past the last frame playback goes on from 0.
  for (int uiFrame = 0; uiFrame < 2; ++uiFrame) advancePlayback(editor(), kStart + 0.51 + 17 * kFrameInterval);
  ASSERT_EQ(editor().currentFrame, 29);
  // Half an interval more makes one frame due, and stepping past frame 29 of 30 wraps to frame 0.
  EXPECT_EQ(advancePlayback(editor(), kStart + 0.51 + 18.5 * kFrameInterval), 1);
  EXPECT_EQ(editor().currentFrame, 0);

  ASSERT_NO_FATAL_FAILURE(startExport());
  // While an export runs, playback advances nothing, however much time has passed.
  EXPECT_EQ(advancePlayback(editor(), kStart + 10.0), 0);
  ASSERT_NO_FATAL_FAILURE(cancelExport());
  // Playback was still on, so this toggle turns it off; afterwards no time makes frames due.
  togglePlayback(editor(), kStart + 20.0);
  EXPECT_FALSE(editor().playing);
  EXPECT_EQ(advancePlayback(editor(), kStart + 30.0), 0);
}

TEST_F(VideoEditorTest, CloseDuringAnExportCancelsItAndQuitsOnceItStopped) {
  ASSERT_NO_FATAL_FAILURE(load("take", 5));
  // Leaves an unsaved edit. The close still asks for no save dialog while the export runs.
  editor().tracks.pointSize.addKey(0, 3.0f);  // an edit
  ASSERT_NO_FATAL_FAILURE(startExport());
  // The close is deferred: quitPending is set, and the final quit test stays false until the
  // export has stopped.
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::KeepOpen);
  EXPECT_TRUE(state->quitPending);
  EXPECT_FALSE(state->saveDialogRequested);
  EXPECT_FALSE(finalQuitTest(*state));

  // The close asked for the cancel, which the next steps carry out.
  ASSERT_TRUE(stepExportToItsEnd());
  EXPECT_EQ(state->status, "导出已取消");
  EXPECT_TRUE(finalQuitTest(*state));
  EXPECT_TRUE(state->quitConfirmed);
  // Once quitting is confirmed, the next close request leaves the loop.
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::LeaveLoop);
}

TEST_F(VideoEditorTest, ExportDialogsOpenOnTheSelectionWithTheVersionsNote) {
  ASSERT_NO_FATAL_FAILURE(load("take", 30));
  media::EditorExportSettings& settings = editor().exporter->settings;
  // The note cache is keyed by the recording's path, "|" and the version name. Opening the dialog
  // fills the note from the entry for the version being edited.
  settings.noteCache[path("take.pcv") + "|原始版本"] = "第一版";
  openVideoExportDialog(*state);
  EXPECT_TRUE(editor().exportDialogs.video);
  // Without a selection, the range is the whole recording, 0 to 29 for 30 frames.
  EXPECT_EQ(settings.start, 0);
  EXPECT_EQ(settings.end, 29);
  EXPECT_STREQ(settings.note.data(), "第一版");

  scrubToFrame(editor(), 10, ScrubSource::Timeline);
  setInPoint(editor());
  scrubToFrame(editor(), 20, ScrubSource::Timeline);
  setOutPoint(editor());
  // Reopening takes the range, and both frame edit fields, from the in and out points 10 and 20.
  openVideoExportDialog(*state);
  EXPECT_EQ(settings.start, 10);
  EXPECT_EQ(settings.end, 20);
  EXPECT_EQ(settings.startEdit.frame, 10);
  EXPECT_EQ(settings.endEdit.frame, 20);
  EXPECT_FALSE(editor().exportDialogs.still);
  openStillExportDialog(*state);
  EXPECT_TRUE(editor().exportDialogs.still);

  // The settings outlive the recording; loading sets the frame rate and the folders again.
  settings.format = 1;
  settings.frameRate = 30;
  settings.videoFolder = "/elsewhere";
  closeRecording(editor());
  // Closing the recording also closes the open export dialog.
  EXPECT_FALSE(editor().exportDialogs.video);
  ASSERT_NO_FATAL_FAILURE(load("other", 5));
  const media::EditorExportSettings& reloaded = editor().exporter->settings;
  EXPECT_EQ(reloaded.format, 1);
  EXPECT_EQ(reloaded.frameRate, 24);
  EXPECT_EQ(reloaded.videoFolder, samples.string());
  EXPECT_EQ(reloaded.noteCache.count(path("take.pcv") + "|原始版本"), 1u);
}

TEST_F(VideoEditorTest, ASliderChangesOnlyOnAKeyAndNeverDuringPlayback) {
  ASSERT_NO_FATAL_FAILURE(load("take", 30));
  refreshFrame(editor(), state->status);
  const float shown = shownValue(editor(), "fov");
  // With no keys on the track, the slider shows the default render parameter.
  EXPECT_EQ(shown, RenderParams{}.fov);
  // Without a key at the current frame, none of drag, nudge or diamond tooltip edits a value; the
  // diamond only offers to add a key.
  EXPECT_FALSE(keyEditable(editor(), "fov"));
  EXPECT_FALSE(beginSliderDrag(editor(), "fov"));
  EXPECT_FALSE(dragSliderTo(editor(), "fov", 40.0f));
  EXPECT_FALSE(nudgeSlider(editor(), "fov", 1));
  EXPECT_TRUE(findTrack(editor().tracks, "fov")->keys.empty());
  EXPECT_STREQ(keyDiamond(editor(), "fov").tooltip, "添加当前关键帧");

  // The new key holds the shown value and the mode of the nearest earlier key.
  editor().tracks.fov.addKey(2, 30.0f);
  editor().tracks.fov.setKeyMode(2, kInterpolationEaseIn);
  editor().tracks.fov.addKey(20, 30.0f);  // a later key's mode does not count
  scrubToFrame(editor(), 10, ScrubSource::Timeline);
  refreshFrame(editor(), state->status);
  EXPECT_TRUE(clickKeyDiamond(editor(), "fov"));
  ASSERT_TRUE(hasKeyHere(editor(), "fov"));
  EXPECT_EQ(editor().tracks.fov.keys.at(10), (KeyframeNode{30.0f, kInterpolationEaseIn}));
  EXPECT_EQ(editor().selectedTrack, "fov");
  const KeyDiamond filled = keyDiamond(editor(), "fov");
  EXPECT_TRUE(filled.filled);
  EXPECT_STREQ(filled.tooltip, "删除当前关键帧");

  ASSERT_TRUE(beginSliderDrag(editor(), "fov"));
  EXPECT_TRUE(dragSliderTo(editor(), "fov", 40.0f));
  // 500 is clamped to the fov slider's maximum, 80. The key keeps its EaseIn mode.
  EXPECT_TRUE(dragSliderTo(editor(), "fov", 500.0f));  // held to the slider's range
  endSliderDrag(editor());
  EXPECT_EQ(editor().tracks.fov.keys.at(10).value, 80.0f);
  EXPECT_EQ(editor().tracks.fov.keys.at(10).mode, kInterpolationEaseIn);
  EXPECT_EQ(shownValue(editor(), "fov"), 80.0f);

  // "%.1f" nudges by 0.1, "%.3f" by 0.001 and onto the step's grid.
  ASSERT_TRUE(nudgeSlider(editor(), "fov", -1));
  EXPECT_FLOAT_EQ(editor().tracks.fov.keys.at(10).value, 79.9f);
  // 0.5004 nudged up by 0.001 gives 0.501, snapped to the 0.001 grid rather than 0.5014.
  editor().tracks.sliderGray[1].addKey(10, 0.5004f);
  refreshFrame(editor(), state->status);
  ASSERT_TRUE(nudgeSlider(editor(), "slider_gray_1", 1));
  EXPECT_FLOAT_EQ(editor().tracks.sliderGray[1].keys.at(10).value, 0.501f);

  // Playing: no slider change, and no key added or removed on any track, whether it has a key here
  // (fov) or not (cam_x).
  togglePlayback(editor(), kStart);
  EXPECT_FALSE(keyEditable(editor(), "fov"));
  EXPECT_FALSE(beginSliderDrag(editor(), "fov"));
  EXPECT_FALSE(nudgeSlider(editor(), "fov", 1));
  for (const char* track : {"fov", "cam_x"}) {
    EXPECT_STREQ(keyDiamond(editor(), track).tooltip, "播放时不可编辑关键帧");
    EXPECT_FALSE(clickKeyDiamond(editor(), track));
  }
  EXPECT_TRUE(hasKeyHere(editor(), "fov"));
  EXPECT_FALSE(hasKeyHere(editor(), "cam_x"));
  // Toggles playback off again, so the next click edits.
  togglePlayback(editor(), kStart);

  // A click on the filled diamond deletes the key at 10, which leaves keys 2 and 20.
  EXPECT_TRUE(clickKeyDiamond(editor(), "fov"));
  EXPECT_EQ(keyValues("fov"), (std::map<int, float>{{2, 30.0f}, {20, 30.0f}}));
}

TEST_F(VideoEditorTest, NodePositionsStayBetweenTheirNeighbours) {
  ASSERT_NO_FATAL_FAILURE(load("take", 3));
  editor().tracks.sliderPos[1].addKey(0, 0.5f);
  refreshFrame(editor(), state->status);
  ASSERT_TRUE(beginSliderDrag(editor(), "slider_pos_1"));
  // 1.5 is clamped to the next node, slider_pos_2. The earlier node's range then ends at
  // slider_pos_1.
  dragSliderTo(editor(), "slider_pos_1", 1.5f);
  endSliderDrag(editor());
  EXPECT_EQ(editor().tracks.sliderPos[1].keys.at(0).value, editor().currentParams.slider_pos_2);
  EXPECT_EQ(sliderRange(editor(), "slider_pos_0").max, editor().currentParams.slider_pos_1);
}

TEST_F(VideoEditorTest, AClickNearANodeOfTheMappingStripSelectsIt) {
  ASSERT_NO_FATAL_FAILURE(load("take", 3));
  // A width of 448 leaves 424 usable pixels after 12 on each side, so the nodes sit at left + 12,
  // + 212 and + 436.
  refreshFrame(editor(), state->status);  // nodes at 0, 0.5 and 1 of a 424-pixel usable width
  constexpr float kLeft = 8.0f, kTop = 300.0f, kWidth = 448.0f, kMiddle = kTop + 20.0f;
  // 11 pixels right of node 1 still selects it.
  clickMappingStrip(editor(), kLeft + 12 + 212 + 11, kMiddle, kLeft, kTop, kWidth);
  EXPECT_EQ(editor().selectedMappingNode, 1);
  // 100 pixels from node 0 and 112 from node 1 is near neither node, so the selection is
  // unchanged.
  clickMappingStrip(editor(), kLeft + 12 + 100, kMiddle, kLeft, kTop, kWidth);  // between nodes
  EXPECT_EQ(editor().selectedMappingNode, 1);
  clickMappingStrip(editor(), kLeft + 12 + 424, kMiddle + 8, kLeft, kTop, kWidth);
  EXPECT_EQ(editor().selectedMappingNode, 2);
  // During playback, clicks on the strip leave the selection alone.
  togglePlayback(editor(), kStart);
  clickMappingStrip(editor(), kLeft + 12, kMiddle, kLeft, kTop, kWidth);
  EXPECT_EQ(editor().selectedMappingNode, 2);
}

TEST_F(VideoEditorTest, KeyJumpsUseTheSelectedTrackAndAlwaysScroll) {
  ASSERT_NO_FATAL_FAILURE(load("take", 60));
  editor().tracks.fov.addKey(15, 20.0f);
  editor().tracks.samplingRatio.addKey(10, 0.5f);
  editor().tracks.samplingRatio.addKey(40, 0.5f);
  // Frame 90 lies past frame 59, the last one, but still counts in the key set.
  editor().tracks.camX.addKey(90, 1.0f);  // beyond the recording

  scrubToFrame(editor(), 5, ScrubSource::Timeline);
  editor().scrollTimeline = editor().scrollKeySheet = false;
  togglePlayback(editor(), kStart);
  // No key before frame 5: the frame and playback stay as they are, but both views are still told
  // to scroll.
  jumpToPreviousKey(editor());
  EXPECT_EQ(editor().currentFrame, 5);
  EXPECT_TRUE(editor().playing);
  EXPECT_TRUE(editor().scrollTimeline && editor().scrollKeySheet);

  // With no track selected, the set is the union of every track's keys.
  EXPECT_EQ(keyframeSet(editor()), (std::set<int>{10, 15, 40, 90}));
  EXPECT_STREQ(timelineLabel(editor()), "全局");
  // With a track selected, jumps use only its keys, 10 and 40, and a jump stops playback.
  selectTrack(editor(), "sampling_ratio");
  EXPECT_STREQ(timelineLabel(editor()), "采样比例");
  jumpToNextKey(editor());
  EXPECT_EQ(editor().currentFrame, 10);
  EXPECT_FALSE(editor().playing);
  jumpToNextKey(editor());
  EXPECT_EQ(editor().currentFrame, 40);
  jumpToNextKey(editor());
  // No key after 40 on this track, so the frame stays at 40.
  EXPECT_EQ(editor().currentFrame, 40);
  jumpToPreviousKey(editor());
  EXPECT_EQ(editor().currentFrame, 10);

  clearSelectedTrack(editor());
  scrubToFrame(editor(), 45, ScrubSource::Timeline);
  jumpToNextKey(editor());
  EXPECT_EQ(editor().currentFrame, 45);  // the only later key lies past the last frame
}

TEST_F(VideoEditorTest, InAndOutPointsIncludeTheCurrentFrame) {
  ASSERT_NO_FATAL_FAILURE(load("take", 60));
  struct Case {
    bool hasSelection;
    int in, out, frame;
    bool setIn;
    int wantIn, wantOut;
  };
  // Each case shows which end moves. Setting in at 50, past out 40, gives 50..50. Out at 5 with no
  // selection gives 0..5. In at 20 with no selection gives 20..59, the last frame. Out at 30 gives
  // 10..30. Out at 5, before in 10, gives 5..5.
  for (const Case& c : {Case{true, 10, 40, 50, true, 50, 50}, Case{false, 0, 0, 5, false, 0, 5},
                        Case{false, 0, 0, 20, true, 20, 59}, Case{true, 10, 40, 30, false, 10, 30},
                        Case{true, 10, 40, 5, false, 5, 5}}) {
    editor().hasSelection = c.hasSelection;
    editor().inPoint = c.in;
    editor().outPoint = c.out;
    scrubToFrame(editor(), c.frame, ScrubSource::Timeline);
    // Set so the check below shows that setting a point stops playback.
    editor().playing = true;
    c.setIn ? setInPoint(editor()) : setOutPoint(editor());
    EXPECT_TRUE(editor().hasSelection);
    EXPECT_FALSE(editor().playing);
    EXPECT_EQ(editor().inPoint, c.wantIn) << c.frame;
    EXPECT_EQ(editor().outPoint, c.wantOut) << c.frame;
  }
}

TEST_F(VideoEditorTest, TheInterpolationComboSetsTheModeOfTheKeyHere) {
  ASSERT_NO_FATAL_FAILURE(load("take", 30));
  editor().tracks.camZ.addKey(0, 5.0f);
  editor().tracks.camZ.addKey(10, 5.0f);
  // The combo needs a selected track that has a key at the current frame.
  EXPECT_FALSE(interpolationComboShown(editor()));  // no track selected
  selectTrack(editor(), "cam_z");
  ASSERT_TRUE(interpolationComboShown(editor()));
  EXPECT_STREQ(kInterpolationModeNames[currentKeyMode(editor())], "线性");
  editor().refreshRequested = false;
  // Only the key at the current frame, 0, changes mode; key 10 stays linear.
  EXPECT_TRUE(setInterpolationMode(editor(), kInterpolationHold));
  EXPECT_EQ(editor().tracks.camZ.keys.at(0).mode, kInterpolationHold);
  EXPECT_EQ(editor().tracks.camZ.keys.at(10).mode, kInterpolationLinear);
  EXPECT_TRUE(editor().refreshRequested);
  // kInterpolationModeCount is one past the last mode and is refused.
  EXPECT_FALSE(setInterpolationMode(editor(), kInterpolationModeCount));
  // Frame 5 has no key on cam_z, so the combo hides and setting a mode fails.
  scrubToFrame(editor(), 5, ScrubSource::Timeline);
  EXPECT_FALSE(interpolationComboShown(editor()));
  EXPECT_FALSE(setInterpolationMode(editor(), kInterpolationEaseIn));
}

TEST_F(VideoEditorTest, UndoAndRedoEveryTrackEditOneDragOneStep) {
  ASSERT_NO_FATAL_FAILURE(load("take", 30));
  refreshFrame(editor(), state->status);
  const ProjectTracks loaded = editor().tracks;
  EXPECT_FALSE(canUndo(editor()));

  ASSERT_TRUE(clickKeyDiamond(editor(), "max_dist"));
  const ProjectTracks keyed = editor().tracks;
  ASSERT_TRUE(beginSliderDrag(editor(), "max_dist"));
  // Every value of one drag makes a single undo step.
  for (float value : {5.0f, 6.0f, 7.0f}) dragSliderTo(editor(), "max_dist", value);
  EXPECT_FALSE(undo(editor()));  // not in the middle of a drag
  endSliderDrag(editor());
  const ProjectTracks dragged = editor().tracks;
  ASSERT_TRUE(nudgeSlider(editor(), "max_dist", 1));
  const ProjectTracks nudged = editor().tracks;
  // The mode change is the fourth step, so four undos lead back through nudged, dragged and keyed
  // to loaded.
  ASSERT_TRUE(setInterpolationMode(editor(), kInterpolationEaseOut));
  ASSERT_TRUE(beginSliderDrag(editor(), "max_dist"));
  endSliderDrag(editor());  // a click on the grab without moving is no step

  EXPECT_TRUE(hasUnsavedChanges(editor()));
  for (const ProjectTracks* expected : {&nudged, &dragged, &keyed, &loaded}) {
    editor().refreshRequested = false;
    ASSERT_TRUE(undo(editor()));
    EXPECT_EQ(editor().tracks, *expected);
    EXPECT_TRUE(editor().refreshRequested);
  }
  EXPECT_FALSE(undo(editor()));
  EXPECT_FALSE(hasUnsavedChanges(editor()));
  // Two redos replay the key and the drag, whose last value, 7, is the key's.
  ASSERT_TRUE(redo(editor()));
  ASSERT_TRUE(redo(editor()));
  EXPECT_EQ(editor().tracks, dragged);
  EXPECT_EQ(keyValues("max_dist"), (std::map<int, float>{{0, 7.0f}}));

  // Undo and redo are both refused while playing and while an export runs.
  togglePlayback(editor(), kStart);
  EXPECT_FALSE(canUndo(editor()) || canRedo(editor()));
  EXPECT_FALSE(undo(editor()));
  togglePlayback(editor(), kStart);
  ASSERT_NO_FATAL_FAILURE(startExport());
  EXPECT_FALSE(redo(editor()));
  ASSERT_NO_FATAL_FAILURE(cancelExport());

  // A new edit drops what could be redone.
  ASSERT_TRUE(clickKeyDiamond(editor(), "cam_x"));
  EXPECT_FALSE(canRedo(editor()));
  ASSERT_TRUE(undo(editor()));
  EXPECT_EQ(editor().tracks, dragged);
}

TEST_F(VideoEditorTest, UndoReachesBackAHundredStepsAndLoadingClearsIt) {
  ASSERT_NO_FATAL_FAILURE(load("take", 200));
  // 150 separate edits, each a key added at a new frame.
  for (int frame = 0; frame < 150; ++frame) {
    scrubToFrame(editor(), frame, ScrubSource::Timeline);
    ASSERT_TRUE(clickKeyDiamond(editor(), "cam_x"));
  }
  int undone = 0;
  while (undo(editor())) ++undone;
  EXPECT_GE(undone, 100);
  // Each undo removes one of the keys, so the keys left are 150 minus the steps undone.
  EXPECT_EQ(editor().tracks.camX.keys.size(), 150u - undone);

  ASSERT_TRUE(redo(editor()));
  // Loading the version again empties both the undo and the redo history.
  startEditing(*state, kOriginalVersionName);
  finishLoading();
  ASSERT_EQ(state->screen, Screen::VideoEditor);
  EXPECT_FALSE(canUndo(editor()) || canRedo(editor()));
}

TEST_F(VideoEditorTest, SaveWritesAVersionThenReportsNothingNew) {
  ASSERT_NO_FATAL_FAILURE(load("take", 30));
  EXPECT_FALSE(hasUnsavedChanges(editor()));
  refreshFrame(editor(), state->status);
  ASSERT_TRUE(clickKeyDiamond(editor(), "point_size"));
  EXPECT_TRUE(hasUnsavedChanges(editor()));

  // The new version is named after the recording with "_1".
  EXPECT_EQ(saveVideoVersion(*state, kStart), kSaveWritten);
  EXPECT_EQ(state->status, "已保存版本：take_1");
  EXPECT_EQ(editor().toast, state->status);
  // The toast lasts under 3 s from the time of the save.
  EXPECT_TRUE(toastVisible(editor(), kStart + 2.9));
  EXPECT_FALSE(toastVisible(editor(), kStart + 3.0));
  EXPECT_EQ(state->selectedVersion, "take_1");
  EXPECT_EQ(state->versions, (std::vector<std::string>{"原始版本", "take_1"}));
  EXPECT_TRUE(state->projectFile.root.contains("take_1"));
  const json stored = json::parse(apptest::readText(path("take_projects.json")));
  // The project file stores each version's tracks by track name and frame number, as a string,
  // with the value under "v".
  EXPECT_EQ(stored["take_1"]["tracks"]["point_size"]["0"]["v"], RenderParams{}.point_size);
  EXPECT_FALSE(hasUnsavedChanges(editor()));

  const std::string written = apptest::readText(path("take_projects.json"));
  // A second save with no change writes nothing, but still renews the status and the toast time.
  EXPECT_EQ(saveVideoVersion(*state, kStart + 10), kSaveUnchanged);
  EXPECT_EQ(state->status, "没有新的参数改动");
  EXPECT_EQ(editor().toastTime, kStart + 10);
  EXPECT_EQ(apptest::readText(path("take_projects.json")), written);

  // Undoing to the saved state leaves nothing unsaved, and the way back is the version choice.
  ASSERT_TRUE(clickKeyDiamond(editor(), "cam_z"));
  ASSERT_TRUE(undo(editor()));
  EXPECT_FALSE(hasUnsavedChanges(editor()));
  backFromVideoEditor(*state);
  EXPECT_FALSE(state->saveDialogRequested);
  EXPECT_EQ(state->screen, Screen::VersionSelect);
}

TEST_F(VideoEditorTest, SavingTheParametersOfAnExistingVersionSelectsIt) {
  writeRecording("take", 3, 0);
  writeProject("take", {{"take_1", apptest::versionEntry()}, {"take_2", apptest::versionEntry("第二")}});
  ASSERT_NO_FATAL_FAILURE(open("take"));  // the original version
  ASSERT_EQ(state->selectedVersion, "原始版本");
  // The edited tracks match take_1's stored entry. The save then writes nothing new, selects
  // take_1, and the file still holds two versions.
  editor().tracks.pointSize.addKey(1, 5.0f);
  EXPECT_EQ(saveVideoVersion(*state, kStart), kSaveUnchanged);
  EXPECT_EQ(state->status, "没有新的参数改动");
  EXPECT_EQ(state->selectedVersion, "take_1");
  EXPECT_FALSE(hasUnsavedChanges(editor()));
  EXPECT_EQ(json::parse(apptest::readText(path("take_projects.json"))).size(), 2u);
}

TEST_F(VideoEditorTest, AFailedSaveKeepsTheEditAndTheDialog) {
  ASSERT_NO_FATAL_FAILURE(load("take", 3));
  editor().tracks.pointSize.addKey(1, 5.0f);
  // A JSON array where the project object is expected makes the save fail.
  apptest::writeText(path("take_projects.json"), "[1]");
  state->saveDialogRequested = true;
  const SaveDialogResult result = answerSaveDialog(*state, SaveAnswer::Save, kStart);
  // A failed save keeps the dialog open, the edit unsaved and the file as it was.
  EXPECT_FALSE(result.closeDialog);
  EXPECT_EQ(state->screen, Screen::VideoEditor);
  EXPECT_EQ(state->status.rfind("保存失败：", 0), 0u) << state->status;
  // The failure prefix is followed by a reason.
  EXPECT_NE(state->status, "保存失败：");
  EXPECT_TRUE(hasUnsavedChanges(editor()));
  EXPECT_EQ(apptest::readText(path("take_projects.json")), "[1]");
}

TEST_F(VideoEditorTest, AnUnreadableBaselineStillCountsEditsAsUnsaved) {
  ASSERT_NO_FATAL_FAILURE(load("take", 3));
  // Even an unparsable baseline reports no change until the tracks are edited.
  editor().savedBaseline = "not json";
  EXPECT_FALSE(hasUnsavedChanges(editor()));
  editor().tracks.pointSize.addKey(1, 5.0f);
  EXPECT_TRUE(hasUnsavedChanges(editor()));
}


TEST_F(VideoEditorTest, RefreshDecodesBuildsThePointsAndKeepsAnyStatusButInformation) {
  std::vector<pcvwrite::Frame> frames = apptest::captureFrames(2);
  frames[1].rgbJpeg = apptest::twoPixelJpeg();
  ASSERT_TRUE(pcvwrite::writeRecording(path("take"), frames, 0, pcvwrite::IndexStyle::Embedded));
  ASSERT_NO_FATAL_FAILURE(open("take"));

  FrameRefresh refresh = refreshFrame(editor(), state->status);
  EXPECT_TRUE(refresh.decoded && refresh.uploadPoints && editor().viewerNeedsRender);
  EXPECT_EQ(editor().points.size(), 3u);  // one of four depth samples is empty
  EXPECT_FALSE(editor().rgbWindowVisible);
  EXPECT_EQ(state->status, "");  // "加载完成" was information
  // Without a request or a frame change, refresh does not run.
  EXPECT_FALSE(refreshFrame(editor(), state->status).ran);  // nothing asked for it

  stepForward(editor());
  refreshFrame(editor(), state->status);
  // A flip makes the next refresh decode the picture again and upload it.
  toggleFlip(editor(), Flip::RgbX);
  refresh = refreshFrame(editor(), state->status);
  EXPECT_TRUE(refresh.uploadRgb);
  EXPECT_TRUE(editor().rgbWindowVisible);
  ASSERT_EQ(editor().rgbImage.width, 2);
  EXPECT_GT(editor().rgbImage.pixels[2], 200);  // blue now on the left
  EXPECT_LT(editor().rgbImage.pixels[0], 60);

  // Nothing within reach: the empty cloud replaces only empty or informational statuses.
  ASSERT_TRUE(clickKeyDiamond(editor(), "max_dist"));
  ASSERT_TRUE(beginSliderDrag(editor(), "max_dist"));
  // A maximum distance of 0.1 leaves the cloud empty.
  dragSliderTo(editor(), "max_dist", 0.1f);
  endSliderDrag(editor());
  // The empty-cloud message replaces only an empty status, the load-complete message or itself.
  // Other statuses stay as they are.
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"", "点云为空（请检查距离/FOV）"},
           {"加载完成", "点云为空（请检查距离/FOV）"},
           {"点云为空（请检查距离/FOV）", "点云为空（请检查距离/FOV）"},
           {"导出已取消", "导出已取消"},
           {"已保存版本：take_1", "已保存版本：take_1"}}) {
    state->status = before;
    editor().refreshRequested = true;
    refreshFrame(editor(), state->status);
    EXPECT_TRUE(editor().points.empty());
    EXPECT_EQ(state->status, after) << before;
  }
  // The undo restores points, which clears the empty-cloud status.
  ASSERT_TRUE(undo(editor()));
  editor().refreshRequested = true;
  state->status = "点云为空（请检查距离/FOV）";
  refreshFrame(editor(), state->status);
  EXPECT_EQ(state->status, "");

  // The recording cut short under the editor: the frame cannot be read, the last points stay.
  const std::vector<GpuPoint> shownPoints = editor().points;
  // Cutting the file to 64 bytes makes the frame unreadable. The refresh runs but decodes nothing,
  // sets the failure status, hides the picture window and keeps the last points.
  fs::resize_file(path("take.pcv"), 64);
  editor().refreshRequested = true;
  refresh = refreshFrame(editor(), state->status);
  EXPECT_TRUE(refresh.ran);
  EXPECT_FALSE(refresh.decoded || refresh.uploadPoints || refresh.uploadRgb);
  EXPECT_EQ(state->status, "预览失败（可能是FRM2且未启LZ4）");
  EXPECT_FALSE(editor().rgbWindowVisible);
  EXPECT_EQ(editor().points.size(), shownPoints.size());
}

}  // namespace
}  // namespace tessaline
