/*
 * Exercises the shared slider and integer widgets through a GuiHarness that feeds clicks, keys and
 * modifiers into ImGui frame by frame. Panel::draw lays out a fixed window and, after each widget,
 * calls take on an ItemProbe whose rect and id the tests then aim at. The fixture draws two frames
 * before each test so those rectangles exist before the first click. A click selects a widget as
 * the nudge target, and arrow keys then move it by a step read from its format. Plain tests check
 * the step, snapping, clamping, key-direction and font-choice functions directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "font.h"
#include "gui_harness.h"
#include "widgets.h"

namespace tessaline {
namespace {

using guitest::centre;
using guitest::GuiHarness;
using guitest::ItemProbe;

// A window with two nudgeable sliders, an integer field, a strict slider and a text field.
struct Panel {
  // Both nudgeable sliders start at 0.5, so a test can show that the slider it did not click kept
  // its value.
  float a = 0.5f;
  float b = 0.5f;
  float preview = 2.0f;
  int count = 3;
  float strict = 0.25f;
  // Passed to CustomStrictSliderFloat; a test clears it to check that drags and nudges are then
  // ignored.
  bool strictLive = true;
  bool strictActivated = false;
  std::array<char, 32> text{};
  // One-shot request: draw calls SetKeyboardFocusHere just before the text field and clears the
  // flag, so focus is asked for in a single frame only.
  bool focusText = false;
  ItemProbe sliderA, sliderB, previewSlider, integerField, strictSlider, textField;

  // The window is pinned at the origin at 800 x 600 with no title bar, moving or resizing, and
  // every item is 400 wide. This keeps probe rectangles the same from frame to frame, so
  // strictGrab can compute positions from them.
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("测试", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
    ImGui::SetNextItemWidth(400);
    mediaui::slider("A", &a, 0.0f, 1.0f, "%.2f");
    sliderA.take();
    ImGui::SetNextItemWidth(400);
    mediaui::slider("B", &b, 0.0f, 1.0f, "%.2f");
    sliderB.take();
    ImGui::SetNextItemWidth(400);
    mediaui::slider("##预览", &preview, 0.1f, 50.0f, "预览: %.1f");
    previewSlider.take();
    ImGui::SetNextItemWidth(400);
    mediaui::integer("并行", &count, 1, 5);
    integerField.take();
    ImGui::SetNextItemWidth(400);
    CustomStrictSliderFloat("严格", &strict, 0.0f, 1.0f, "%.3f", strictLive, false, false, &strictActivated);
    strictSlider.take();
    if (focusText) {
      ImGui::SetKeyboardFocusHere();
      focusText = false;
    }
    ImGui::InputText("文本", text.data(), text.size());
    textField.take();
    ImGui::End();
  }
};

class SharedWidgets : public ::testing::Test {
 protected:
  SharedWidgets() { harness.frames(2, draw); }
  void right() { harness.pressKey(ImGuiKey_RightArrow, draw); }

  Panel panel;
  GuiHarness harness;
  // Declared after panel and harness; the constructor body, which draws with it, runs only once
  // all three members exist.
  GuiHarness::Draw draw = [this] { panel.draw(); };
};

TEST_F(SharedWidgets, RightMovesOnlyTheClickedSliderByOneStep) {
  harness.click(centre(panel.sliderA.rect), draw);
  const float clicked = panel.a;
  // The click must land on a two-decimal value; otherwise the first nudge would snap to the grid
  // rather than add exactly 0.01 (see NudgeSnapsAnUnroundedValue).
  ASSERT_FLOAT_EQ(clicked, std::round(clicked * 100.0f) / 100.0f);
  right();
  EXPECT_NEAR(panel.a, clicked + 0.01f, 1e-6);
  EXPECT_FLOAT_EQ(panel.b, 0.5f);
  EXPECT_FLOAT_EQ(panel.preview, 2.0f);
  // From clicked + 0.01, two Left presses land at clicked − 0.01, showing each press moves exactly
  // one step.
  harness.pressKey(ImGuiKey_LeftArrow, draw);
  harness.pressKey(ImGuiKey_LeftArrow, draw);
  EXPECT_NEAR(panel.a, clicked - 0.01f, 1e-6);

  harness.pause(draw);
  harness.click(centre(panel.sliderB.rect), draw);
  const float a = panel.a;
  const float clickedB = panel.b;
  right();
  // Clicking B makes it the nudge target, so A must keep its value.
  EXPECT_FLOAT_EQ(panel.a, a);
  EXPECT_NEAR(panel.b, clickedB + 0.01f, 1e-6);
}

TEST_F(SharedWidgets, NothingMovesWhileATextFieldTakesTheKeys) {
  harness.click(centre(panel.sliderA.rect), draw);
  const float clicked = panel.a;
  // Focus moves to the text field by keyboard, so the slider stays the nudge target.
  panel.focusText = true;
  harness.frames(3, draw);
  // Preconditions: the text field is active and ImGui reports text input, the state in which arrow
  // keys must not nudge.
  ASSERT_EQ(GImGui->ActiveId, panel.textField.id);
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  right();
  EXPECT_FLOAT_EQ(panel.a, clicked);
}

TEST_F(SharedWidgets, StepFollowsTheFormatsPrecision) {
  harness.click(centre(panel.previewSlider.rect), draw);
  const float clicked = panel.preview;
  right();
  // The preview slider's format has a text prefix before %.1f, so one press adds 0.1.
  EXPECT_NEAR(panel.preview, clicked + 0.1f, 1e-5);

  struct Case {
    const char* format;
    double step;
  };
  // Expected steps: an explicit precision p gives 10^−p up to 6 digits. Precision 7, %d, a bare
  // %f, an empty format and a lone "%." all give 1. A "%." with no digit is passed over and the
  // later %.3f decides, giving 0.001.
  for (const Case& c : std::vector<Case>{{"%.2f", 0.01}, {"%.0f", 1.0}, {"预览: %.1f", 0.1}, {"%.6f", 1e-6},
                                         {"%.7f", 1.0}, {"%d", 1.0}, {"%f", 1.0}, {"", 1.0}, {"%.", 1.0},
                                         {"%.x %.3f", 0.001}}) {
    EXPECT_DOUBLE_EQ(mediaui::nudgeStep(c.format), c.step) << c.format;
  }
}

TEST(Nudge, ValuesSnapToTheStepAndStayInRange) {
  // 0.123 moves to the next multiple of 0.01 above it, 0.13, not to 0.133; downwards it goes to
  // 0.11. At the ends the result is clamped: 0.995 + 0.01 gives 1.0, and 0 − 0.01 stays 0.
  EXPECT_FLOAT_EQ(mediaui::nudgedFloat(0.123f, 1, 0.01, 0.0f, 1.0f), 0.13f);
  EXPECT_FLOAT_EQ(mediaui::nudgedFloat(0.123f, -1, 0.01, 0.0f, 1.0f), 0.11f);
  EXPECT_FLOAT_EQ(mediaui::nudgedFloat(0.995f, 1, 0.01, 0.0f, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(mediaui::nudgedFloat(0.0f, -1, 0.01, 0.0f, 1.0f), 0.0f);
  // Integers stay at their maximum, and INT_MAX + 1 returns INT_MAX rather than a wrapped value.
  EXPECT_EQ(mediaui::nudgedInteger(5, 1, 1, 5), 5);
  EXPECT_EQ(mediaui::nudgedInteger(2147483647, 1, 0, 2147483647), 2147483647);
}

TEST_F(SharedWidgets, NudgeSnapsAnUnroundedValue) {
  harness.click(centre(panel.sliderA.rect), draw);
  // The value is set off the grid after the click, directly in the panel, so the nudge itself must
  // do the snapping.
  panel.a = 0.123f;
  right();
  EXPECT_FLOAT_EQ(panel.a, 0.13f);
}

TEST_F(SharedWidgets, IntegerAtItsMaximumReportsAChangeOnRight) {
  harness.click(centre(panel.integerField.rect), draw);
  panel.count = 5;
  bool changed = false;
  // Redraws only the integer field, placed at the probe's recorded position so it keeps the same
  // label and rectangle. It ORs the widget's return value over every frame of a key press.
  const GuiHarness::Draw reporting = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("测试", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
    ImGui::SetCursorScreenPos(panel.integerField.rect.Min);
    ImGui::SetNextItemWidth(400);
    changed = mediaui::integer("并行", &panel.count, 1, 5) || changed;
    ImGui::End();
  };
  harness.pressKey(ImGuiKey_RightArrow, reporting);
  // Right at the maximum leaves the count at 5 yet still reports a change; Left then reports one
  // too and gives 4.
  EXPECT_TRUE(changed);
  EXPECT_EQ(panel.count, 5);
  changed = false;
  harness.pressKey(ImGuiKey_LeftArrow, reporting);
  EXPECT_TRUE(changed);
  EXPECT_EQ(panel.count, 4);
}

// The grab of the strict slider: 400 wide, value 0.25.
ImRect strictGrab(const ImRect& frame) {
  // Mirrors the strict slider's grab geometry. For example, with a 20 px high frame the grab is
  // max(8, 8) = 8 wide, travel is 400 − 4 − 8 = 388, and the grab's left edge sits at Min.x + 2 +
  // 97.
  const float height = frame.GetHeight();
  const float grab = std::max(0.4f * height, 8.0f);
  const float travel = std::max(frame.GetWidth() - 4.0f - grab, 1.0f);
  const float left = frame.Min.x + 2.0f + 0.25f * travel;
  return ImRect(left, frame.Min.y + 2.0f, left + grab, frame.Max.y - 2.0f);
}

TEST_F(SharedWidgets, StrictSliderMovesOnlyByItsGrab) {
  const ImRect frame = panel.strictSlider.rect;
  const ImRect grab = strictGrab(frame);
  // A press on the track far from the grab, then a move: nothing.
  const ImVec2 track(frame.Min.x + 0.8f * frame.GetWidth(), frame.GetCenter().y);
  // The press lands at 80 % of the width, well clear of the grab at 25 %.
  harness.pressAndMove(track, ImVec2(track.x - 100, track.y), draw);
  harness.mouseUp(draw);
  EXPECT_FLOAT_EQ(panel.strict, 0.25f);

  // Pressed on the grab and moved 100 pixels to the right: the value follows the mouse.
  harness.pause(draw);
  // The library floors mouse positions; the value follows the mouse from the grab's centre.
  const ImVec2 onGrab(std::floor(grab.GetCenter().x), grab.GetCenter().y);
  harness.pressAndMove(onGrab, ImVec2(onGrab.x + 100, onGrab.y), draw);
  const float travel = frame.GetWidth() - 4.0f - grab.GetWidth();
  // The value changes by the horizontal distance from the grab's exact centre to the mouse,
  // divided by the travel; flooring the press point makes that offset small but not zero.
  EXPECT_NEAR(panel.strict, 0.25f + (onGrab.x + 100 - grab.GetCenter().x) / travel, 1e-5);
  harness.mouseUp(draw);
  // Released: moving on changes nothing.
  const float released = panel.strict;
  harness.moveTo(ImVec2(onGrab.x + 200, onGrab.y), draw);
  EXPECT_FLOAT_EQ(panel.strict, released);
}

TEST_F(SharedWidgets, StrictSliderThatIsNotLiveIgnoresDragsAndNudges) {
  panel.strictLive = false;
  harness.frame(draw);
  const ImVec2 onGrab = strictGrab(panel.strictSlider.rect).GetCenter();
  harness.pressAndMove(onGrab, ImVec2(onGrab.x + 100, onGrab.y), draw);
  EXPECT_FLOAT_EQ(panel.strict, 0.25f);
  harness.mouseUp(draw);
  right();
  EXPECT_FLOAT_EQ(panel.strict, 0.25f);
  // The press on the non-live slider must leave mediaui::selected at 0, as a click on empty space
  // does in the test below.
  EXPECT_EQ(mediaui::selected, 0u);

  panel.strictLive = true;
  harness.pause(draw);
  harness.click(onGrab, draw);
  const float clicked = panel.strict;
  right();
  // The strict slider's "%.3f" format gives a 0.001 step, and the result snaps to three decimals.
  EXPECT_NEAR(panel.strict, std::round((clicked + 0.001f) * 1000.0f) / 1000.0f, 1e-6);
  EXPECT_GT(panel.strict, clicked);
}

TEST_F(SharedWidgets, AClickAnywhereOrAModifierStopsNudging) {
  harness.click(centre(panel.sliderA.rect), draw);
  const float clicked = panel.a;
  harness.pause(draw);
  harness.click(ImVec2(700, 550), draw);  // empty space of the window
  EXPECT_EQ(mediaui::selected, 0u);
  right();
  EXPECT_FLOAT_EQ(panel.a, clicked);

  harness.pause(draw);
  harness.click(centre(panel.sliderA.rect), draw);
  struct Modifiers {
    bool ctrl, alt, super;
  };
  // Each of Ctrl, Alt and Super held alone blocks the nudge; the final Right without modifiers
  // shows the slider stayed selected throughout.
  for (const Modifiers m : {Modifiers{true, false, false}, Modifiers{false, true, false}, Modifiers{false, false, true}}) {
    harness.setModifiers(m.ctrl, m.alt, m.super);
    right();
    harness.setModifiers(false, false, false);
    EXPECT_FLOAT_EQ(panel.a, clicked) << m.ctrl << m.alt << m.super;
  }
  right();
  EXPECT_NEAR(panel.a, clicked + 0.01f, 1e-6);
}

TEST(Font, FirstExistingCandidateInOrder) {
  const std::vector<std::string>& candidates = fontCandidates();
  ASSERT_EQ(candidates.size(), 7u);
  EXPECT_EQ(candidates.front(), "/System/Library/Fonts/PingFang.ttc");
  // Returns a predicate accepting exactly the given paths, so chooseFont runs without looking at
  // the disk.
  const auto existing = [](std::set<std::string> files) {
    return [files](const std::string& path) { return files.count(path) > 0; };
  };
  // With no path accepted the choice is the empty string. In the later cases the expected path is
  // the one that comes first in the candidate order, whichever way the set sorts them.
  EXPECT_EQ(chooseFont(candidates, existing({})), "");
  EXPECT_EQ(chooseFont(candidates, existing({"/System/Library/Fonts/Helvetica.ttc",
                                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"})),
            "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  EXPECT_EQ(chooseFont(candidates, existing({"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
                                             "/System/Library/Fonts/Hiragino Sans GB.ttc"})),
            "/System/Library/Fonts/Hiragino Sans GB.ttc");
  EXPECT_EQ(chooseFont(candidates, existing({"/System/Library/Fonts/Helvetica.ttc"})),
            "/System/Library/Fonts/Helvetica.ttc");
}

TEST(KeyboardNudge, ArrowsCountOnlyWithoutTextInputOrModifiers) {
  struct Case {
    mediaui::NudgeInput input;
    int expected;
  };
  const std::vector<Case> cases{
      {{false, false, true, false}, 1},  {{false, false, false, true}, -1}, {{false, false, true, true}, 0},
      {{false, false, false, false}, 0}, {{true, false, true, false}, 0},   {{false, true, false, true}, 0},
  };
  // With the first two flags false, the third flag alone gives +1 and the fourth alone gives −1.
  // Both or neither give 0, and setting either of the first two flags gives 0 even with an arrow
  // flag set.
  for (const Case& c : cases) EXPECT_EQ(mediaui::nudgeDirection(c.input), c.expected);
}

}  // namespace
}  // namespace tessaline
