/*
 * Drives the `timeField` widget through `GuiHarness` with a 6000-frame clock whose frame 5000
 * repeats frame 100's timecode. Each fixture draws the field in a fixed window and simulates
 * clicks, typing and keys, then checks `frame`, `playing`, the change count and the `TimeEdit`
 * state. The last test calls `TimeEdit::reset` directly, without a GUI.
 */
#include <gtest/gtest.h>

#include <string>

#include "gui_harness.h"
#include "widgets.h"

namespace pcv0930 {
namespace {

using guitest::GuiHarness;

constexpr int kFrames = 6000;

// Timecodes 01:00:00:00 onwards, one frame apart, except that frame 5000 repeats frame 100's.
ClockIndex duplicateTimecodeClock() {
  ClockIndex clock;
  const int64_t start = parseClock("01:00:00:00");
  for (int frame = 0; frame < kFrames; ++frame) clock.clocks.push_back(start + frame);
  // The one repeated timecode makes typing frame 100's timecode ambiguous, which the duplicate
  // test relies on.
  clock.clocks[5000] = clock.clocks[100];
  // `rgbPrefix` holds one entry more than there are frames, all zero.
  clock.rgbPrefix.assign(kFrames + 1, 0);
  return clock;
}

class TimeFieldTest : public ::testing::Test {
 protected:
  // The constructor body runs after every member is built, including `draw`; the two frames create
  // the window and set `buttonPoint` and `buttonId` before any click.
  TimeFieldTest() { harness.frames(2, draw); }

  void drawField() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 400));
    ImGui::Begin("时间测试", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const char* caption = edit.isTimecode ? "TC" : "时间";
    // The aim point is 20 pixels past the caption and its spacing, vertically in the middle of the
    // row; it moves when the caption switches between "TC" and "时间".
    buttonPoint = ImVec2(start.x + ImGui::CalcTextSize(caption).x + ImGui::GetStyle().ItemSpacing.x + 20.0f,
                         start.y + ImGui::GetFrameHeight() / 2.0f);
    ImGui::PushID("起点");
    // The id expected for the field's value button, computed in the widget's id scope;
    // `clickButton` asserts that the click really hovered it.
    buttonId = ImGui::GetID("###时间值");
    ImGui::PopID();
    if (timeField("起点", edit, frame, clock, &playing, 160.0f)) ++changes;
    ImGui::End();
  }

  void clickButton() {
    // Pausing first keeps this click from pairing with an earlier one into a double click.
    harness.pause(draw);
    harness.click(buttonPoint, draw);
    ASSERT_EQ(GImGui->HoveredIdPreviousFrame, buttonId);
  }
  void startEditingByDoubleClick() {
    harness.pause(draw);
    harness.doubleClick(buttonPoint, draw);
    // Two more frames are needed before the entry is active and accepts typed text.
    harness.frames(2, draw);
  }
  void typeTime(const std::string& text) { harness.type(text, draw); }
  void press(ImGuiKey key) { harness.pressKey(key, draw); }
  std::string shown() const { return edit.text.data(); }

  ClockIndex clock = duplicateTimecodeClock();
  TimeEdit edit;
  int frame = 0;
  bool playing = true;
  int changes = 0;
  ImVec2 buttonPoint;
  ImGuiID buttonId = 0;
  GuiHarness harness;
  GuiHarness::Draw draw = [this] { drawField(); };
};

TEST_F(TimeFieldTest, DoubleClickOrEnterEditsAndEnterOrFocusLossCommits) {
  EXPECT_TRUE(harness.shows("TC"));
  EXPECT_TRUE(harness.shows("01:00:00:00"));
  EXPECT_TRUE(harness.shows("起点"));

  startEditingByDoubleClick();
  EXPECT_TRUE(edit.editing);
  EXPECT_FALSE(playing);
  EXPECT_TRUE(ImGui::GetIO().WantTextInput);
  // The start is 01:00:00:00, so a timecode 10 frames later selects frame 10, and committing it
  // counts as one change.
  typeTime("01:00:00:10");
  press(ImGuiKey_Enter);
  EXPECT_FALSE(edit.editing);
  EXPECT_EQ(frame, 10);
  EXPECT_EQ(shown(), "01:00:00:10");
  EXPECT_EQ(changes, 1);

  playing = true;
  clickButton();
  // Clicking once only selects the button; Enter then opens the entry.
  press(ImGuiKey_Enter);
  harness.frames(2, draw);
  EXPECT_TRUE(edit.editing);
  EXPECT_FALSE(playing);
  typeTime("01:00:00:20");
  harness.pause(draw);
  harness.click(ImVec2(600, 300), draw);  // elsewhere in the window: the entry loses focus
  EXPECT_FALSE(edit.editing);
  EXPECT_EQ(frame, 20);
  EXPECT_EQ(changes, 2);
}

TEST_F(TimeFieldTest, EscapeRevertsAndAnInvalidTimeKeepsTheFrame) {
  startEditingByDoubleClick();
  typeTime("01:00:00:30");
  press(ImGuiKey_Escape);
  EXPECT_FALSE(edit.editing);
  EXPECT_EQ(frame, 0);
  EXPECT_EQ(shown(), "01:00:00:00");

  // Each of these texts is refused: it is kept in the entry and marked invalid, and the frame
  // stays 0.
  for (const std::string text : {"99:99:99:99", "01:00:00:24", "12:00:00:00", "nonsense"}) {
    SCOPED_TRACE(text);
    startEditingByDoubleClick();
    typeTime(text);
    press(ImGuiKey_Enter);
    EXPECT_TRUE(edit.invalid);
    EXPECT_EQ(frame, 0);
    EXPECT_EQ(shown(), text);
    EXPECT_TRUE(harness.shows(kTimeInvalid));
  }
  // A valid entry clears the mark.
  startEditingByDoubleClick();
  typeTime("01:00:00:05");
  press(ImGuiKey_Enter);
  EXPECT_FALSE(edit.invalid);
  EXPECT_EQ(frame, 5);
  EXPECT_FALSE(harness.shows(kTimeInvalid));
  // Only the 05 entry changed the frame; Escape and refused entries count no change.
  EXPECT_EQ(changes, 1);
}

TEST_F(TimeFieldTest, RepeatedTimecodeKeepsTheCurrentFrameOrOffersBothPositions) {
  const std::string repeated = clockText(clock.clocks[100]);
  frame = 100;
  harness.frame(draw);
  startEditingByDoubleClick();
  typeTime(repeated);
  press(ImGuiKey_Enter);
  // When the current frame already carries the typed timecode, it stays with no choice list.
  EXPECT_EQ(frame, 100);
  EXPECT_FALSE(harness.shows("时间码重复"));
  EXPECT_TRUE(edit.candidates.empty());

  frame = 0;
  harness.frame(draw);
  startEditingByDoubleClick();
  typeTime(repeated);
  press(ImGuiKey_Enter);
  EXPECT_EQ(frame, 0);
  EXPECT_TRUE(harness.shows("时间码重复，请选择对应的素材位置："));
  // List rows show positions counted from frame 0 at 24 per second: 100 = 4 × 24 + 4 gives
  // 00:00:04:04, and 5000 = 208 × 24 + 8 gives 00:03:28:08.
  EXPECT_TRUE(harness.shows("00:00:04:04  ·  #100"));
  EXPECT_TRUE(harness.shows("00:03:28:08  ·  #5000"));

  // The second row of the list: choosing it moves the frame there.
  const ImGuiWindow* popup = GImGui->OpenPopupStack.back().Window;
  ASSERT_NE(popup, nullptr);
  ASSERT_FALSE(popup->DC.ChildWindows.empty());
  const ImGuiWindow* list = popup->DC.ChildWindows[0];
  const float row = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
  // The row height is the font size plus the vertical item spacing, so the list's start plus one
  // row, plus 4 pixels, lands inside the second entry.
  harness.click(ImVec2(list->InnerRect.Min.x + 30, list->DC.CursorStartPos.y + row + 4), draw);
  harness.frame(draw);
  EXPECT_EQ(frame, 5000);
  EXPECT_EQ(shown(), repeated);
  EXPECT_FALSE(harness.shows("时间码重复"));

  // Dismissed without a choice: the typed text goes and the frame stays.
  frame = 0;
  harness.frame(draw);
  startEditingByDoubleClick();
  typeTime(repeated);
  press(ImGuiKey_Enter);
  ASSERT_TRUE(harness.shows("时间码重复"));
  // A click in the window's lower corner, away from the popup, closes it without a choice.
  harness.click(ImVec2(700, 380), draw);
  harness.frame(draw);
  EXPECT_EQ(frame, 0);
  EXPECT_EQ(shown(), "01:00:00:00");
  EXPECT_TRUE(edit.candidates.empty());
}

TEST_F(TimeFieldTest, ArrowKeysStepOneFrameWithinTheRecording) {
  clickButton();
  press(ImGuiKey_RightArrow);
  EXPECT_EQ(frame, 1);
  EXPECT_EQ(shown(), "01:00:00:01");
  EXPECT_FALSE(playing);
  press(ImGuiKey_LeftArrow);
  press(ImGuiKey_LeftArrow);
  EXPECT_EQ(frame, 0);

  frame = kFrames - 1;
  playing = true;
  press(ImGuiKey_RightArrow);
  // At the last frame Right has nowhere to go, so the frame stays and playback is not stopped.
  EXPECT_EQ(frame, kFrames - 1);
  EXPECT_TRUE(playing);  // nothing moved, so nothing was interrupted
  press(ImGuiKey_LeftArrow);
  EXPECT_EQ(frame, kFrames - 2);
  EXPECT_FALSE(playing);
}

TEST(TimeEdit, ResetShowsTheFrameInDisplayMode) {
  ClockIndex clock;
  // No frame has a timecode here, so the field shows elapsed time: frame 25 is one second and one
  // frame, 00:00:01:01.
  clock.clocks = {-1, -1};
  clock.rgbPrefix = {0, 0, 0};
  TimeEdit edit;
  edit.editing = edit.invalid = edit.focusRequest = true;
  edit.candidates = {1, 2};
  edit.reset(25, clock);
  EXPECT_STREQ(edit.text.data(), "00:00:01:01");
  EXPECT_EQ(edit.frame, 25);
  EXPECT_FALSE(edit.isTimecode || edit.editing || edit.invalid || edit.focusRequest);
  EXPECT_TRUE(edit.candidates.empty());
}

}  // namespace
}  // namespace pcv0930
