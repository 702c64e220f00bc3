// Captures in a folder whose name is not UTF-8 (disks written by other systems), used as a new user
// would: browsed, opened from the browser and from the command line, saved and exported.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "opening_fixture.h"
#include "pcp_writer.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ForeignFolder : public ::testing::Test, public apptest::OpeningFixture {
 protected:
  ForeignFolder() {
    samples = temp / "caps_\xff\xfe";
    fs::create_directories(samples);
    apptest::writeText(recentFile, kRecentText);
    state = freshState();
  }

  std::unique_ptr<AppState> freshState() const {
    RecentFiles recent(recentFile, "");
    recent.read();
    return std::make_unique<AppState>(std::move(recent));
  }

  VideoEditorState& editor() { return state->videoEditor; }

  // The frame loop's part in a command-line open: poll the browser, act on the pending path.
  void runFramesUntilLoading() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state->screen != Screen::Loading && std::chrono::steady_clock::now() < deadline) {
      state->browser.poll();
      handlePendingOpen(*state);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(state->screen, Screen::Loading) << state->status;
  }

  const std::string recentFile = (temp / "recent.json").string();
  const std::string kRecentText = "[\n  \"/elsewhere/old.pcv\"\n]";
  // The folder as messages show it.
  const std::string printableFolder = (temp / "caps_\\xff\\xfe").string();
};

TEST_F(ForeignFolder, CapturesAreListedAndOpenedButNotRemembered) {
  writeRecording("take", 3, 0);
  ASSERT_TRUE(pcpwrite::writePcp(path("shot.pcp"), {R"({"depth_width":2,"depth_height":2})", {1, 2, 3, 4}, {}}));
  settle();
  EXPECT_EQ(listed("take.pcv").error, "");
  EXPECT_EQ(listed("shot.pcp").error, "");

  openListedPath(*state, path("take.pcv"));
  ASSERT_EQ(state->screen, Screen::Loading) << state->status;
  finishLoading();
  ASSERT_EQ(state->screen, Screen::VideoEditor) << state->status;
  EXPECT_EQ(state->status, "加载完成");
  EXPECT_EQ(editor().exporter->settings.videoFolder, samples.string());
  EXPECT_FALSE(hasUnsavedChanges(editor()));
  // The recent list's document cannot hold the path: the list and its file stay as they were.
  EXPECT_EQ(state->recent.entries(), std::vector<std::string>{"/elsewhere/old.pcv"});
  EXPECT_EQ(apptest::readText(recentFile), kRecentText);

  backFromVideoEditor(*state);
  settle();
  openListedPath(*state, path("shot.pcp"));
  EXPECT_EQ(state->screen, Screen::PhotoEditor) << state->status;
  EXPECT_EQ(state->recent.entries(), std::vector<std::string>{"/elsewhere/old.pcv"});
  EXPECT_EQ(apptest::readText(recentFile), kRecentText);

  // From the command line: the program starts on another folder with the path pending.
  state = freshState();
  state->pendingOpenPath = path("take.pcv");
  runFramesUntilLoading();
  finishLoading();
  EXPECT_EQ(state->screen, Screen::VideoEditor) << state->status;
  EXPECT_EQ(state->currentMediaPath, path("take.pcv"));
}

TEST_F(ForeignFolder, VersionsThatWouldNameTheFolderAreRefusedOthersAreSaved) {
  writeRecording("take", 3, 0);
  settle();
  openListedPath(*state, path("take.pcv"));
  finishLoading();
  ASSERT_EQ(state->screen, Screen::VideoEditor) << state->status;
  editor().tracks.pointSize.keys[1] = {5.0f, 0};
  ASSERT_TRUE(hasUnsavedChanges(editor()));

  const std::string refusal = "路径不是有效的 UTF-8 文本：" + printableFolder;
  EXPECT_EQ(saveVideoVersion(*state, 0.0), kSaveFailed);
  EXPECT_EQ(state->status, "保存失败：" + refusal);
  media::EditorExport& exporter = *editor().exporter;
  exporter.settings.format = 0;
  media::EditorExportSource source = editorExportSource(*state);
  std::string status;
  EXPECT_FALSE(exporter.start(source, 0, 2, media::Clock::now(), status));
  EXPECT_EQ(status, "导出失败：" + refusal);
  EXPECT_FALSE(exporter.exporting());
  EXPECT_FALSE(fs::exists(path("take_projects.json")));
  EXPECT_TRUE(hasUnsavedChanges(editor()));

  // Export folders that a document can hold: the project file beside the recording is written.
  const fs::path out = temp / "out";
  fs::create_directories(out);
  exporter.settings.videoFolder = exporter.settings.stillFolder = out.string();
  ASSERT_EQ(saveVideoVersion(*state, 0.0), kSaveWritten) << state->status;
  EXPECT_EQ(state->selectedVersion, "take_1");
  EXPECT_FALSE(hasUnsavedChanges(editor()));
  const json project = json::parse(apptest::readText(path("take_projects.json")));
  EXPECT_EQ(project["take_1"]["export_video_dir"], out.string());
  source = editorExportSource(*state);
  ASSERT_TRUE(exporter.start(source, 0, 0, media::Clock::now(), status)) << status;
  cancelExport();
}

}  // namespace
}  // namespace tessaline
