// Starts the real editor under the X server of xvfb-run, finds its window, looks at what it drew
// and closes it the way a window manager would.
#include "gui_smoke_support.h"

namespace {

TEST_F(GuiSmoke, OpensTheFolderDrawsAndClosesCleanly) {
  fs::create_directories(home);
  Editor editor({samples}, home, temp / "stderr.txt");
  ASSERT_TRUE(editor.started());
  const Window window = waitForWindow(display, 20s);
  ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.width, 1600);
  EXPECT_EQ(attributes.height, 1000);

  // The first frames take a while under the sanitizers (the CJK font atlas): wait until the window
  // shows more than its clear colour.
  Screenshot shot;
  const auto drawn = [&] {
    shot = capture(display, window, attributes.width, attributes.height);
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 2 < shot.rgb.size() && seen.size() <= 20; i += 3 * 97) {
      seen.insert((uint32_t(shot.rgb[i]) << 16) | (uint32_t(shot.rgb[i + 1]) << 8) | shot.rgb[i + 2]);
    }
    return seen.size() > 20;
  };
  EXPECT_TRUE(waitFor(drawn, 60s));
  ASSERT_EQ(shot.width, 1600);
  const char* buildDir = std::getenv("TESSALINE_BUILD_DIR");
  const std::string png = std::string(buildDir ? buildDir : ".") + "/app_gui_smoke.png";
  EXPECT_TRUE(stbi_write_png(png.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3));

  std::set<uint32_t> colours;
  size_t clearColour = 0;
  const uint32_t clear = (18u << 16) | (18u << 8) | 20u;  // (0.07, 0.07, 0.08)
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      colours.insert(shot.pixel(x, y));
      if (shot.pixel(x, y) == clear) ++clearColour;
    }
  }
  EXPECT_GT(colours.size(), 20u);
  EXPECT_LT(clearColour, static_cast<size_t>(shot.width) * shot.height / 2);
  // The first text line is the folder path: light glyph pixels on the dark window background.
  size_t brightInPathLine = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 800; ++x) {
      const uint32_t p = shot.pixel(x, y);
      if (((p >> 16) & 0xff) > 160 && ((p >> 8) & 0xff) > 160 && (p & 0xff) > 160) ++brightInPathLine;
    }
  }
  EXPECT_GT(brightInPathLine, 100u);

  sendDeleteWindow(display, window);
  EXPECT_EQ(editor.waitForExit(10s), 0) << apptest::readText(temp / "stderr.txt");
  EXPECT_TRUE(fs::exists(home + "/.config/tessaline/1002/imgui.ini"));
}

TEST_F(GuiSmoke, InspectFlagAloneStartsTheEditor) {
  fs::create_directories(home);
  Editor editor({"--inspect-media"}, home, temp / "stderr.txt");
  ASSERT_TRUE(editor.started());
  const Window window = waitForWindow(display, 20s);
  ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor.waitForExit(10s), 0);
}

// Both headless modes finish without a window and leave the settings folder alone.
TEST_F(GuiSmoke, HeadlessModesRunWithoutWindowOrSettings) {
  fs::create_directories(home);
  {
    Editor inspect({"--inspect-media", samples + "/take.pcv"}, home, temp / "inspect.txt", false);
    ASSERT_TRUE(inspect.started());
    EXPECT_EQ(inspect.waitForExit(10s), 0);
    EXPECT_EQ(apptest::readText(temp / "inspect.txt"), "");
  }
  apptest::writeText(temp / "job.json", "{}");
  Editor job({"--media-export-job", temp / "job.json"}, home, temp / "job.txt", false);
  ASSERT_TRUE(job.started());
  EXPECT_EQ(job.waitForExit(20s), 1);
  EXPECT_EQ(apptest::readText(temp / "job.txt"), "");
  EXPECT_NE(apptest::readText(temp / "job.json.state").find("\"finished\":true"), std::string::npos);
  EXPECT_FALSE(fs::exists(home + "/.config/tessaline/1002/imgui.ini"));
}

// The browser at the layout's places: window at the screen's origin, first card of the grid at
// (476, 77) and 268 wide, "编辑  >" right-aligned in the bar at the bottom.
TEST_F(GuiBrowser, CardsGetCachedPreviewsAndEditOpensTheClickedOne) {
  fs::create_directories(home);
  ASSERT_TRUE(pcvwrite::writeRecording(samples + "/older", takeFrames(1), 0, kUnindexed));
  ASSERT_TRUE(pcvwrite::writeRecording(samples + "/newest", takeFrames(2), 0, pcvwrite::IndexStyle::Embedded));
  // The grid lists the newest first.
  fs::last_write_time(samples + "/older.pcv", fs::file_time_type::clock::now() - 1h);
  fs::last_write_time(samples + "/take.pcv", fs::file_time_type::clock::now() - 2h);
  fs::last_write_time(samples + "/take_1.pcv", fs::file_time_type::clock::now() - 2h);
  Editor editor({samples}, home, temp / "stderr.txt");
  ASSERT_TRUE(editor.started());
  const Window window = waitForWindow(display, 20s);
  ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
  EXPECT_TRUE(waitFor([&] { return previewsCached(samples + "/older.pcv"); }, 60s));

  ASSERT_TRUE(clickAt(kFirstCardX, kFirstCardY));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(clickAt(kEditButtonX, kBarY));
  // Without versions the recording loads straight away; a loaded recording joins the recent files.
  EXPECT_TRUE(waitFor([&] { return recentText().find("newest.pcv") != std::string::npos; }, 30s))
      << apptest::readText(temp / "stderr.txt");
  EXPECT_EQ(recentText().find("older.pcv"), std::string::npos);

  sendDeleteWindow(display, window);
  EXPECT_EQ(editor.waitForExit(10s), 0) << apptest::readText(temp / "stderr.txt");
}

TEST_F(GuiBrowser, AFileGivenOnTheCommandLineOpensInItsOwnFolder) {
  fs::create_directories(home + "/Desktop");
  fs::create_directories(temp / "elsewhere");
  const std::string solo = temp / "elsewhere/solo.pcv";
  ASSERT_TRUE(pcvwrite::writeRecording(temp / "elsewhere/solo", takeFrames(3), 0, pcvwrite::IndexStyle::Embedded));
  Editor editor({solo}, home, temp / "stderr.txt");
  ASSERT_TRUE(editor.started());
  const Window window = waitForWindow(display, 20s);
  ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
  EXPECT_TRUE(waitFor([&] { return recentText().find(solo) != std::string::npos; }, 30s))
      << apptest::readText(temp / "stderr.txt");
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor.waitForExit(10s), 0) << apptest::readText(temp / "stderr.txt");
}

// A recording cut short mid-frame is refused whole; the offer of its readable part is a modal centred
// on the viewport, its blue title bar across the middle and "打开可读部分" first in its button row.
// Opening it loads the frames before the damage, and nothing is written beside the recording.
constexpr int kOfferTitleY = 465;
constexpr int kOpenReadablePartX = 745;
constexpr int kOfferButtonsY = 522;

TEST_F(GuiBrowser, ACutShortRecordingOpensItsReadablePartFromTheOffer) {
  fs::create_directories(home);
  ASSERT_TRUE(pcvwrite::writeRecording(samples + "/cut", takeFrames(1), 0, kUnindexed));
  fs::resize_file(samples + "/cut.pcv", fs::file_size(samples + "/cut.pcv") - 3);
  fs::last_write_time(samples + "/take.pcv", fs::file_time_type::clock::now() - 2h);
  fs::last_write_time(samples + "/take_1.pcv", fs::file_time_type::clock::now() - 2h);
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(samples)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  Editor editor({samples}, home, temp / "stderr.txt");
  ASSERT_TRUE(editor.started());
  const Window window = waitForWindow(display, 20s);
  ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
  const auto offerShown = [&] {
    const Screenshot shot = capture(display, window, 1600, 1000);
    return shot.width > 0 && blue(shot.pixel(800, kOfferTitleY)) > 120 && red(shot.pixel(800, kOfferTitleY)) < 100;
  };
  // The listing may still be running at the first tries.
  ASSERT_TRUE(waitFor(
      [&] {
        clickAt(kFirstCardX, kFirstCardY);
        std::this_thread::sleep_for(300ms);
        clickAt(kEditButtonX, kBarY);
        return waitFor(offerShown, 10s);
      },
      60s))
      << apptest::readText(temp / "stderr.txt");

  ASSERT_TRUE(clickAt(kOpenReadablePartX, kOfferButtonsY));
  // A loaded recording joins the recent files.
  EXPECT_TRUE(waitFor([&] { return recentText().find("cut.pcv") != std::string::npos; }, 60s))
      << apptest::readText(temp / "stderr.txt");
  EXPECT_EQ(entries(), before);
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor.waitForExit(30s), 0) << apptest::readText(temp / "stderr.txt");
}

// The video editor at the layout's places: the edit panel's rows of tracked sliders start below
// "<< 返回", "分离查看器" and the path, each with its key diamond right of the slider; the
// timeline panel is the bottom 100 pixels with "保存" in its control row, moved right by the
// interpolation combo once the selected track has a key here.
TEST_F(GuiVideoEditor, ShowsTheCloudSavesAKeyAndGoesBackToTheVersionChoice) {
  openClip();
  addKeyAndSave();

  // With a saved version, leaving goes to the version choice: one public-style window over the
  // whole viewport, its blue title bar across the top (the editor's two panels have dark ones), and
  // its two buttons at the bottom left where the editor has the scrubber's dark row.
  const auto bluish = [](uint32_t pixel) { return blue(pixel) > red(pixel) + 40; };
  const auto versionChoice = [&] {
    const Screenshot shot = shoot();
    return bluish(shot.pixel(300, 10)) && bluish(shot.pixel(1000, 10)) && bluish(shot.pixel(40, 957)) &&
           bluish(shot.pixel(250, 957));
  };
  ASSERT_FALSE(versionChoice());
  ASSERT_TRUE(clickAt(kBackX, kBackY));
  EXPECT_TRUE(waitFor(versionChoice, 60s));
  savePng(shoot(), "app_gui_smoke_versions.png");

  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(60s), 0) << apptest::readText(temp / "stderr.txt");
}

TEST_F(GuiVideoEditor, ClosingWithUnsavedChangesAsksAndNoQuitsWithoutWriting) {
  openClip();
  addKeyAndSave();
  const std::string saved = projectText();

  ASSERT_TRUE(clickAt(kDiamondX, kRenderSizeDiamondY));
  ASSERT_TRUE(waitFor([&] { return diamondFilled(kRenderSizeDiamondY); }, 60s));
  // Before the dialog the place of its title bar shows the viewer, once the blue toast of the
  // save has gone from the centre.
  ASSERT_TRUE(waitFor([&] { return blue(shoot().pixel(kDialogTitleX, kDialogTitleY)) < 100; }, 60s));
  sendDeleteWindow(display, window);
  const auto dialogShown = [&] {
    const Screenshot shot = shoot();
    const uint32_t title = shot.pixel(kDialogTitleX, kDialogTitleY);
    const uint32_t no = shot.pixel(kDialogNoX - 30, kDialogButtonsY);
    return blue(title) > red(title) + 50 && blue(no) > red(no) + 50;
  };
  ASSERT_TRUE(waitFor(dialogShown, 60s)) << apptest::readText(temp / "stderr.txt");
  savePng(shoot(), "app_gui_smoke_save_dialog.png");
  ASSERT_TRUE(clickAt(kDialogNoX, kDialogButtonsY));
  EXPECT_EQ(editor->waitForExit(60s), 0) << apptest::readText(temp / "stderr.txt");
  EXPECT_EQ(projectText(), saved);
}

// A recording in a folder whose name is not UTF-8 (a disk written by another system) opens from the
// command line. Its save is refused, as the version would name that folder, so the edit stays
// unsaved: closing asks, and nothing is written beside the recording nor into the recent files.
TEST_F(GuiVideoEditor, ARecordingInAFolderThatIsNotUtf8OpensAndARefusedSaveKeepsTheEdit) {
  const std::string foreign = temp / "caps_\xff\xfe";
  fs::create_directories(foreign);
  ASSERT_TRUE(pcvwrite::writeRecording(foreign + "/clip", takeFrames(3), 0, pcvwrite::IndexStyle::Embedded));
  openClip(foreign + "/clip.pcv");
  ASSERT_TRUE(clickAt(kDiamondX, kPointSizeDiamondY));
  ASSERT_TRUE(waitFor([&] { return diamondFilled(kPointSizeDiamondY); }, 60s));
  ASSERT_TRUE(clickAt(kSaveWithComboX, kControlRowY));

  // The dialog also shows the refusal, which makes it taller than usual: down the column of "否",
  // its blue title bar, the dark line of its question, then the button.
  sendDeleteWindow(display, window);
  int noY = 0;
  const auto dialogShown = [&] {
    const Screenshot shot = shoot();
    int runs = 0;
    bool inBlue = false;
    int start = 0;
    for (int y = 300; y < 700; ++y) {
      const uint32_t p = shot.pixel(kDialogNoX, y);
      const bool bluish = blue(p) > red(p) + 50;
      if (bluish && !inBlue) start = y;
      if (!bluish && inBlue && ++runs == 2) {
        noY = (start + y) / 2;
        return true;
      }
      inBlue = bluish;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(dialogShown, 60s)) << apptest::readText(temp / "stderr.txt");
  savePng(shoot(), "app_gui_smoke_foreign_folder_close.png");
  ASSERT_TRUE(clickAt(kDialogNoX, noY));
  EXPECT_EQ(editor->waitForExit(60s), 0) << apptest::readText(temp / "stderr.txt");
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(foreign)) beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"clip.pcv"});
  EXPECT_EQ(recentText().find("clip.pcv"), std::string::npos);
}

}  // namespace