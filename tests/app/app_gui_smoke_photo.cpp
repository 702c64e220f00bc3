// The photo editor in the real program under Xvfb.
#include "gui_smoke_support.h"
#include "test_photo.h"

namespace {

// The photo view is right of the 450 pixel parameter panel; its background is the public style's
// dark blue, the rendered picture black with the points in gray.
constexpr int kPanelWidth = 450;
constexpr int kBackButtonY = 374;
constexpr int kStripY = 265;
// The save dialog fits its three buttons and is centred on the 1600 x 1000 viewport.
constexpr int kPhotoDialogNoX = 783;

class GuiPhotoEditor : public GuiVideoEditor {
 protected:
  void SetUp() override {
    GuiVideoEditor::SetUp();
    ASSERT_TRUE(pcpwrite::writePcp(samples + "/shot.pcp", apptest::testPhoto()));
  }
  // Gray points on the picture's black, in the photo view.
  size_t litPhotoPixels() {
    const Screenshot shot = shoot();
    size_t black = 0;
    size_t lit = 0;
    for (int y = 10; y < 990; ++y) {
      for (int x = kPanelWidth + 10; x < 1590; ++x) {
        const uint32_t p = shot.pixel(x, y);
        if (p == 0) ++black;
        const int r = red(p);
        if (r > 40 && r == blue(p)) ++lit;
      }
    }
    return black > 100000 ? lit : 0;
  }
  void start(const std::string& argument) {
    editor = std::make_unique<Editor>(std::vector<std::string>{argument}, home, temp / "stderr.txt");
    ASSERT_TRUE(editor->started());
    window = waitForWindow(display, 20s);
    ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
  }
};

TEST_F(GuiPhotoEditor, PhotoWithoutVersionsOpensIntoTheEditorShowingTheRenderedPhoto) {
  ASSERT_NO_FATAL_FAILURE(start(samples + "/shot.pcp"));
  ASSERT_TRUE(waitFor([&] { return litPhotoPixels() > 2000; }, 90s)) << apptest::readText(temp / "stderr.txt");
  // The parameter panel in the public style's window colour.
  EXPECT_EQ(shoot().pixel(kPanelWidth - 20, 980), 0x101317u);

  // Nothing was edited: "返回文件浏览" leaves at once, and nothing is written beside the photo.
  ASSERT_TRUE(clickAt(kPanelWidth / 2, kBackButtonY));
  EXPECT_TRUE(waitFor([&] { return litPhotoPixels() == 0; }, 30s));
  EXPECT_FALSE(fs::exists(samples + "/shot.json"));
}

TEST_F(GuiPhotoEditor, ClosingAfterAnEditAsksAndNoLeavesWithoutWriting) {
  ASSERT_NO_FATAL_FAILURE(start(samples + "/shot.pcp"));
  ASSERT_TRUE(waitFor([&] { return litPhotoPixels() > 2000; }, 90s)) << apptest::readText(temp / "stderr.txt");
  // The added node is selected: its blue ring shows on the strip.
  const auto selectedRingShown = [&] {
    const Screenshot shot = shoot();
    size_t ring = 0;
    for (int y = kStripY - 14; y <= kStripY + 14; ++y) {
      for (int x = 8; x < kPanelWidth - 8; ++x) {
        const uint32_t p = shot.pixel(x, y);
        ring += blue(p) > 200 && red(p) < 160;
      }
    }
    return ring > 20;
  };
  ASSERT_FALSE(selectedRingShown());
  ASSERT_TRUE(clickAt(100, kStripY));  // a fourth node on the strip's empty space
  ASSERT_TRUE(waitFor(selectedRingShown, 30s));

  sendDeleteWindow(display, window);
  const auto dialogShown = [&] {
    const uint32_t title = shoot().pixel(kDialogTitleX, kDialogTitleY);
    return blue(title) > red(title) + 50;
  };
  ASSERT_TRUE(waitFor(dialogShown, 60s)) << apptest::readText(temp / "stderr.txt");
  ASSERT_TRUE(clickAt(kPhotoDialogNoX, kDialogButtonsY));
  // Back in the browser, the window still open: the close request was withdrawn for the question.
  ASSERT_TRUE(waitFor([&] { return litPhotoPixels() == 0 && !dialogShown(); }, 60s));
  EXPECT_FALSE(fs::exists(samples + "/shot.json"));
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(60s), 0) << apptest::readText(temp / "stderr.txt");
  EXPECT_FALSE(fs::exists(samples + "/shot.json"));
}

}  // namespace
