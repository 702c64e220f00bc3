/*
 * Drives the media browser screen end to end on an offscreen GL context, one harness frame at a
 * time, against captures written into a temporary home folder. The BrowserScreen fixture owns the
 * browser, the GUI harness and the values the draw callback reads and writes: the recent list, the
 * status line and the last opened path. Each test writes recordings, photos or saved versions with
 * the helper functions, navigates with show, then clicks, presses keys or edits the status and
 * checks what the harness reports on screen. Geometry helpers locate cards and bar controls from
 * the live preview window layout, so they are valid only after at least one frame.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "browser_test_support.h"
#include "common_test_support.h"
#include "gui_harness.h"
#include "macos_utils.h"
#include "media_browser_draw.h"
#include "pcp_writer.h"
#include "project_file.h"

namespace fs = std::filesystem;
using guitest::GuiHarness;
using pcv0930::MediaBrowser;

namespace {

// Writes a single 8 x 8 photo; the 64 depth samples, all 1500, match depth_width times
// depth_height in the metadata.
void writePhoto(const std::string& path) {
  pcpwrite::Photo photo;
  photo.metaJson = R"({"depth_width":8,"depth_height":8,"fx":10,"fy":10,"cx":4,"cy":4,"fov_half_deg":20})";
  photo.depth.assign(64, 1500);
  ASSERT_TRUE(pcpwrite::writePcp(path, photo));
}

// Writes a recording at base with an embedded index, so no separate index file sits beside it.
void writeTake(const fs::path& base, int frames = 3) {
  ASSERT_TRUE(pcvwrite::writeRecording(base.string(), browsertest::recordingFrames(frames), 0,
                                       pcvwrite::IndexStyle::Embedded));
}

// Saves count project versions of one recording; each has point size 3 + i, so two versions hold 3
// and 4. Every save must return kSaveWritten.
void saveVersions(const fs::path& pcv, int count) {
  std::string parameters;
  for (int i = 0; i < count; ++i) {
    ProjectTracks tracks;
    tracks.pointSize.keys[0] = {3.0f + static_cast<float>(i), 0};
    std::string name;
    ASSERT_EQ(saveProjectVersion(pcv, buildProjectPrefixFromPcv(pcv), tracks, "", "", 3, parameters, name, "", "",
                                 std::nullopt),
              kSaveWritten);
  }
}

// The browser screen on 1600 x 1000, polled and drawn like the frame loop, with previews uploaded
// on an offscreen GL context.
class BrowserScreen : public browsertest::GlTest {
 protected:
  // HOME and XDG_CACHE_HOME point into the temp folder before the browser and harness are made,
  // with captures and empty folders ready for the tests.
  void SetUp() override {
    browsertest::GlTest::SetUp();
    home.emplace("HOME", temp.path().string());
    cache.emplace("XDG_CACHE_HOME", (temp / "cache").string());
    fs::create_directories(temp / "captures");
    fs::create_directories(temp / "empty");
    browser = std::make_unique<MediaBrowser>();
    harness = std::make_unique<GuiHarness>();
  }
  // Textures are cleared while the GL context from GlTest is still alive, and the harness goes
  // first so no frame can draw them afterwards.
  void TearDown() override {
    harness.reset();
    browser->clearTextures(true);
    browser.reset();
    browsertest::GlTest::TearDown();
  }

  // Navigates and runs frames until the listing finishes loading; a timeout fails the test.
  void show(const std::string& folder) {
    browser->navigate(folder, true);
    ASSERT_TRUE(framesUntil([&] { return !browser->loading; }));
  }
  // Runs at least one frame and checks done after each one. Gives up and returns false after 30
  // seconds of wall time.
  bool framesUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      harness->frame(draw);
      if (done()) return true;
    }
    return false;
  }
  // Returns the preview of the listed item at path, looked up with an empty second key part.
  // Returns null if the path is not listed or has no texture yet.
  const pcv0930::PreviewTexture* entry(const std::string& path) {
    for (const pcv0930::MediaItem& item : browser->directory.items) {
      if (item.path == path) return browser->texture(MediaBrowser::key(item, ""));
    }
    return nullptr;
  }
  ImGuiWindow* screen() const { return GuiHarness::window("文件浏览"); }
  ImGuiWindow* previewArea() const { return GuiHarness::windowNamed("文件浏览/预览区域"); }
  // The middle row of the bottom bar.
  float barY() const { return previewArea()->Rect().Max.y + 2 * ImGui::GetStyle().ItemSpacing.y + 17.0f; }
  // Cards are laid out row-major below one frame-height row, with a 12 pixel column gap. With 4
  // columns, index 6 is row 1, column 2.
  ImVec2 cardCentre(int index) const {
    const ImGuiWindow* area = previewArea();
    const pcv0930::CardGrid grid = pcv0930::cardGrid(area->ContentRegionRect.GetWidth());
    const float top = area->DC.CursorStartPos.y + ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
    const int row = index / grid.columns;
    const int column = index % grid.columns;
    return ImVec2(area->DC.CursorStartPos.x + column * (grid.cardWidth + 12.0f) + grid.cardWidth / 2,
                  top + row * (grid.cardHeight + ImGui::GetStyle().ItemSpacing.y) + grid.cardHeight / 2);
  }

  testsupport::TempFolder temp;
  std::optional<testsupport::ScopedEnv> home;
  std::optional<testsupport::ScopedEnv> cache;
  std::unique_ptr<MediaBrowser> browser;
  std::unique_ptr<GuiHarness> harness;
  std::vector<std::string> recent;
  std::string status = "请先加载PCV";
  std::string opened;
  // Polls the browser before drawing, as the frame loop does, and keeps only a non-empty returned
  // path in opened.
  GuiHarness::Draw draw = [this] {
    browser->poll();
    const std::string path = pcv0930::drawMediaBrowser(*browser, ImVec2(0, 0), ImVec2(1600, 1000), recent, status);
    if (!path.empty()) opened = path;
  };
};

TEST_F(BrowserScreen, CardsShowPreviewsBadgesAndVersions) {
  const fs::path folder = temp / "captures";
  writeTake(folder / "take");
  writeTake(folder / "edited");
  saveVersions(folder / "edited.pcv", 2);
  writeTake(folder / "tangled");
  std::ofstream(folder / "tangled_projects.json") << "{ not json";
  writePhoto((folder / "X1.pcp").string());
  std::ofstream(folder / "junk.pcv") << "not a recording at all";
  show(folder.string());
  // The five items are the three recordings, the photo and junk.pcv; the project JSON files beside
  // them are not listed as items.
  ASSERT_EQ(browser->shownItems().size(), 5u);
  const std::string take = (folder / "take.pcv").string();
  // Every card's preview, and then each recording's duration, or the reason it has none.
  ASSERT_TRUE(framesUntil([&] {
    for (const pcv0930::MediaItem& item : browser->directory.items) {
      const pcv0930::PreviewTexture* found = entry(item.path);
      const bool failed = found != nullptr && (!found->message.empty() || !found->summaryError.empty());
      // A card is finished once it has a texture and, unless it is a photo, a frame count; a
      // message or summary error counts as finished too.
      const bool done = found != nullptr && found->texture != 0 && (item.photo || found->frameCount != 0);
      if (!failed && !done) return false;
    }
    return true;
  }));
  EXPECT_EQ(entry(take)->frameCount, 3u);
  EXPECT_NE(entry((folder / "junk.pcv").string())->message, "");
  harness->frame(draw);
  // The photo badge, the read failure of junk.pcv, the two saved versions and the unreadable
  // tangled project file must all show, with no card still computing.
  EXPECT_TRUE(harness->shows("照片"));
  EXPECT_TRUE(harness->shows("读取失败"));
  EXPECT_TRUE(harness->shows("已保存 2 个版本"));
  EXPECT_TRUE(harness->shows("版本读取失败"));
  EXPECT_TRUE(harness->shows("TC " + entry(take)->frameTime));
  EXPECT_TRUE(harness->shows(pcv0930::durationText(entry(take)->seconds)));
  EXPECT_TRUE(harness->shows("共 5 项素材"));
  EXPECT_FALSE(harness->shows("计算中…"));
}

TEST_F(BrowserScreen, OnlyCardsOnScreenAskForPreviews) {
  const fs::path folder = temp / "captures";
  // Sixty one-frame takes fill more rows than the preview area can show.
  for (int i = 0; i < 60; ++i) writeTake(folder / ("take" + std::to_string(i)), 1);
  show(folder.string());
  harness->frames(2, draw);
  const pcv0930::CardGrid grid = pcv0930::cardGrid(previewArea()->ContentRegionRect.GetWidth());
  // A column takes 270 pixels of width, so a 1000 pixel wide area holds floor(1000 / 270) = 3
  // columns.
  EXPECT_EQ(grid.columns, static_cast<int>(std::floor(previewArea()->ContentRegionRect.GetWidth() / 270.0f)));
  const float areaHeight = previewArea()->InnerRect.GetHeight();
  const size_t visibleRows = static_cast<size_t>(std::ceil(areaHeight / (grid.cardHeight + 4.0f)));
  EXPECT_GE(browser->textures().size(), static_cast<size_t>(grid.columns));
  // At least one full row, and at most one row beyond the visible rows, may have asked for
  // previews.
  EXPECT_LE(browser->textures().size(), (visibleRows + 1) * static_cast<size_t>(grid.columns));
  for (const auto& [key, texture] : browser->textures()) EXPECT_TRUE(texture.requested) << key;
}

TEST_F(BrowserScreen, ClickingSelectsAndEditOpensTheSelection) {
  const fs::path folder = temp / "captures";
  writeTake(folder / "take");
  writePhoto((folder / "shot.pcp").string());
  show(folder.string());
  harness->frames(2, draw);
  const ImVec2 batch = harness->locate(GuiHarness::itemId(screen(), "批量导出"), barY(), 8.0f, 600.0f, draw);
  ASSERT_GE(batch.x, 0.0f);
  // The edit button is taken as 48 pixels in from an 8 pixel right margin, on the same row as the
  // batch export button.
  const ImVec2 edit(1600.0f - 8.0f - 48.0f, batch.y);

  // With no card selected the button is disabled, so opened stays empty.
  harness->click(edit, draw);  // nothing selected: disabled
  EXPECT_EQ(opened, "");
  harness->pause(draw);
  harness->click(cardCentre(1), draw);
  const std::string second = browser->shownItems()[1]->path;
  EXPECT_EQ(browser->selectedPath, second);
  harness->pause(draw);
  harness->click(edit, draw);
  EXPECT_EQ(opened, second);

  // Selection mode: a click marks, the count follows.
  harness->pause(draw);
  harness->click(batch, draw);
  EXPECT_TRUE(browser->selectionMode);
  harness->pause(draw);
  harness->click(cardCentre(0), draw);
  harness->frame(draw);
  // In selection mode, clicking a card marks it instead of selecting it, and the bar shows the
  // marked count.
  EXPECT_EQ(browser->marked.count(browser->shownItems()[0]->path), 1u);
  EXPECT_TRUE(harness->shows("已选 1 项"));
}

TEST_F(BrowserScreen, TextsOfTheBarColumnsAndEmptyFolders) {
  // Nine recent entries are listed, but only the first seven are shown.
  for (int i = 1; i <= 9; ++i) recent.push_back((temp / ("recent" + std::to_string(i) + ".pcv")).string());
  show((temp / "empty").string());
  harness->frame(draw);
  EXPECT_TRUE(harness->shows("没有符合条件的点云照片或视频"));
  EXPECT_TRUE(harness->shows("recent7.pcv"));
  EXPECT_FALSE(harness->shows("recent8.pcv"));
  EXPECT_TRUE(harness->shows("个人目录"));
  EXPECT_TRUE(harness->shows("文件系统"));
  // The initial status text is not shown on this screen.
  EXPECT_FALSE(harness->shows("请先加载PCV"));
  status = "保存失败：磁盘已满";
  harness->frame(draw);
  EXPECT_TRUE(harness->shows(status));
  // An answer given on this screen shows in both modes of the bar, until the status moves on.
  status = browser->barAnswer = "加载已取消";
  harness->frame(draw);
  EXPECT_TRUE(harness->shows(status));
  browser->startSelection();
  harness->frame(draw);
  EXPECT_TRUE(harness->shows("已选 0 项"));
  EXPECT_TRUE(harness->shows(status));
  status = "请选择版本";
  harness->frame(draw);
  // Once the status changes to something other than the bar answer, the answer is no longer shown.
  EXPECT_FALSE(harness->shows(status));
  browser->leaveSelection();

  // A folder that does not exist shows a read error instead of the empty folder message.
  show((temp / "missing").string());
  harness->frame(draw);
  EXPECT_TRUE(harness->shows("无法读取目录："));
  EXPECT_FALSE(harness->shows("没有符合条件的点云照片或视频"));
}

TEST_F(BrowserScreen, CtrlOChoosesAFileAndOpensItsRecording) {
  ASSERT_TRUE(pcvwrite::writeRecording((temp / "captures/take").string(), browsertest::recordingFrames(3), 1,
                                       pcvwrite::IndexStyle::Embedded));
  show((temp / "empty").string());
  const fs::path tools = temp / "tools";
  fs::create_directories(tools);
  {
    std::ofstream script(tools / "zenity");
    // A fake zenity is placed alone on PATH and prints take_2.pcv as the chosen file.
    script << "#!/bin/sh\necho '" << (temp / "captures/take_2.pcv").string() << "'\n";
  }
  fs::permissions(tools / "zenity", fs::perms::owner_all);
  {
    testsupport::ScopedEnv path("PATH", tools.string());
    harness->pressKeyIndex('O', draw);  // without Ctrl: nothing
    EXPECT_EQ(opened, "");
    harness->setModifiers(true, false, false);
    harness->pressKeyIndex('O', draw);
    harness->setModifiers(false, false, false);
  }
  // Choosing take_2.pcv opens take.pcv, the recording that file belongs to.
  EXPECT_EQ(opened, (temp / "captures/take.pcv").string());

  // No chooser at all: the status line says so and nothing opens.
  opened.clear();
  // With PATH set to an empty folder no chooser can be found, so Ctrl+O only sets the status.
  testsupport::ScopedEnv path("PATH", (temp / "empty").string());
  harness->setModifiers(true, false, false);
  harness->pressKeyIndex('O', draw);
  harness->setModifiers(false, false, false);
  EXPECT_EQ(opened, "");
  EXPECT_EQ(status, pcp::kNoChooserStatus);
}

}  // namespace
