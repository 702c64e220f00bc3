/*
 * Drives the video editor's edit controls, timeline panel and toast through an ImGui harness, on a
 * recording opened through the browser as a user would open it. Each harness frame runs the
 * fixture's draw lambda. That lambda first applies a requested frame refresh and then draws all
 * three parts with the clock value now, which the tests change to move time forward. The tests
 * check panel geometry, tracked sliders and their key diamonds, where arrow keys, Space and undo
 * keys go, timeline zoom and scrubbing, the panels locked during an export, and the status and
 * toast text. Pure helpers such as zoomTimeline, maxStripZoom and shortMediaPath are called
 * directly. The expected panel and toast positions place everything on a 1600 x 1000 display.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "opening_fixture.h"
#include "timeline_view.h"
#include "video_editor_panels_draw.h"

namespace tessaline {
namespace {

using guitest::GuiHarness;

// Fixed time in seconds, passed to playback, the timeline panel and the toast; a test moves time
// forward by changing now.
constexpr double kNow = 50.0;
// The timeline panel sits along the bottom of the 1000-pixel-high display.
constexpr float kTimelineTop = 1000.0f - kTimelinePanelHeight;
// The row where the timeline buttons are searched for, 19 pixels below the top of the timeline
// panel.
constexpr float kButtonRowY = kTimelineTop + 4.0f + 15.0f;

void expectVec(const ImVec2& actual, const ImVec2& expected) {
  EXPECT_FLOAT_EQ(actual.x, expected.x);
  EXPECT_FLOAT_EQ(actual.y, expected.y);
}

TEST(TimelineZoom, WheelZoomIsClampedAndKeepsTheSpotUnderTheMouse) {
  // The zoom limit is the last frame divided by 50, but never below 1: 0 and 30 frames give 1, and
  // 1000 frames give 20.
  EXPECT_FLOAT_EQ(maxStripZoom(0), 1.0f);
  EXPECT_FLOAT_EQ(maxStripZoom(30), 1.0f);
  EXPECT_FLOAT_EQ(maxStripZoom(1000), 20.0f);

  struct Case {
    float zoom;
    float scrollX;
    float wheel;
    int lastFrame;
    float mouseX;
    float expectedZoom;
  };
  // Each wheel notch multiplies or divides the zoom by 1.1, which is then clamped to [1, lastFrame
  // / 50]. For example, 19.9 × 1.1 = 21.89 clips to 20, and with 40 frames the cap is 0.8, so the
  // zoom stays at 1.
  const std::vector<Case> cases = {
      {1.0f, 0.0f, 1.0f, 1000, 400.0f, 1.1f},     // in
      {2.0f, 300.0f, -1.0f, 1000, 100.0f, 2.0f / 1.1f},  // out
      {1.0f, 0.0f, -1.0f, 1000, 400.0f, 1.0f},    // never below 1
      {19.9f, 500.0f, 1.0f, 1000, 10.0f, 20.0f},  // never past last frame / 50
      {1.0f, 0.0f, 1.0f, 40, 400.0f, 1.0f},       // a short recording does not zoom
  };
  constexpr float kVisible = 1000.0f;
  constexpr float kScrollbar = 8.0f;
  for (const Case& c : cases) {
    const StripView zoomed = zoomTimeline({c.zoom, c.scrollX}, c.wheel, c.lastFrame, c.mouseX, kVisible, kScrollbar);
    EXPECT_FLOAT_EQ(zoomed.zoom, c.expectedZoom) << c.zoom << " " << c.wheel;
    // The point under the mouse, as a fraction of the whole content width; zoomTimeline must move
    // scrollX so that this fraction stays the same.
    const float before = (c.scrollX + c.mouseX) / timelineContentWidth(c.zoom, kVisible, kScrollbar);
    const float after = (zoomed.scrollX + c.mouseX) / timelineContentWidth(zoomed.zoom, kVisible, kScrollbar);
    EXPECT_NEAR(after, before, 1e-4f) << c.zoom << " " << c.wheel;
  }
  // At the left end a zoom out cannot scroll before the start.
  const StripView atStart = zoomTimeline({1.5f, 10.0f}, -1.0f, 1000, 0.0f, kVisible, kScrollbar);
  EXPECT_GE(atStart.scrollX, 0.0f);
}

TEST(EditControlsText, ShortPathAndStatusRule) {
  // Paths are cut to their last three components; shorter paths stay whole.
  EXPECT_EQ(shortMediaPath("/home/me/shoots/day1/take.pcv"), "shoots/day1/take.pcv");
  EXPECT_EQ(shortMediaPath("/day1/take.pcv"), "day1/take.pcv");
  EXPECT_EQ(shortMediaPath("take.pcv"), "take.pcv");
  // A save failure, an export success and the exact cancel text are shown in the edit controls; a
  // longer variant of the cancel text and a plain load message are not.
  EXPECT_TRUE(editControlsShowStatus("保存失败：磁盘已满"));
  EXPECT_TRUE(editControlsShowStatus("导出成功：a.mp4"));
  EXPECT_TRUE(editControlsShowStatus("导出已取消"));
  EXPECT_FALSE(editControlsShowStatus("导出已取消了"));
  EXPECT_FALSE(editControlsShowStatus("加载完成"));
}

class VideoEditorPanels : public ::testing::Test, public apptest::OpeningFixture {
 protected:
  // Virtual so that LongRecordingPanels can open a 301-frame recording through the same SetUp.
  virtual int recordingFrames() const { return 60; }

  void SetUp() override {
    // Each test starts with take.pcv opened from the browser list into the editor; two frames are
    // then drawn so the windows exist with their final sizes.
    writeRecording("take", recordingFrames(), 0);
    settle();
    openListedPath(*state, path("take.pcv"));
    finishLoading();
    ASSERT_EQ(state->screen, Screen::VideoEditor) << state->status;
    harness.frames(2, draw);
  }

  VideoEditorState& editor() { return state->videoEditor; }

  // The top of item id in the edit controls, found by hovering down the panel's left edge.
  float itemTop(ImGuiID id) {
    ImGuiWindow* panel = GuiHarness::window(kEditControlsTitle);
    // Moves the mouse down the panel one pixel at a time and draws a frame at each step. It
    // returns the first y at which the item is hovered, or -1 together with a test failure if no y
    // hovers it.
    for (float y = panel->Pos.y; y < panel->Pos.y + panel->Size.y; y += 1.0f) {
      harness.moveTo(ImVec2(panel->WorkRect.Min.x + 2.0f, y), draw);
      if (GImGui->HoveredId == id) return y;
    }
    ADD_FAILURE() << "no item " << id;
    return -1.0f;
  }

  ImRect trackedSlider(const char* track) {
    ImGuiWindow* panel = GuiHarness::window(kEditControlsTitle);
    // The id is the slider label hashed with a seed that is the track name hashed under the
    // panel's id, which matches an ImGui id scope pushed per track.
    const float top = itemTop(ImHashStr(findTrackSlider(track)->label, 0, ImHashStr(track, 0, panel->ID)));
    const float left = panel->WorkRect.Min.x;
    // The slider is narrower than the panel by one frame height for the key diamond plus a 6-pixel
    // gap; the diamond positions used below add the same 6 pixels.
    const float width = panel->WorkRect.GetWidth() - ImGui::GetFrameHeight() - 6.0f;
    return ImRect(left, top, left + width, top + ImGui::GetFrameHeight());
  }

  // The middle of the grab of a slider showing value.
  static ImVec2 grabCentre(const ImRect& slider, float value, float min, float max) {
    // The grab is 40% of the slider height but at least 8 pixels wide, and it travels across the
    // width minus 2 pixels of padding on each side. For example, height 20 gives a grab of 8; with
    // width 300 the travel is 288, so a value halfway lands at left + 2 + 144 + 4.
    const float height = slider.GetHeight();
    const float grab = std::max(0.4f * height, 8.0f);
    const float travel = slider.GetWidth() - 4.0f - grab;
    return ImVec2(slider.Min.x + 2.0f + (value - min) / (max - min) * travel + grab / 2, slider.GetCenter().y);
  }

  ImVec2 timelineButton(const char* label) {
    // Searches the 1600-pixel-wide button row for the item and returns the point where it was
    // found.
    const ImGuiID id = GuiHarness::itemId(GuiHarness::window(kTimelinePanelTitle), label);
    return harness.locate(id, kButtonRowY, 0.0f, 1600.0f, draw, 1.0f);
  }

  // The alphas of the vertices of the edit controls drawn in the selected track's red.
  std::vector<int> highlightAlphas() {
    std::vector<int> alphas;
    const ImDrawList* list = GuiHarness::window(kEditControlsTitle)->DrawList;
    for (const ImDrawVert& vertex : list->VtxBuffer) {
      // Only RGB is compared; IM_COL32 keeps alpha in the top byte, so shifting right by 24 gives
      // alpha from 0 to 255.
      if ((vertex.col & 0x00FFFFFF) == IM_COL32(255, 147, 147, 0)) alphas.push_back(static_cast<int>(vertex.col >> 24));
    }
    return alphas;
  }

  // The value of the track's key at frame, NaN without one.
  float keyValue(const char* track, int frame = 0) {
    const auto& keys = findTrack(editor().tracks, track)->keys;
    // A key is looked up at its exact frame; a missing key gives NaN, which fails any float
    // equality.
    const auto key = keys.find(frame);
    return key == keys.end() ? std::nanf("") : key->second.value;
  }

  GuiHarness harness;
  double now = kNow;
  GuiHarness::Draw draw = [this] {
    // A requested refresh runs before drawing and may write its message into state->status.
    if (editor().refreshRequested) refreshFrame(editor(), state->status);
    drawEditControls(*state);
    drawTimelinePanel(*state, now);
    drawToast(editor(), now);
  };
};

TEST_F(VideoEditorPanels, PanelsSitAtTheirPlacesWithTheControlsAtTheirOffsets) {
  const ImGuiWindow* panel = GuiHarness::window(kEditControlsTitle);
  ASSERT_NE(panel, nullptr);
  // Edit controls: 450 x 900 at the origin. Timeline: 1600 x 100 along the bottom.
  expectVec(panel->Pos, ImVec2(0, 0));
  expectVec(panel->Size, ImVec2(450, 900));
  const ImGuiWindow* timeline = GuiHarness::window(kTimelinePanelTitle);
  ASSERT_NE(timeline, nullptr);
  expectVec(timeline->Pos, ImVec2(0, kTimelineTop));
  expectVec(timeline->Size, ImVec2(1600, 100));
  EXPECT_TRUE(timeline->Flags & ImGuiWindowFlags_NoTitleBar);
  EXPECT_TRUE(timeline->Flags & ImGuiWindowFlags_NoBringToFrontOnFocus);
  // The time field's row reaches past the 100 pixels; the panel must not scroll away from the buttons.
  EXPECT_FALSE(timeline->ScrollbarY);

  struct Control {
    const char* label;
    float left;
    float width;
  };
  const auto expectAt = [this](const std::vector<Control>& controls) {
    for (const Control& control : controls) {
      // The found point must lie within 1.5 pixels of the middle of each control's expected span.
      EXPECT_NEAR(timelineButton(control.label).x, control.left + control.width / 2, 1.5f) << control.label;
    }
  };
  expectAt({{"##播放暂停", 8, 36},
            {"< F", 54, 40},
            {"F >", 99, 40},
            {"|< K", 149, 45},
            {"K >|", 199, 45},
            {"[", 249, 28},
            {"]", 282, 28},
            {"##SafeArea", 325, 170},
            {"保存", 510, 70},
            {"导出视频", 590, 105},
            {"导出单帧", 705, 95}});

  // A selected track with a key here brings the interpolation combo and moves the rest along.
  clickKeyDiamond(editor(), "point_size");
  // One frame is drawn so the layout reflects the new key.
  harness.frame(draw);
  // The 120-pixel combo at 325 moves the safe-area box from 325 to 460 and Save from 510 to 645, a
  // shift of 135, which is the combo's width plus 15.
  expectAt({{"##Interp", 325, 120}, {"##SafeArea", 460, 170}, {"保存", 645, 70}});
}

TEST_F(VideoEditorPanels, TrackedSliderDragsOnlyByItsGrabAndOnlyWhereItsTrackHasAKey) {
  const ImRect slider = trackedSlider("point_size");
  const SliderRange range = sliderRange(editor(), "point_size");
  const float shown = shownValue(editor(), "point_size");
  const ImVec2 grab = grabCentre(slider, shown, range.min, range.max);

  // No key: the grab does not move, and the slider is drawn dimmed.
  harness.pressAndMove(grab, ImVec2(grab.x + 120, grab.y), draw);
  harness.mouseUp(draw);
  EXPECT_FLOAT_EQ(shownValue(editor(), "point_size"), shown);
  EXPECT_EQ(editor().selectedTrack, "point_size");  // a press still selects the track
  const std::vector<int> dimmed = highlightAlphas();
  ASSERT_FALSE(dimmed.empty());
  // 0.2 × 255 halved is about 26; the extra 1 allows for rounding.
  for (int alpha : dimmed) EXPECT_LE(alpha, 26 + 1);  // 0.2 or 0.1, halved for want of a key

  // The diamond adds a key holding the shown value; its tooltip said so.
  const ImVec2 diamond(slider.Max.x + 6.0f + slider.GetHeight() / 2, slider.GetCenter().y);
  harness.moveTo(diamond, draw);
  // The mouse stays on the diamond for 40 frames so the hover lasts long enough for the tooltip to
  // appear.
  harness.frames(40, draw);
  EXPECT_TRUE(harness.shows(kAddKeyTooltip));
  harness.click(diamond, draw);
  ASSERT_TRUE(hasKeyHere(editor(), "point_size"));
  EXPECT_FLOAT_EQ(keyValue("point_size"), shown);

  // A press on the track beside the grab moves nothing.
  harness.pressAndMove(ImVec2(slider.Max.x - 10, grab.y), ImVec2(slider.Max.x - 40, grab.y), draw);
  harness.mouseUp(draw);
  EXPECT_FLOAT_EQ(keyValue("point_size"), shown);

  // The grab drags, and the whole drag is one undo step.
  harness.pressAndMove(grab, ImVec2(grab.x + 100, grab.y), draw);
  // Read before the release, while the drag is still active.
  const std::vector<int> dragging = highlightAlphas();
  harness.mouseUp(draw);
  EXPECT_GT(keyValue("point_size"), shown + 1.0f);
  ASSERT_FALSE(dragging.empty());
  // 128 is 0.5 × 255 rounded.
  EXPECT_NE(std::find(dragging.begin(), dragging.end(), 128), dragging.end());  // 0.5 while dragging
  // A single undo brings back the value from before the drag, which shows the whole drag was
  // recorded as one step.
  ASSERT_TRUE(undo(editor()));
  EXPECT_FLOAT_EQ(keyValue("point_size"), shown);

  // Another slider's red highlight goes with the selection.
  const ImRect other = trackedSlider("fov");
  // A click near the left edge of another slider moves the selection to that slider's track.
  harness.click(ImVec2(other.Min.x + 4.0f, other.GetCenter().y), draw);
  EXPECT_EQ(editor().selectedTrack, "fov");
}

TEST_F(VideoEditorPanels, DiamondDuringPlaybackOnlyExplains) {
  const ImRect slider = trackedSlider("cam_z");
  const ImVec2 diamond(slider.Max.x + 6.0f + slider.GetHeight() / 2, slider.GetCenter().y);
  togglePlayback(editor(), kNow);
  harness.moveTo(diamond, draw);
  harness.frames(40, draw);
  EXPECT_TRUE(harness.shows(kPlayingKeyTooltip));
  harness.click(diamond, draw);
  // While playing, the diamond only shows its tooltip and adds no key.
  EXPECT_FALSE(hasKeyHere(editor(), "cam_z"));
}

TEST_F(VideoEditorPanels, ArrowKeysNudgeOnlyTheClickedWidget) {
  ASSERT_TRUE(clickKeyDiamond(editor(), "point_size"));
  ASSERT_TRUE(clickKeyDiamond(editor(), "render_point_size"));
  harness.frame(draw);
  const float renderSize = keyValue("render_point_size");
  const float pointSize = keyValue("point_size");
  const ImRect slider = trackedSlider("point_size");
  // The click near the slider's right end focuses that slider; the right arrow then raises its key
  // by 0.1 and leaves render_point_size alone.
  harness.click(ImVec2(slider.Max.x - 6, slider.GetCenter().y), draw);
  harness.pressKey(ImGuiKey_RightArrow, draw);

  EXPECT_NEAR(keyValue("point_size"), pointSize + 0.1f, 1e-4f);
  EXPECT_FLOAT_EQ(keyValue("render_point_size"), renderSize);
  // The arrow key went to the slider, so the playhead did not move.
  EXPECT_EQ(editor().currentFrame, 0);

  // The scrubber, once clicked, takes the arrows a frame at a time.
  ImGuiWindow* scrubber = GuiHarness::windowNamed("##timeline_scroll_region");
  ASSERT_NE(scrubber, nullptr);
  // A click near the left end of the scrubber focuses it; from then on the arrows step frames and
  // no longer nudge the slider.
  harness.click(ImVec2(scrubber->Pos.x + 2.0f, scrubber->Pos.y + 12.0f), draw);
  const int frame = editor().currentFrame;
  harness.pressKey(ImGuiKey_RightArrow, draw);
  EXPECT_EQ(editor().currentFrame, frame + 1);
  EXPECT_NEAR(keyValue("point_size"), pointSize + 0.1f, 1e-4f);
}

TEST_F(VideoEditorPanels, MappingStripSelectsANodeWithinTwelvePixels) {
  EXPECT_FALSE(harness.shows("位置:"));
  ImGuiWindow* panel = GuiHarness::window(kEditControlsTitle);
  const float top = itemTop(GuiHarness::itemId(panel, "##mapping_strip"));
  ASSERT_GE(top, 0.0f);
  const float left = panel->WorkRect.Min.x;
  const float width = panel->WorkRect.GetWidth();
  const float middle = top + 20.0f;
  // Nodes sit inside a 12-pixel inset on each side, with slider_pos_1 as a fraction of the width
  // that remains.
  const float node1 = left + 12.0f + editor().currentParams.slider_pos_1 * (width - 24.0f);

  // 13 pixels to the right is beyond the 12-pixel reach, so no node gets selected.
  harness.click(ImVec2(node1 + 13.0f, middle), draw);
  harness.pause(draw);
  EXPECT_EQ(editor().selectedMappingNode, -1);
  // The offset (8, 8) is about 11.3 pixels away, inside the reach, so node 1 is selected.
  harness.click(ImVec2(node1 + 8.0f, middle + 8.0f), draw);
  EXPECT_EQ(editor().selectedMappingNode, 1);
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("位置:"));
  EXPECT_TRUE(harness.shows("灰度:"));
  // The node's sliders are its own: a key added through them lands on node 1's tracks.
  const ImRect position = trackedSlider("slider_pos_1");
  // A click on the diamond of the node's position slider adds the key to slider_pos_1.
  harness.click(ImVec2(position.Max.x + 6.0f + position.GetHeight() / 2, position.GetCenter().y), draw);
  EXPECT_TRUE(hasKeyHere(editor(), "slider_pos_1"));
}

TEST_F(VideoEditorPanels, ScrubberDragSetsTheFrameStopsPlaybackAndTheWheelZooms) {
  ImGuiWindow* scrubber = GuiHarness::windowNamed("##timeline_scroll_region");
  ASSERT_NE(scrubber, nullptr);
  const float y = scrubber->Pos.y + 12.0f;
  togglePlayback(editor(), kNow);
  // The drag runs from the left edge to the middle of the scrubber, which on 60 frames lands near
  // frame 30, so a tolerance of 2 is allowed.
  harness.pressAndMove(ImVec2(scrubber->Pos.x + 4.0f, y), ImVec2(scrubber->Pos.x + scrubber->Size.x / 2, y), draw);
  harness.mouseUp(draw);
  EXPECT_FALSE(editor().playing);
  EXPECT_NEAR(editor().currentFrame, 30, 2);
  EXPECT_EQ(editor().timeEdit.frame, editor().currentFrame);

  // 59 frames allow a zoom of 1.18 at most.
  ImGuiIO& io = ImGui::GetIO();
  // Turns and expected zoom: in to 1.1; in to 1.21, clipped to 59 / 50 = 1.18; again 1.18; out to
  // 1.18 / 1.1 ≈ 1.073; out to about 0.975, raised to 1.
  const std::vector<std::pair<float, float>> turns = {{1.0f, 1.1f}, {1.0f, 59.0f / 50}, {1.0f, 59.0f / 50},
                                                      {-1.0f, 59.0f / 50 / 1.1f}, {-1.0f, 1.0f}};
  for (const auto& [wheel, zoom] : turns) {
    io.MouseWheel = wheel;
    harness.frame(draw);
    EXPECT_FLOAT_EQ(state->editorView.timeline.zoom, zoom) << wheel;
  }
}

class LongRecordingPanels : public VideoEditorPanels {
 protected:
  int recordingFrames() const override { return 301; }
};

TEST_F(LongRecordingPanels, WheelZoomKeepsTheFrameUnderTheMouse) {
  ImGuiWindow* scrubber = GuiHarness::windowNamed("##timeline_scroll_region");
  ASSERT_NE(scrubber, nullptr);
  // x = 1200 lies past the middle of the 1600-pixel strip, so the frame found there is past frame
  // 150 of 301.
  const ImVec2 spot(1200.0f, scrubber->Pos.y + 12.0f);
  harness.click(spot, draw);
  const int underMouse = editor().currentFrame;
  ASSERT_GT(underMouse, 150);
  for (int turn = 0; turn < 20; ++turn) {
    ImGui::GetIO().MouseWheel = 1.0f;
    harness.frame(draw);
  }
  // Twenty notches would give 1.1^20 ≈ 6.73, which is capped at 300 / 50 = 6.
  EXPECT_FLOAT_EQ(state->editorView.timeline.zoom, 6.0f);  // 300 / 50
  harness.pause(draw);
  editor().currentFrame = 0;  // without asking the timeline to scroll
  // Clicking the same spot after the zoom must hit the same frame within 1, which shows the zoom
  // kept that frame under the mouse.
  harness.click(spot, draw);
  EXPECT_NEAR(editor().currentFrame, underMouse, 1);
}

TEST_F(VideoEditorPanels, ZoomOutlivesTheRecording) {
  state->editorView.timeline.zoom = 1.1f;
  // The zoom lives in state->editorView and not in the editor state that closeRecording acts on,
  // so it survives closing.
  closeRecording(editor());
  EXPECT_FLOAT_EQ(state->editorView.timeline.zoom, 1.1f);
}

TEST_F(VideoEditorPanels, SelectionBandTextCountsBothEnds) {
  EXPECT_FALSE(harness.shows("选区"));
  // The selection runs from frame 10, marked with "[", to frame 20, marked with "]".
  scrubToFrame(editor(), 10, ScrubSource::Timeline);
  harness.click(timelineButton("["), draw);
  scrubToFrame(editor(), 20, ScrubSource::Timeline);
  harness.click(timelineButton("]"), draw);
  harness.frame(draw);
  // The count includes both ends: 10 to 20 is 11 frames.
  EXPECT_TRUE(harness.shows("选区 " + editor().clock.text(10) + "–" + editor().clock.text(20) + " · 11 帧"))
      << harness.shownText();
}

TEST_F(VideoEditorPanels, UndoAndRedoKeysFollowTheTrackEdits) {
  clickKeyDiamond(editor(), "fov");
  // With the first modifier flag held, Z undoes the new key and Z with Shift redoes it; Y also
  // redoes after a further undo.
  harness.setModifiers(true, false, false);
  harness.pressKey(ImGuiKey_Z, draw);
  EXPECT_FALSE(hasKeyHere(editor(), "fov"));
  ImGui::GetIO().KeyShift = true;
  harness.pressKey(ImGuiKey_Z, draw);
  ImGui::GetIO().KeyShift = false;
  EXPECT_TRUE(hasKeyHere(editor(), "fov"));
  harness.pressKey(ImGuiKey_Z, draw);
  harness.pressKey(ImGuiKey_Y, draw);
  EXPECT_TRUE(hasKeyHere(editor(), "fov"));

  // During playback the undo key is ignored and the key stays.
  togglePlayback(editor(), kNow);
  harness.pressKey(ImGuiKey_Z, draw);
  EXPECT_TRUE(hasKeyHere(editor(), "fov"));
  // The modifiers are cleared so they do not carry into ImGui's input state after the test.
  harness.setModifiers(false, false, false);
}

TEST_F(VideoEditorPanels, PanelsAreDisabledWhileAnExportRuns) {
  const ImRect slider = trackedSlider("sampling_ratio");
  const ImVec2 diamond(slider.Max.x + 6.0f + slider.GetHeight() / 2, slider.GetCenter().y);
  const ImVec2 forward = timelineButton("F >");
  // ASSERT_NO_FATAL_FAILURE stops this test if a fatal assertion fails inside startExport.
  ASSERT_NO_FATAL_FAILURE(startExport());
  harness.click(diamond, draw);
  harness.click(forward, draw);
  EXPECT_FALSE(hasKeyHere(editor(), "sampling_ratio"));
  // Neither click had any effect while the export ran: no key was added and the frame did not
  // move.
  EXPECT_EQ(editor().currentFrame, 0);

  // "<< 返回" stays live and says why it cannot leave.
  const ImGuiID back = GuiHarness::itemId(GuiHarness::window(kEditControlsTitle), "<< 返回");
  // x = 200 and 10 pixels below the top of the item puts the click on "<< 返回".
  harness.click(ImVec2(200.0f, itemTop(back) + 10.0f), draw);
  EXPECT_EQ(state->status, media::kExportRunningStatus);
  EXPECT_EQ(state->screen, Screen::VideoEditor);

  ASSERT_NO_FATAL_FAILURE(cancelExport());
  // Once the export is cancelled, the same forward button steps exactly one frame.
  harness.click(forward, draw);
  EXPECT_EQ(editor().currentFrame, 1);
}

// After loading Space presses the focused play button; after a click, which hides the keyboard's
// focus, it still plays and pauses. Either way one press toggles once.
TEST_F(VideoEditorPanels, SpaceTogglesPlaybackAfterLoadingAndAfterClicks) {
  // Right after loading, the play button holds keyboard focus, so Space presses it.
  harness.pressKey(ImGuiKey_Space, draw);
  EXPECT_TRUE(editor().playing);
  // Clicking "F >" both stops playback and moves the focus away from the play button.
  harness.click(timelineButton("F >"), draw);
  ASSERT_FALSE(editor().playing);
  // Each press must toggle exactly once: play, pause, play.
  for (const bool playing : {true, false, true}) {
    harness.pressKey(ImGuiKey_Space, draw);
    EXPECT_EQ(editor().playing, playing);
  }
}

TEST_F(VideoEditorPanels, EmptySpaceClearsTheTrackAndFailuresShowAtTheBottom) {
  // Below the edit controls' last slider, and right of the time field.
  for (const ImVec2 emptySpot : {ImVec2(200, 800), ImVec2(1500, 990)}) {
    selectTrack(editor(), "fov");
    harness.click(emptySpot, draw);
    harness.pause(draw);
    // A click in empty space, whether in the edit controls or to the right of the time field,
    // clears the selected track.
    EXPECT_TRUE(editor().selectedTrack.empty()) << emptySpot.x;
  }

  state->status = "加载完成";
  // The load message is filtered out by editControlsShowStatus, while the save failure below is
  // shown.
  harness.frame(draw);
  EXPECT_FALSE(harness.shows("加载完成"));
  state->status = "保存失败：磁盘已满";
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("保存失败：磁盘已满"));
}

TEST_F(VideoEditorPanels, ToastShowsCentredForThreeSeconds) {
  const std::string text = std::string(kVersionSavedPrefix) + "take_1";
  showToast(editor(), text, kNow);
  harness.frame(draw);
  EXPECT_TRUE(harness.shows(text));
  const ImGuiWindow* toast = GuiHarness::window(kToastWindow);
  ASSERT_NE(toast, nullptr);
  const ImVec2 textSize = ImGui::CalcTextSize(text.c_str());
  // The toast pads its text by 30 pixels on each side horizontally and 16 vertically.
  expectVec(toast->Size, ImVec2(textSize.x + 60, textSize.y + 32));
  // Centred at (800, 500), the middle of the 1600 x 1000 display.
  expectVec(ImVec2(toast->Pos.x + toast->Size.x / 2, toast->Pos.y + toast->Size.y / 2), ImVec2(800, 500));
  // 3.01 seconds after showToast, the toast is gone.
  now = kNow + 3.01;
  harness.frame(draw);
  EXPECT_FALSE(harness.shows(text));
}

}  // namespace
}  // namespace tessaline
