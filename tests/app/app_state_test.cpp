/*
 * Tests the app's state handling (screens, close requests, the save dialog, pending open paths and
 * the relay between browser and export queue) by calling its free functions on a real AppState
 * over a temporary folder. The fixture writes a two-segment recording and a photo into the sample
 * folder, then settles the browser on a different folder, so opening a sample first has to
 * navigate. The browser lists folders on a worker, so a test that navigates must call awaitListing
 * before it calls handlePendingOpen again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_state.h"
#include "directory_listing.h"
#include "pcp_writer.h"
#include "pcv_writer.h"
#include "test_support.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// A 2x2 frame whose four depth values include a zero; each recording in this file is made of two
// copies of it.
pcvwrite::Frame smallFrame() {
  pcvwrite::Frame frame;
  frame.metaJson = R"({"width":2,"height":2})";
  frame.depth = {1000, 1200, 0, 1500};
  return frame;
}

// A sample folder with a recording in two segments (take.pcv, take_1.pcv), a photo and a
// subfolder, and an app whose browser has settled on another folder.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    samples = temp / "samples";
    other = temp / "other";
    fs::create_directories(samples + "/sub");
    fs::create_directories(other);
    // The argument 1 together with the next check shows that the two frames end up in two files,
    // take.pcv and take_1.pcv.
    ASSERT_TRUE(pcvwrite::writeRecording(samples + "/take", {smallFrame(), smallFrame()}, 1,
                                         pcvwrite::IndexStyle::Embedded));
    ASSERT_TRUE(fs::exists(samples + "/take_1.pcv"));
    // A 2x2 photo with four depth values and an empty third part.
    ASSERT_TRUE(pcpwrite::writePcp(samples + "/shot.pcp", {R"({"depth_width":2,"depth_height":2})", {1, 2, 3, 4}, {}}));
    // The recent-files store starts on a file that does not exist yet, so the app starts with no
    // recent entry and an empty path buffer.
    state = std::make_unique<AppState>(RecentFiles(temp / "recent.json", ""));
    // Leaves the sample folder unlisted, so tests that open a sample go through navigation unless
    // they call settleBrowserOn(samples) first.
    settleBrowserOn(other);
  }

  void settleBrowserOn(const std::string& folder) {
    state->browser.navigate(folder, true);
    awaitListing();
  }

  // The listing runs on the browser's worker; polls until it has arrived.
  void awaitListing() {
    // At most 20 seconds with 2 ms sleeps; poll is what takes the worker's result and clears
    // loading, so without it the loop would never end early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      state->browser.poll();
      if (!state->browser.loading) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    // FAIL returns only from this helper, so the calling test carries on with the failure
    // recorded.
    FAIL() << "the listing did not arrive";
  }

  apptest::TempFolder temp;
  std::string samples;
  std::string other;
  std::unique_ptr<AppState> state;
};

// With a recent file the folder is that file's folder; without one it is home plus "/Desktop", and
// an empty home gives "/Desktop" alone.
TEST(FirstFolder, NewestRecentFolderElseDesktop) {
  EXPECT_EQ(firstFolder("/data/shoot/take.pcv", "/home/u"), "/data/shoot");
  EXPECT_EQ(firstFolder("", "/home/u"), "/home/u/Desktop");
  EXPECT_EQ(firstFolder("", ""), "/Desktop");
}

TEST_F(AppStateTest, StartsOnTheBrowserWithThePathBufferFromTheNewestRecentFile) {
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_EQ(state->status, "请先加载PCV");
  EXPECT_STREQ(state->pathBuffer.data(), "");

  RecentFiles recent(temp / "recent.json", "");
  recent.remember("/old/a.pcv");
  recent.remember("/new/b.pcv");
  // The path remembered last counts as the newest and fills the buffer.
  EXPECT_STREQ(AppState(recent).pathBuffer.data(), "/new/b.pcv");

  // A 2001-character path is cut to 1023 characters in the buffer, which keeps it zero-terminated
  // for data().
  recent.remember("/" + std::string(2000, 'x'));
  const AppState longPath(recent);
  EXPECT_EQ(std::string(longPath.pathBuffer.data()).size(), 1023u);
}

// Pins the numeric values, so reordering the enum fails here.
TEST_F(AppStateTest, ScreensKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(Screen::Browser), 0);
  EXPECT_EQ(static_cast<int>(Screen::VersionSelect), 1);
  EXPECT_EQ(static_cast<int>(Screen::Loading), 2);
  EXPECT_EQ(static_cast<int>(Screen::PhotoEditor), 3);
  EXPECT_EQ(static_cast<int>(Screen::VideoEditor), 4);
}

// The first close during a running batch only starts cancelling and keeps the window open; once
// the queue has stopped and the relay has cleared batchRunning, a second close leaves the loop.
TEST_F(AppStateTest, CloseDuringBatchExportCancelsAndWaitsForASecondClose) {
  state->queue.running = true;
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::KeepOpenSkipFrame);
  EXPECT_TRUE(state->queue.cancelling);
  EXPECT_EQ(state->status, "正在取消导出，请等待任务结束后关闭");

  // The relay copies the queue's running flag into browser.batchRunning, so it is needed before
  // the second close sees the batch as over.
  state->queue.poll();  // the cancelled batch has stopped
  relayBrowserAndQueue(*state);
  EXPECT_FALSE(state->browser.batchRunning);
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::LeaveLoop);
}

// With nothing changed the photo editor closes at once; once savedParams no longer matches, close
// keeps the window and raises returnRequest rather than quitPending, so the editor's own question
// decides and the app does not quit afterwards.
TEST_F(AppStateTest, CloseInPhotoEditorWithUnsavedChangesAsksToReturn) {
  state->screen = Screen::PhotoEditor;
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::LeaveLoop);
  state->photoSession.savedParams = "{}";  // loaded parameters that the edit no longer matches
  ASSERT_TRUE(state->photoSession.dirty());
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::KeepOpen);
  EXPECT_TRUE(state->photoSession.returnRequest);
  EXPECT_FALSE(state->quitPending);
}

// In the video editor an edit makes close ask through saveDialogRequested with quitPending set;
// ContinueEditing clears both, and a later close asks again.
TEST_F(AppStateTest, CloseWithUnsavedVideoEditsOpensTheSaveDialog) {
  state->screen = Screen::VideoEditor;
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::LeaveLoop);  // nothing to save

  state->videoEditor.tracks.pointSize.addKey(0, 3.0f);  // an edit
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::KeepOpen);
  EXPECT_TRUE(state->quitPending);
  EXPECT_TRUE(state->saveDialogRequested);
  EXPECT_FALSE(finalQuitTest(*state));

  const SaveDialogResult keepEditing = answerSaveDialog(*state, SaveAnswer::ContinueEditing, 0.0);
  EXPECT_TRUE(keepEditing.closeDialog);
  EXPECT_FALSE(keepEditing.closeWindow);
  EXPECT_FALSE(state->quitPending);
  EXPECT_FALSE(state->saveDialogRequested);
  EXPECT_EQ(state->screen, Screen::VideoEditor);
  EXPECT_FALSE(finalQuitTest(*state));

  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::KeepOpen);  // asks again
  EXPECT_TRUE(state->saveDialogRequested);

  // Discard while quitPending is set closes the window and sets quitConfirmed, after which close
  // leaves the loop.
  const SaveDialogResult discard = answerSaveDialog(*state, SaveAnswer::Discard, 0.0);
  EXPECT_TRUE(discard.closeDialog);
  EXPECT_TRUE(discard.closeWindow);
  EXPECT_TRUE(state->quitConfirmed);
  EXPECT_EQ(handleCloseRequest(*state), CloseOutcome::LeaveLoop);
}

// No recording is loaded, so saving fails: the dialog and the pending quit stay, and the status
// starts with the failure prefix (rfind at 0 is a starts-with test).
TEST_F(AppStateTest, FailedSaveKeepsTheDialogOpen) {
  state->screen = Screen::VideoEditor;
  state->videoEditor.tracks.pointSize.addKey(0, 3.0f);  // an edit
  handleCloseRequest(*state);
  const SaveDialogResult save = answerSaveDialog(*state, SaveAnswer::Save, 0.0);
  EXPECT_FALSE(save.closeDialog);
  EXPECT_FALSE(save.closeWindow);
  EXPECT_TRUE(state->saveDialogRequested);
  EXPECT_FALSE(state->quitConfirmed);
  EXPECT_EQ(state->status.rfind("保存失败：", 0), 0u) << state->status;
}

// With the dialog raised without a close request, Discard drops the edits and returns to the
// browser while the window stays open.
TEST_F(AppStateTest, DiscardWithoutQuitLeavesTheEditor) {
  state->screen = Screen::VideoEditor;
  state->videoEditor.tracks.pointSize.addKey(0, 3.0f);  // an edit
  state->saveDialogRequested = true;
  const SaveDialogResult discard = answerSaveDialog(*state, SaveAnswer::Discard, 0.0);
  EXPECT_TRUE(discard.closeDialog);
  EXPECT_FALSE(discard.closeWindow);
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_FALSE(hasUnsavedChanges(state->videoEditor));
  EXPECT_FALSE(state->quitConfirmed);
}

// Of several dropped paths only the first is taken; a drop of zero paths and an empty open request
// both leave the pending path as it was.
TEST_F(AppStateTest, DropsAndOpenRequestsSetThePendingPath) {
  const char* paths[] = {"/first.pcv", "/second.pcv", "/third.pcv"};
  acceptDroppedPaths(state->pendingOpenPath, 3, paths);
  EXPECT_EQ(state->pendingOpenPath, "/first.pcv");
  acceptDroppedPaths(state->pendingOpenPath, 0, paths);
  EXPECT_EQ(state->pendingOpenPath, "/first.pcv");
  takeOpenRequest(*state, "");
  EXPECT_EQ(state->pendingOpenPath, "/first.pcv");
  takeOpenRequest(*state, "/system.pcv");
  EXPECT_EQ(state->pendingOpenPath, "/system.pcv");
}

// In either editor a pending file is dropped with a status message and the browser is left alone;
// a pending folder is dropped without a message.
TEST_F(AppStateTest, FileInAnEditorIsRefused) {
  for (const Screen editor : {Screen::VideoEditor, Screen::PhotoEditor}) {
    state->screen = editor;
    state->status = "";
    state->pendingOpenPath = samples + "/take.pcv";
    handlePendingOpen(*state);
    EXPECT_EQ(state->status, "请先保存并返回文件浏览，再打开其他素材");
    EXPECT_EQ(state->pendingOpenPath, "");
    EXPECT_EQ(state->screen, editor);
    EXPECT_EQ(state->browser.currentPath, other);
    EXPECT_FALSE(state->browser.loading);

    state->status = "";
    state->pendingOpenPath = samples;
    handlePendingOpen(*state);
    EXPECT_EQ(state->status, "");
    EXPECT_EQ(state->pendingOpenPath, "");
    EXPECT_EQ(state->screen, editor);
    EXPECT_EQ(state->browser.currentPath, other);
  }
}

// A segment in an unlisted folder switches to the browser, navigates there with a history entry
// and keeps the path; after the listing it resolves to the folded take.pcv item with both files
// and goes straight to Loading.
TEST_F(AppStateTest, FileOutsideTheFolderNavigatesThereAndOpensOnceListed) {
  state->screen = Screen::VersionSelect;
  state->pendingOpenPath = samples + "/take_1.pcv";
  handlePendingOpen(*state);
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_EQ(state->browser.currentPath, samples);
  EXPECT_EQ(state->browser.history().back(), samples);
  EXPECT_TRUE(state->browser.loading);
  EXPECT_EQ(state->pendingOpenPath, samples + "/take_1.pcv");

  // The listing is still loading, so the path is left for a later call.
  handlePendingOpen(*state);  // waits for the listing
  EXPECT_EQ(state->pendingOpenPath, samples + "/take_1.pcv");

  awaitListing();
  handlePendingOpen(*state);
  EXPECT_EQ(state->pendingOpenPath, "");
  EXPECT_EQ(state->screen, Screen::Loading);  // no versions to choose from
  EXPECT_EQ(state->currentItem.path, samples + "/take.pcv");
  EXPECT_EQ(state->currentItem.files.size(), 2u);
}

// A path absent from the current folder's listing is reported and dropped.
TEST_F(AppStateTest, UnlistedFileReportsUnreadable) {
  settleBrowserOn(samples);
  state->pendingOpenPath = samples + "/missing.pcv";
  handlePendingOpen(*state);
  EXPECT_EQ(state->status, "文件不存在或无法读取");
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_EQ(state->pendingOpenPath, "");
}

// A missing folder is navigated to once; when its listing returns an error, the next call reports
// the file instead of navigating again.
TEST_F(AppStateTest, FileInAMissingFolderEndsAfterOneNavigation) {
  state->pendingOpenPath = temp / "gone/take.pcv";
  handlePendingOpen(*state);
  EXPECT_EQ(state->browser.currentPath, temp / "gone");
  awaitListing();
  EXPECT_FALSE(state->browser.directory.error.empty());
  handlePendingOpen(*state);
  EXPECT_EQ(state->status, "文件不存在或无法读取");
  EXPECT_EQ(state->pendingOpenPath, "");
  EXPECT_FALSE(state->browser.loading);
}

// If the browser's folder after listing differs from the file's folder, the path is given up
// rather than navigated to a second time.
TEST_F(AppStateTest, BrowserThatRenamesTheFolderDoesNotNavigateForever) {
  state->pendingOpenPath = samples + "/take.pcv";
  handlePendingOpen(*state);
  awaitListing();
  state->browser.currentPath = samples + "-elsewhere";  // as if the listing had settled elsewhere
  handlePendingOpen(*state);
  EXPECT_EQ(state->status, "文件不存在或无法读取");
  EXPECT_EQ(state->pendingOpenPath, "");
  EXPECT_FALSE(state->browser.loading);
}

// A folder path switches to the browser, navigates without the trailing slash and is consumed at
// once.
TEST_F(AppStateTest, FolderSwitchesToTheBrowserAndNavigates) {
  state->screen = Screen::VersionSelect;
  state->pendingOpenPath = samples + "/sub/";
  handlePendingOpen(*state);
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_EQ(state->browser.currentPath, samples + "/sub");
  EXPECT_EQ(state->browser.history().back(), samples + "/sub");
  EXPECT_EQ(state->pendingOpenPath, "");
}

// The pending path is kept while the Loading screen shows and while a listing is in flight, and is
// taken once the listing has arrived.
TEST_F(AppStateTest, PendingPathWaitsWhileLoadingOrListing) {
  state->pendingOpenPath = samples;
  state->screen = Screen::Loading;
  handlePendingOpen(*state);
  EXPECT_EQ(state->pendingOpenPath, samples);
  state->screen = Screen::Browser;
  state->browser.navigate(other, false);
  handlePendingOpen(*state);
  EXPECT_EQ(state->pendingOpenPath, samples);
  awaitListing();
  handlePendingOpen(*state);
  EXPECT_EQ(state->pendingOpenPath, "");
  EXPECT_EQ(state->browser.currentPath, samples);
}

// Opening a listed photo enters the photo editor and records it in recent.json; leaving reloads
// the same folder without a new history entry.
TEST_F(AppStateTest, PhotoOpensInThePhotoEditorAndIsRemembered) {
  settleBrowserOn(samples);
  openListedPath(*state, samples + "/shot.pcp");
  EXPECT_EQ(state->screen, Screen::PhotoEditor);
  EXPECT_EQ(state->recent.entries().front(), samples + "/shot.pcp");
  EXPECT_NE(apptest::readText(temp / "recent.json").find("shot.pcp"), std::string::npos);

  const size_t historyBefore = state->browser.history().size();
  leavePhotoEditor(*state);
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_EQ(state->browser.currentPath, samples);
  EXPECT_TRUE(state->browser.loading);
  EXPECT_EQ(state->browser.history().size(), historyBefore);
}

// Every entry here carries the same take.pcv item, so the queue gets one row; paths the queue
// reports as removed are unmarked, leaving two of the three marks.
TEST_F(AppStateTest, RelayBetweenBrowserAndQueue) {
  pcv0930::MediaItem item;
  item.path = samples + "/take.pcv";
  item.name = "take.pcv";
  state->browser.marked = {{item.path, item}, {samples + "/shot.pcp", item}, {"/kept.pcv", item}};
  state->browser.exportItems = {item, item};
  state->browser.addMarkedRequest = true;
  state->queue.removedPaths = {samples + "/shot.pcp"};
  relayBrowserAndQueue(*state);
  ASSERT_EQ(state->queue.rows().size(), 1u);
  EXPECT_TRUE(state->queue.visible);
  EXPECT_TRUE(state->browser.exportItems.empty());
  EXPECT_FALSE(state->browser.addMarkedRequest);
  EXPECT_TRUE(state->queue.removedPaths.empty());
  EXPECT_EQ(state->browser.marked.size(), 2u);
  EXPECT_FALSE(state->browser.batchRunning);
  state->queue.running = true;
  relayBrowserAndQueue(*state);
  EXPECT_TRUE(state->browser.batchRunning);
  state->queue.running = false;

  // Clearing the queue also empties the browser's marks and consumes both request flags.
  state->browser.clearQueueRequest = true;
  relayBrowserAndQueue(*state);
  EXPECT_TRUE(state->queue.rows().empty());
  EXPECT_FALSE(state->browser.clearQueueRequest);
  EXPECT_FALSE(state->queue.listCleared);
  EXPECT_TRUE(state->browser.marked.empty());

  // A finished job refreshes the listing on the browser screen only, without history.
  const size_t historyBefore = state->browser.history().size();
  // The finished-job flag is consumed in the video editor without reloading the listing.
  state->queue.jobFinished = true;
  state->screen = Screen::VideoEditor;
  relayBrowserAndQueue(*state);
  EXPECT_FALSE(state->queue.jobFinished);
  EXPECT_FALSE(state->browser.loading);
  state->queue.jobFinished = true;
  state->screen = Screen::Browser;
  relayBrowserAndQueue(*state);
  EXPECT_TRUE(state->browser.loading);
  EXPECT_EQ(state->browser.currentPath, other);
  EXPECT_EQ(state->browser.history().size(), historyBefore);
}

// Dot files and non-media files are skipped, the two segments fold into one item with their sizes
// summed, and items come sorted by name, so the photo is first.
TEST_F(AppStateTest, BrowserListingFoldsSegmentsAndSkipsDotFiles) {
  apptest::writeText(samples + "/.hidden.pcv", "x");
  apptest::writeText(samples + "/notes.txt", "x");
  settleBrowserOn(samples);
  const pcv0930::Directory& listed = state->browser.directory;
  EXPECT_EQ(listed.error, "");
  EXPECT_EQ(listed.folders, std::vector<std::string>{samples + "/sub"});
  ASSERT_EQ(listed.items.size(), 2u);
  EXPECT_EQ(listed.items[0].name, "shot.pcp");
  EXPECT_TRUE(listed.items[0].photo);
  EXPECT_EQ(listed.items[1].name, "take.pcv");
  EXPECT_EQ(listed.items[1].files, (std::vector<std::string>{samples + "/take.pcv", samples + "/take_1.pcv"}));
  EXPECT_EQ(listed.items[1].size, fs::file_size(samples + "/take.pcv") + fs::file_size(samples + "/take_1.pcv"));
}

}  // namespace
}  // namespace tessaline
