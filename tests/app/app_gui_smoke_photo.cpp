// The photo editor in the real program under Xvfb.
#include "gui_smoke_support.h"
#include "test_photo.h"

namespace {

// The photo view is right of the 450 pixel parameter panel; its background is the public style's
// dark blue, the rendered picture black with the points in gray.
constexpr int kPanelWidth = 450;
constexpr int kBackButtonY = 374;
constexpr int kStripY = 265;
// With a node selected, its two sliders and three gray buttons come before the buttons.
constexpr int kExportButtonWithNodeY = 423;
constexpr int kBackButtonWithNodeY = 458;
// The export dialog, centred on the 1600 x 1000 viewport.
constexpr int kExportDialogTitleX = 800;
constexpr int kExportDialogTitleY = 345;
constexpr int kFormatComboX = 711;
constexpr int kFormatComboY = 377;
constexpr int kSvgItemX = 691;
constexpr int kSvgItemY = 429;
constexpr int kWidthFieldY = 455;
constexpr int kStartExportX = 631;
constexpr int kStartExportY = 588;  // the dialog without the size fields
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

TEST_F(GuiPhotoEditor, AnEditExportedThroughTheQueueLeavesWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(start(samples + "/shot.pcp"));
  ASSERT_TRUE(waitFor([&] { return litPhotoPixels() > 2000; }, 90s)) << apptest::readText(temp / "stderr.txt");
  ASSERT_TRUE(clickAt(100, kStripY));  // a fourth node, selected: its sliders push the buttons down
  ASSERT_TRUE(clickAt(kPanelWidth / 2, kExportButtonWithNodeY));
  const auto dialogShown = [&] {
    const uint32_t title = shoot().pixel(kExportDialogTitleX, kExportDialogTitleY);
    return blue(title) > red(title) + 50;
  };
  ASSERT_TRUE(waitFor(dialogShown, 30s));
  // SVG, quick to write: once chosen, the width field gives way to the dark line of the vector note.
  const auto svgChosen = [&] { return blue(shoot().pixel(kFormatComboX, kWidthFieldY)) < 50; };
  ASSERT_FALSE(svgChosen());
  for (int attempt = 0; attempt < 5 && !svgChosen(); ++attempt) {
    ASSERT_TRUE(clickAt(kFormatComboX, kFormatComboY));
    ASSERT_TRUE(clickAt(kSvgItemX, kSvgItemY));  // harmless on the dialog's background if the list is not open yet
    waitFor(svgChosen, 10s);
  }
  ASSERT_TRUE(svgChosen());
  for (int attempt = 0; attempt < 4 && dialogShown(); ++attempt) {
    ASSERT_TRUE(clickAt(kStartExportX, kStartExportY));
    waitFor([&] { return !dialogShown(); }, 15s);
  }
  ASSERT_FALSE(dialogShown()) << "开始导出 had no effect";

  nlohmann::json sidecar;
  const auto exported = [&] {
    sidecar = nlohmann::json::parse(apptest::readText(samples + "/shot.json"), nullptr, false);
    return fs::exists(samples + "/shot_1.svg") && sidecar.is_object() && sidecar.contains("versions");
  };
  ASSERT_TRUE(waitFor(exported, 120s)) << apptest::readText(temp / "stderr.txt");
  EXPECT_EQ(sidecar["versions"]["1"]["grayscale_sliders"].size(), 4u) << sidecar.dump();
  EXPECT_NE(apptest::readText(samples + "/shot_1.svg").find("<svg"), std::string::npos);
  // The export saved the edit: leaving does not ask, and the browser shows.
  ASSERT_TRUE(clickAt(kPanelWidth / 2, kBackButtonWithNodeY));
  EXPECT_TRUE(waitFor([&] { return litPhotoPixels() == 0; }, 30s));
  const uint32_t saveDialogTitle = shoot().pixel(kDialogTitleX, kDialogTitleY);
  EXPECT_FALSE(blue(saveDialogTitle) > red(saveDialogTitle) + 50) << "the save question came up";
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(60s), 0) << apptest::readText(temp / "stderr.txt");
}

}  // namespace
