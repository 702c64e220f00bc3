/*
 * Opens real captures end to end. The fixture writes recordings and project files into a temporary
 * samples folder and lists it. Each test then calls the entry points the browser and version
 * screens use, and it polls the loading worker until the screen leaves loading. The tests check
 * which screen each opened path leads to, the editor state a finished load leaves behind, the
 * status and return screen of each failure, cancellation at two points of progress, and the ways
 * out of the editor. Every wait is bounded by a 20-second deadline, so a stuck worker fails the
 * test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "opening_fixture.h"
#include "pcp_writer.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Opening : public ::testing::Test, public apptest::OpeningFixture {
 protected:
  VideoEditorState& editor() { return state->videoEditor; }

  // Waits until the loading job reports at least this progress.
  void awaitProgress(int atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Busy-yields on the atomic progress counter, which runs up to 10000 when the load is
    // complete.
    while (state->loadProgress->progress.load() < atLeast && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GE(state->loadProgress->progress.load(), atLeast);
  }

  // Waits until every job submitted so far has ended, failing on any result they hand over.
  void expectNoLoadResult() {
    // The marker job's firstFrame of -1 tells its event apart from any real load result. This
    // relies on jobs ending in the order they were submitted: by the time the marker arrives,
    // every earlier job has ended, and any event polled before it is a cancelled load's result and
    // fails the test.
    constexpr int kMarker = -1;
    state->videoLoading.submit([](const pcv0930::VideoLoadingWorker::CancelToken&) {
      pcv0930::LoadEvent marker;
      marker.firstFrame = kMarker;
      return marker;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pcv0930::LoadEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!state->videoLoading.poll(event)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (event.firstFrame == kMarker) return;
      ADD_FAILURE() << "a cancelled load handed over its result";
    }
    FAIL() << "the loading worker did not reach the marker";
  }
};

TEST_F(Opening, SegmentFileOpensTheRecordingAndOffersItsVersions) {
  writeRecording("take", 3, 1);
  writeProject("take", {{"take_1", apptest::versionEntry()}, {"take_2", apptest::versionEntry("第二")}});
  // A project file holding a JSON array instead of an object stands for a project whose versions
  // cannot be read.
  writeRecording("odd", 2, 0);
  apptest::writeText(path("odd_projects.json"), "[1]");
  settle();

  // Opening a later segment opens the whole recording. The media path and the browser selection
  // both move to the first segment, and all three files are gathered.
  openListedPath(*state, path("take_2.pcv"));
  EXPECT_EQ(state->screen, Screen::VersionSelect);
  EXPECT_EQ(state->status, "请选择版本");
  EXPECT_EQ(state->currentMediaPath, path("take.pcv"));
  EXPECT_EQ(state->currentItem.files.size(), 3u);
  EXPECT_EQ(state->projectPrefix, "take");
  EXPECT_EQ(state->browser.selectedPath, path("take.pcv"));
  // The unedited recording comes first, and the saved versions follow with take_2 before take_1.
  EXPECT_EQ(state->versions, (std::vector<std::string>{"原始版本", "take_2", "take_1"}));
  EXPECT_EQ(state->selectedVersion, "原始版本");
  EXPECT_EQ(state->projectFile.note("take_2"), "第二");

  // Unreadable versions still offer the unedited recording.
  openListedPath(*state, path("odd.pcv"));
  EXPECT_EQ(state->screen, Screen::VersionSelect);
  EXPECT_EQ(state->status, "部分版本不可读取，请检查项目文件；原始版本仍可打开");
  EXPECT_EQ(state->versions, std::vector<std::string>{"原始版本"});
}

TEST_F(Opening, RecordingWithoutVersionsLoadsAtOnce) {
  writeRecording("take", 3, 1);
  settle();
  // With no project file, opening skips the version choice and starts loading at once from the
  // browser.
  openListedPath(*state, path("take.pcv"));
  EXPECT_EQ(state->screen, Screen::Loading);
  EXPECT_EQ(state->loadingFrom, Screen::Browser);
  finishLoading();

  EXPECT_EQ(state->screen, Screen::VideoEditor);
  EXPECT_EQ(state->status, "加载完成");
  ASSERT_TRUE(editor().reader);
  EXPECT_EQ(editor().reader->frameCount(), 3u);
  EXPECT_EQ(editor().clock.frameCount(), 3u);
  EXPECT_EQ(editor().clock.text(2), "01:00:00:02");
  // Frames 0 to 2 are counted, and captureFrame gives an RGB picture only to odd frames, so only
  // frame 1 has one.
  EXPECT_EQ(editor().clock.rgbCount(0, 2), 1u);
  EXPECT_EQ(editor().currentFrame, 0);
  EXPECT_EQ(editor().frame.width, 2u);
  // Frame 0's depth from captureFrame: the last sample is 1500 + 0.
  EXPECT_EQ(editor().frame.depth, (std::vector<uint16_t>{1000, 1200, 0, 1500}));
  EXPECT_EQ(editor().tracks, ProjectTracks{});
  EXPECT_FALSE(editor().hasSelection);
  EXPECT_EQ(editor().inPoint, 0);
  // Without a saved range, the out point is the last frame, 3 − 1 = 2, and no selection is made.
  EXPECT_EQ(editor().outPoint, 2);
  // Both export folders default to the folder that holds the recording.
  EXPECT_EQ(editor().exporter->settings.videoFolder, samples.string());
  EXPECT_EQ(editor().exporter->settings.stillFolder, samples.string());
  EXPECT_EQ(json::parse(editor().savedBaseline),
            (json{{"total_frames", 3},
                  {"fps", 24},
                  {"export_video_dir", samples.string()},
                  {"export_png_dir", samples.string()},
                  {"tracks", json::object()}}));
  EXPECT_EQ(editor().timeEdit.frame, 0);
  EXPECT_TRUE(editor().refreshRequested);
  EXPECT_TRUE(editor().firstEditorFrame);
  EXPECT_EQ(state->recent.entries().front(), path("take.pcv"));

  const pcv0930::LoadProgress& progress = *state->loadProgress;
  // A finished load ends at stage 3 with full progress and its last segment reported.
  EXPECT_EQ(progress.stage.load(), 3);
  EXPECT_EQ(progress.progress.load(), 10000);
  EXPECT_EQ(progress.segment.load(), 3u);
  EXPECT_EQ(progress.segmentCount.load(), 3u);
}

TEST_F(Opening, SavedVersionLoadsItsParametersFromItsLastExport) {
  writeRecording("take", 4, 0);
  settle();
  json entry = apptest::versionEntry();
  entry["export_video_dir"] = "/exports/video";
  // The saved export range carries the fingerprint of the listed recording, and it sets the start
  // frame and the in and out points of the opened version.
  entry["editor_0930"] = {{"last_successful_export",
                           {{"start_frame", 1},
                            {"end_frame", 2},
                            {"frame_index_base", 0},
                            {"range_inclusive", true},
                            {"source_fingerprint", listed("take.pcv").fingerprint}}}};
  writeProject("take", {{"take_1", entry}});
  // Lists the folder again so the browser sees the project file written after the first listing.
  settle();

  openListedPath(*state, path("take.pcv"));
  ASSERT_EQ(state->screen, Screen::VersionSelect);
  startEditing(*state, "take_1");
  EXPECT_EQ(state->loadingFrom, Screen::VersionSelect);
  finishLoading();

  ASSERT_EQ(state->screen, Screen::VideoEditor) << state->status;
  EXPECT_EQ(editor().currentFrame, 1);
  EXPECT_NE(editor().frame.metaJson.find("\"capture_index\":1"), std::string::npos);
  // Frame 1 is odd, so its RGB picture is loaded with it.
  EXPECT_FALSE(editor().frame.rgbJpeg.empty());
  EXPECT_TRUE(editor().hasSelection);
  EXPECT_EQ(editor().inPoint, 1);
  EXPECT_EQ(editor().outPoint, 2);
  EXPECT_EQ(editor().timeEdit.frame, 1);
  EXPECT_EQ(editor().tracks.pointSize.keys.at(1).value, 5.0f);
  // The entry sets only the video folder; the still folder keeps its default, the samples folder.
  EXPECT_EQ(editor().exporter->settings.videoFolder, "/exports/video");
  EXPECT_EQ(editor().exporter->settings.stillFolder, samples.string());
  EXPECT_EQ(json::parse(editor().savedBaseline), entry);
}

TEST_F(Opening, PhotoWithoutVersionsGoesToThePhotoEditor) {
  ASSERT_TRUE(pcpwrite::writePcp(path("shot.pcp"), {R"({"depth_width":2,"depth_height":2})", {1, 2, 3, 4}, {}}));
  settle();
  // A photo with no saved versions goes straight to the photo editor as the unedited version and
  // is added to recent files.
  openListedPath(*state, path("shot.pcp"));
  EXPECT_EQ(state->screen, Screen::PhotoEditor);
  EXPECT_EQ(state->photoSession.item.path, path("shot.pcp"));
  EXPECT_EQ(state->photoSession.versionName, "原始版本");
  EXPECT_EQ(state->recent.entries().front(), path("shot.pcp"));
}

TEST_F(Opening, FailuresBeforeLoadingKeepTheScreen) {
  writeRecording("gap", 3, 1);
  fs::remove(path("gap_1.pcv"));
  ASSERT_TRUE(pcpwrite::writePcp(path("shot.pcp"), {R"({"depth_width":2,"depth_height":2})", {1, 2, 3, 4}, {}}));
  settle();
  apptest::writeText(path("shot.json"), "{broken");  // the sidecar broke after the listing

  // A missing segment is caught while opening, so the browser stays current and no load starts.
  openListedPath(*state, path("gap.pcv"));
  EXPECT_EQ(state->status, "录像分卷缺失");
  EXPECT_EQ(state->screen, Screen::Browser);

  openListedPath(*state, path("shot.pcp"));
  EXPECT_FALSE(state->status.empty());
  // The photo's failure status is the error that its document reported.
  EXPECT_EQ(state->status, state->photoDocument.error);
  EXPECT_EQ(state->screen, Screen::Browser);
}

// Each recording is opened from the version choice, where every failure must lead back.
TEST_F(Opening, LoadFailuresReturnWhereLoadingStarted) {
  apptest::writeText(path("garbage.pcv"), "not a recording at all");

  std::vector<pcvwrite::Frame> gapped = apptest::captureFrames(3);
  // With capture indexes 0, 1 and 7, the recording skips frames, so reading its time and RGB index
  // fails.
  gapped[2] = apptest::captureFrame(7);  // a capture index that skips frames
  ASSERT_TRUE(pcvwrite::writeRecording(path("gapped"), gapped, 0, pcvwrite::IndexStyle::Embedded));

  pcvwrite::Segment undecodable;
  // A single record built by hand, ending in four 0xFF bytes. The test expects this file to fail
  // only when its first frame is decoded.
  std::vector<uint8_t> record = {'F', 'R', 'M', '2'};
  const std::string meta = R"({"depth_width":2,"depth_height":2})";
  pcvwrite::appendU32(record, static_cast<uint32_t>(meta.size()));
  pcvwrite::appendU32(record, 8);
  pcvwrite::appendU32(record, 4);
  record.insert(record.end(), meta.begin(), meta.end());
  record.insert(record.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  undecodable.addRaw(record);
  undecodable.finish(pcvwrite::IndexStyle::Embedded);
  ASSERT_TRUE(pcvwrite::writeFile(path("undecodable.pcv"), undecodable.bytes));

  const struct {
    const char* name;
    const char* status;
  } cases[] = {
      {"garbage", "加载失败：无法打开录像或分卷"},
      {"gapped", "加载失败：读取时间与 RGB 索引失败，或录像分卷不匹配"},
      {"undecodable", "加载失败：首帧解码失败"},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    // Giving each capture one saved version makes opening stop on the version choice. All project
    // files are written before the single listing that follows.
    writeProject(failure.name, {{std::string(failure.name) + "_1", apptest::versionEntry()}});
  }
  settle();
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    openListedPath(*state, path(std::string(failure.name) + ".pcv"));
    ASSERT_EQ(state->screen, Screen::VersionSelect);
    // Each load starts from the version choice, so each failure must come back to it with its own
    // status and leave no reader behind.
    startEditing(*state, "原始版本");
    finishLoading();
    EXPECT_EQ(state->status, failure.status);
    EXPECT_EQ(state->screen, Screen::VersionSelect);
    EXPECT_FALSE(editor().reader);
  }
}

TEST_F(Opening, VersionGoneBeforeTheLoadEndedIsChosenAgain) {
  writeRecording("take", 3, 0);
  writeProject("take", {{"take_1", apptest::versionEntry()}, {"take_2", apptest::versionEntry()}});
  settle();
  openListedPath(*state, path("take.pcv"));
  selectVersion(*state, "take_1");
  startEditing(*state, "take_1");
  // The chosen version is removed from the project file after the load has started, and the load
  // then fails with the status asking for a new choice.
  writeProject("take", {{"take_2", apptest::versionEntry()}});
  finishLoading();
  EXPECT_EQ(state->status, "版本加载失败，请重新选择");
  EXPECT_EQ(state->screen, Screen::VersionSelect);
  EXPECT_FALSE(editor().reader);
}

TEST_F(Opening, CancelledLoadIsNeverApplied) {
  // Sixty frames in segments of 20 make a load long enough for the first cancel to land while
  // indexing.
  writeRecording("take", 60, 20);
  settle();
  // Once while indexing, once when the job has all but handed its result over.
  for (const int cancelAt : {1, 10000}) {
    SCOPED_TRACE(cancelAt);
    openListedPath(*state, path("take.pcv"));
    ASSERT_EQ(state->screen, Screen::Loading);
    awaitProgress(cancelAt);
    // Cancelling returns to the browser at once and lists the folder again.
    cancelLoading(*state);
    EXPECT_EQ(state->screen, Screen::Browser);
    EXPECT_EQ(state->status, "加载已取消");
    EXPECT_TRUE(state->browser.loading);  // the folder is listed again
    EXPECT_EQ(state->browser.currentPath, samples.string());

    // A late result must change nothing. The screen, status, reader and recent files all stay as
    // the cancel left them.
    expectNoLoadResult();
    EXPECT_EQ(state->screen, Screen::Browser);
    EXPECT_EQ(state->status, "加载已取消");
    EXPECT_FALSE(editor().reader);
    EXPECT_TRUE(state->recent.entries().empty());
    // Waits for the new listing before the next pass opens the recording again.
    settle();
  }
}

TEST_F(Opening, LeavingTheEditorGoesToTheVersionsOrTheBrowser) {
  writeRecording("take", 3, 0);
  settle();
  openListedPath(*state, path("take.pcv"));
  finishLoading();
  ASSERT_EQ(state->screen, Screen::VideoEditor);

  ASSERT_NO_FATAL_FAILURE(startExport());
  // A running export blocks leaving the editor; the status asks for the export to be cancelled or
  // finished first.
  backFromVideoEditor(*state);
  EXPECT_EQ(state->status, "请先取消或完成导出");
  EXPECT_EQ(state->screen, Screen::VideoEditor);
  ASSERT_NO_FATAL_FAILURE(cancelExport());
  fs::remove(path("take_projects.json"));  // the export's start wrote its version there
  // A new key makes the tracks differ from the saved baseline, so leaving asks to save and keeps
  // the editor open.
  editor().tracks.pointSize.addKey(0, 3.0f);
  backFromVideoEditor(*state);
  EXPECT_TRUE(state->saveDialogRequested);
  EXPECT_EQ(state->screen, Screen::VideoEditor);
  // With the tracks cleared, they match the baseline again, so the next way back does not ask to
  // save.
  clearTracks(editor().tracks);

  // A version saved meanwhile (by an export job, say) makes the way back the version choice.
  writeProject("take", {{"take_1", apptest::versionEntry()}});
  const size_t history = state->browser.history().size();
  // Finding a saved version on disk turns the way back into the version choice, which drops the
  // reader and lists the new version.
  backFromVideoEditor(*state);
  EXPECT_EQ(state->screen, Screen::VersionSelect);
  EXPECT_FALSE(state->saveDialogRequested);
  EXPECT_EQ(state->versions, (std::vector<std::string>{"原始版本", "take_1"}));
  EXPECT_FALSE(editor().reader);

  fs::remove(path("take_projects.json"));
  startEditing(*state, "原始版本");
  finishLoading();
  // Leaving for the browser lists the folder again without adding an entry to the browser's
  // history.
  leaveVideoEditor(*state);
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_TRUE(state->browser.loading);
  EXPECT_EQ(state->browser.currentPath, samples.string());
  EXPECT_EQ(state->browser.history().size(), history);
}

}  // namespace
}  // namespace tessaline
