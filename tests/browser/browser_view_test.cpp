/*
 * Checks the media browser's view helpers and its navigation state. The first tests call free
 * functions of pcv0930 directly on MediaItem values built in memory: filtering, searching and
 * sorting, card and status texts, grid geometry and desktop places. BrowserNavigation drives a
 * real MediaBrowser over four empty temp folders, with XDG_CACHE_HOME redirected, the way the
 * frame loop does. goTo starts a listing, poll applies its result, and listed() waits until
 * loading clears. The selection tests assign directory.items by hand after the listing, so marks
 * and exports work on fixed /captures paths instead of real files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "browser_test_support.h"
#include "common_test_support.h"
#include "media_browser.h"

namespace fs = std::filesystem;
using pcv0930::MediaBrowser;
using pcv0930::MediaItem;

namespace {

// The defaults give a plain unedited item. versions, broken and error fill versionCount,
// versionsBroken and error, so each edit state and the listing-error case can be built without
// files.
MediaItem item(const std::string& name, bool photo, uint64_t versions = 0, bool broken = false,
               const std::string& error = "") {
  MediaItem result;
  result.path = "/captures/" + name;
  result.name = name;
  result.photo = photo;
  result.versionCount = versions;
  result.versionsBroken = broken;
  result.error = error;
  return result;
}

// Turns the shown pointers into names, keeping their order, so one EXPECT_EQ checks both
// membership and sort order. The pointers must point into a vector that is still alive.
std::vector<std::string> names(const std::vector<const MediaItem*>& items) {
  std::vector<std::string> result;
  for (const MediaItem* shown : items) result.push_back(shown->name);
  return result;
}

TEST(BrowserView, FiltersSearchAndSort) {
  // The five items cover both types, both letter cases of x, natural number order (2, 3, 10) and
  // all three edit states: two versions, broken versions and none.
  const std::vector<MediaItem> items{item("clip10.pcv", false, 2), item("X1.pcp", true),
                                     item("clip2.pcv", false, 0, true), item("x2.pcp", true, 1),
                                     item("clip3.pcv", false)};
  using pcv0930::EditFilter;
  using pcv0930::SortMode;
  using pcv0930::TypeFilter;
  struct Case {
    TypeFilter type;
    EditFilter edit;
    std::string search;
    SortMode sort;
    std::vector<std::string> shown;
  };
  // Each case lists the names in the order expected. With ModificationTime these items come back
  // in input order. "x" and "X" each find only their own file, so search is case-sensitive. Name
  // sort puts clip2 before clip10. "clip1" matches clip10 as a substring.
  const std::vector<Case> cases{
      {TypeFilter::All, EditFilter::All, "", SortMode::ModificationTime,
       {"clip10.pcv", "X1.pcp", "clip2.pcv", "x2.pcp", "clip3.pcv"}},
      {TypeFilter::Photos, EditFilter::All, "x", SortMode::ModificationTime, {"x2.pcp"}},
      {TypeFilter::Photos, EditFilter::All, "X", SortMode::ModificationTime, {"X1.pcp"}},
      {TypeFilter::Videos, EditFilter::All, "", SortMode::Name, {"clip2.pcv", "clip3.pcv", "clip10.pcv"}},
      // Unreadable versions are neither edited nor unedited.
      {TypeFilter::All, EditFilter::Edited, "", SortMode::ModificationTime, {"clip10.pcv", "x2.pcp"}},
      {TypeFilter::All, EditFilter::Unedited, "", SortMode::ModificationTime, {"X1.pcp", "clip3.pcv"}},
      {TypeFilter::Videos, EditFilter::Unedited, "clip", SortMode::Name, {"clip3.pcv"}},
      {TypeFilter::All, EditFilter::All, "clip1", SortMode::Name, {"clip10.pcv"}},
  };
  for (const Case& c : cases) {
    // The trace joins the search text with the two filter enums as integers, so a failing case can
    // be told apart in the output.
    SCOPED_TRACE(c.search + " " + std::to_string(static_cast<int>(c.type)) + std::to_string(static_cast<int>(c.edit)));
    EXPECT_EQ(names(pcv0930::filterItems(items, c.type, c.edit, c.search, c.sort)), c.shown);
  }
}

TEST(BrowserView, CardTexts) {
  // A default-constructed entry holds no duration yet, so a video card still shows the computing
  // text.
  pcv0930::PreviewTexture entry;
  EXPECT_EQ(pcv0930::cardBadge(item("a.pcp", true), nullptr), "照片");
  EXPECT_EQ(pcv0930::cardBadge(item("a.pcv", false), nullptr), "计算中…");
  EXPECT_EQ(pcv0930::cardBadge(item("a.pcv", false), &entry), "计算中…");
  entry.seconds = 75.5;
  // Once seconds is set, the badge is whatever durationText gives for that value. The card does
  // not format the number itself.
  EXPECT_EQ(pcv0930::cardBadge(item("a.pcv", false), &entry), pcv0930::durationText(75.5));
  entry.summaryError = "读不出";
  // seconds is still 75.5 here, so a summary error takes precedence over a known duration.
  EXPECT_EQ(pcv0930::cardBadge(item("a.pcv", false), &entry), "读取失败");
  entry.summaryError.clear();
  entry.message = "预览不可用";
  // A preview message alone also gives the read-failure badge, even with summaryError cleared.
  EXPECT_EQ(pcv0930::cardBadge(item("a.pcv", false), &entry), "读取失败");

  // Zero versions give no text at all. A broken version list gives the failure text even though
  // the count is 3.
  EXPECT_EQ(pcv0930::versionsText(item("a.pcv", false)), "");
  EXPECT_EQ(pcv0930::versionsText(item("a.pcv", false, 3)), "已保存 3 个版本");
  EXPECT_EQ(pcv0930::versionsText(item("a.pcv", false, 3, true)), "版本读取失败");

  // Failures always; another status only while it is still the answer given on the browser.
  EXPECT_TRUE(pcv0930::barShowsStatus("保存失败：磁盘已满", ""));
  // A failure shows even when the second argument holds a different answer.
  EXPECT_TRUE(pcv0930::barShowsStatus("加载失败：首帧解码失败", "加载已取消"));
  EXPECT_FALSE(pcv0930::barShowsStatus("请先加载PCV", ""));
  // A status that is not a failure shows only while it equals the second argument. An empty status
  // never shows.
  EXPECT_TRUE(pcv0930::barShowsStatus("加载已取消", "加载已取消"));
  EXPECT_FALSE(pcv0930::barShowsStatus("请选择版本", "加载已取消"));
  EXPECT_FALSE(pcv0930::barShowsStatus("", ""));
}

// The expected values show that the columns fill the width exactly with 12-unit gaps. For example,
// 1100 gives 4 columns, a card width of (1100 − 36) / 4 = 266, and a height of 266 × 0.6 + 65 =
// 224.6. A width of 270 still gives one column, and 540 gives two cards of 264.
TEST(BrowserView, GridGeometry) {
  struct Case {
    float width;
    int columns;
  };
  for (const Case c : {Case{100.0f, 1}, Case{269.0f, 1}, Case{270.0f, 1}, Case{540.0f, 2}, Case{1100.0f, 4}}) {
    const pcv0930::CardGrid grid = pcv0930::cardGrid(c.width);
    EXPECT_EQ(grid.columns, c.columns) << c.width;
    EXPECT_FLOAT_EQ(grid.cardWidth * grid.columns + 12.0f * (grid.columns - 1), c.width);
    EXPECT_FLOAT_EQ(grid.cardHeight, grid.cardWidth * 0.6f + 65.0f);
  }
}

TEST(BrowserView, PlacesOfTheDesktop) {
  // The five favourites are built from the home path: first the home folder itself, last its
  // Videos folder. With an empty home they become root-relative, such as /Desktop.
  const std::vector<pcv0930::Place> favourites = pcv0930::favouritePlaces("/home/ana");
  ASSERT_EQ(favourites.size(), 5u);
  EXPECT_EQ(favourites[0].label, "个人目录");
  EXPECT_EQ(favourites[0].path, "/home/ana");
  EXPECT_EQ(favourites[4].path, "/home/ana/Videos");
  EXPECT_EQ(pcv0930::favouritePlaces("")[1].path, "/Desktop");

  // The fake mount root holds one visible folder, a hidden folder, a symlink to / and a regular
  // file. The second root does not exist at all.
  testsupport::TempFolder mounts;
  fs::create_directories(mounts / "media" / "USB STICK");
  fs::create_directories(mounts / "media" / ".hidden");
  fs::create_directory_symlink("/", mounts / "media" / "root");
  std::ofstream(mounts / "media" / "file.txt") << "x";
  const std::vector<pcv0930::Place> volumes =
      pcv0930::volumePlaces({(mounts / "media").string(), (mounts / "missing").string()});
  // Only the filesystem root and the visible folder come back. The hidden folder, the symlink, the
  // file and the missing root add no place.
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].label, "文件系统");
  EXPECT_EQ(volumes[0].path, "/");
  EXPECT_EQ(volumes[1].label, "USB STICK");
  EXPECT_EQ(volumes[1].path, (mounts / "media" / "USB STICK").string());
  // For a user name, mountRoots gives the two per-user media roots followed by /mnt.
  EXPECT_EQ(pcv0930::mountRoots("ana"), (std::vector<std::string>{"/media/ana", "/run/media/ana", "/mnt"}));
}

// A browser over real folders, polled like the frame loop.
class BrowserNavigation : public ::testing::Test {
 protected:
  // temp is declared before cache, so it exists when cache's initialiser builds the path from it.
  // The browser is created in the body, after XDG_CACHE_HOME is set, so its cache lands inside
  // temp.
  BrowserNavigation() : cache("XDG_CACHE_HOME", (temp / "cache").string()) {
    for (const char* name : {"a", "b", "c", "d"}) fs::create_directories(temp / name);
    browser = std::make_unique<MediaBrowser>();
  }
  // The body runs before the members are destroyed, so every texture entry is dropped while the
  // browser still exists.
  ~BrowserNavigation() override { browser->clearTextures(true); }

  std::string folder(const char* name) const { return (temp / name).string(); }
  bool pollUntil(const std::function<bool()>& done) { return browsertest::pollUntil(*browser, done); }
  // Becomes false if loading has not cleared within pollUntil's 30-second deadline.
  bool listed() {
    return pollUntil([&] { return !browser->loading; });
  }

  testsupport::TempFolder temp;
  testsupport::ScopedEnv cache;
  std::unique_ptr<MediaBrowser> browser;
};

TEST_F(BrowserNavigation, HistoryBackForwardRefreshAndBranching) {
  // With no history, both directions give an empty path.
  EXPECT_EQ(browser->historyBack(), "");
  EXPECT_EQ(browser->historyForward(), "");
  for (const char* name : {"a", "b", "c"}) browser->goTo(folder(name));
  ASSERT_EQ(browser->history().size(), 3u);
  EXPECT_EQ(browser->historyForward(), "");  // at the end
  EXPECT_EQ(browser->historyIndex(), 2);

  // Going to the current path adds no history entry but starts a new listing, which is why loading
  // is set.
  browser->goTo(browser->currentPath);  // "刷新"
  EXPECT_EQ(browser->history().size(), 3u);
  EXPECT_TRUE(browser->loading);

  // Going to the path from historyBack moves within the history and does not append to it, so the
  // size stays 3.
  browser->goTo(browser->historyBack());
  EXPECT_EQ(browser->currentPath, folder("b"));
  browser->goTo(browser->historyBack());
  EXPECT_EQ(browser->currentPath, folder("a"));
  EXPECT_EQ(browser->historyBack(), "");  // at the start
  EXPECT_EQ(browser->historyIndex(), 0);
  browser->goTo(browser->historyForward());
  EXPECT_EQ(browser->currentPath, folder("b"));
  EXPECT_EQ(browser->history().size(), 3u);

  // Elsewhere from the middle: the forward history goes.
  browser->goTo(folder("d"));
  EXPECT_EQ(browser->history(), (std::vector<std::string>{folder("a"), folder("b"), folder("d")}));
  EXPECT_EQ(browser->historyForward(), "");
}

TEST_F(BrowserNavigation, EachFolderKeepsItsView) {
  browser->goTo(folder("a"));
  ASSERT_TRUE(listed());
  // The first take after a listing gives 0. The second gives nothing until a new listing comes in.
  EXPECT_EQ(browser->takeScrollRestore(), 0.0f);  // the first frame after the listing
  // searchText is a fixed char buffer, so the text is written into it with snprintf. The other
  // view fields are ints that hold the enum values.
  std::snprintf(browser->searchText.data(), browser->searchText.size(), "take");
  browser->typeFilter = 2;
  browser->editFilter = 1;
  browser->sortMode = 1;
  browser->selectedPath = folder("a") + "/take.pcv";
  browser->rememberScroll(340.0f);
  EXPECT_FALSE(browser->takeScrollRestore());

  // A folder visited for the first time starts with a blank view, and pathText is set to its path.
  browser->goTo(folder("b"));
  EXPECT_STREQ(browser->searchText.data(), "");
  EXPECT_EQ(browser->typeFilter + browser->editFilter + browser->sortMode, 0);
  EXPECT_EQ(browser->selectedPath, "");
  EXPECT_STREQ(browser->pathText.data(), folder("b").c_str());
  ASSERT_TRUE(listed());
  EXPECT_EQ(browser->takeScrollRestore(), 0.0f);

  // The saved view of a is restored at once. Its scroll offset is held back until the listing
  // arrives, then given out exactly once.
  browser->goTo(browser->historyBack());
  EXPECT_STREQ(browser->searchText.data(), "take");
  EXPECT_EQ(browser->typeFilter, 2);
  EXPECT_EQ(browser->editFilter, 1);
  EXPECT_EQ(browser->sortMode, 1);
  EXPECT_EQ(browser->selectedPath, folder("a") + "/take.pcv");
  EXPECT_FALSE(browser->takeScrollRestore());  // not before the listing is in
  ASSERT_TRUE(listed());
  EXPECT_EQ(browser->takeScrollRestore(), 340.0f);
  EXPECT_FALSE(browser->takeScrollRestore());
}

TEST_F(BrowserNavigation, ListingsAndFailedJobsAreAppliedInPoll) {
  // Writes a two-frame recording that lists as take.pcv.
  ASSERT_TRUE(pcvwrite::writeRecording(folder("a") + "/take", browsertest::recordingFrames(2), 0,
                                       pcvwrite::IndexStyle::Embedded));
  browser->goTo(folder("a"));
  EXPECT_TRUE(browser->loading);
  ASSERT_TRUE(listed());
  ASSERT_EQ(browser->directory.items.size(), 1u);
  EXPECT_EQ(browser->directory.items[0].name, "take.pcv");
  EXPECT_EQ(browser->error, "");
  EXPECT_EQ(browser->shownItems().size(), 1u);

  // A folder that does not exist still finishes loading, but it sets error and leaves nothing to
  // show.
  browser->goTo(folder("missing"));
  ASSERT_TRUE(listed());
  EXPECT_NE(browser->error, "");
  EXPECT_TRUE(browser->shownItems().empty());

  // A job that throws comes back as a failure with its message.
  browser->loading = true;
  browser->listingWorker().submit([](const pcv0930::Worker<pcv0930::MediaEvent>::CancelToken&) -> pcv0930::MediaEvent {
    throw std::runtime_error("列表任务出错");
  });
  ASSERT_TRUE(listed());
  EXPECT_EQ(browser->error, "列表任务出错");
}

// Valid versions beside a broken entry still make the version list unreadable: such a recording
// is neither edited nor unedited.
TEST_F(BrowserNavigation, RecordingWithABrokenVersionEntryShowsOnlyUnderAll) {
  // A version with an object for tracks. The third mixed entry uses an array instead, which makes
  // the list broken while the other two still count.
  const std::string valid = R"({"tracks": {}, "fps": 24, "total_frames": 2})";
  for (const char* name : {"mixed", "edited", "plain"}) {
    ASSERT_TRUE(pcvwrite::writeRecording(folder("a") + "/" + name, browsertest::recordingFrames(2), 0,
                                         pcvwrite::IndexStyle::Embedded));
  }
  std::ofstream(temp / "a" / "mixed_projects.json")
      << R"({"mixed_1": )" << valid << R"(, "mixed_2": )" << valid << R"(, "mixed_3": {"tracks": []}})";
  std::ofstream(temp / "a" / "edited_projects.json") << R"({"edited_1": )" << valid << "}";
  browser->goTo(folder("a"));
  ASSERT_TRUE(listed());
  const auto mixed = std::find_if(browser->directory.items.begin(), browser->directory.items.end(),
                                  [](const MediaItem& listedItem) { return listedItem.name == "mixed.pcv"; });
  ASSERT_NE(mixed, browser->directory.items.end());
  EXPECT_EQ(mixed->versionCount, 2u);
  EXPECT_TRUE(mixed->versionsBroken);

  using pcv0930::EditFilter;
  const std::vector<std::pair<EditFilter, std::vector<std::string>>> cases{
      {EditFilter::All, {"edited.pcv", "mixed.pcv", "plain.pcv"}},
      {EditFilter::Edited, {"edited.pcv"}},
      {EditFilter::Unedited, {"plain.pcv"}},
  };
  // Sorting by name makes the expected order fixed no matter what the file times are.
  browser->sortMode = static_cast<int>(pcv0930::SortMode::Name);
  for (const auto& [filter, shown] : cases) {
    browser->editFilter = static_cast<int>(filter);
    EXPECT_EQ(names(browser->shownItems()), shown) << browser->editFilter;
  }
}

TEST_F(BrowserNavigation, SelectionModeMarksAndHandsOverItems) {
  // This assignment is replaced by the listing of the empty folder, so the fixed items are
  // assigned again once listed() returns.
  browser->directory.items = {item("a.pcv", false), item("b.pcp", true), item("bad.pcv", false, 0, false, "坏了")};
  browser->goTo(folder("a"));
  ASSERT_TRUE(listed());
  browser->directory.items = {item("a.pcv", false), item("b.pcp", true), item("bad.pcv", false, 0, false, "坏了")};
  const MediaItem first = browser->directory.items[0];

  browser->clickCard(first);  // outside selection mode a click only selects
  EXPECT_EQ(browser->selectedPath, first.path);
  EXPECT_TRUE(browser->marked.empty());
  EXPECT_FALSE(browser->canExportMarked());

  // startSelection asks for the queue to be cleared. The flag is reset here so later checks can
  // see whether it is raised again.
  browser->startSelection();
  EXPECT_TRUE(browser->selectionMode);
  EXPECT_TRUE(browser->clearQueueRequest);
  browser->clearQueueRequest = false;
  // Two clicks in selection mode mark the item and then unmark it.
  browser->clickCard(first);
  browser->clickCard(first);
  EXPECT_TRUE(browser->marked.empty());
  EXPECT_FALSE(browser->canExportMarked());
  // selectAll skips bad.pcv because that item has a listing error.
  browser->selectAll();
  EXPECT_EQ(browser->marked.size(), 2u);  // not the item listed with an error
  EXPECT_EQ(browser->marked.count("/captures/bad.pcv"), 0u);
  // The export hands over the marked items in path order and raises addMarkedRequest for the
  // caller to act on.
  browser->exportMarked();
  EXPECT_TRUE(browser->addMarkedRequest);
  ASSERT_EQ(browser->exportItems.size(), 2u);
  EXPECT_EQ(browser->exportItems[0].path, "/captures/a.pcv");  // path order

  // While a batch runs the marks stay as they are, and the hand-over may be empty.
  browser->batchRunning = true;
  browser->addMarkedRequest = false;
  browser->clickCard(first);
  browser->selectAll();
  browser->leaveSelection();
  EXPECT_EQ(browser->marked.size(), 2u);
  EXPECT_TRUE(browser->selectionMode);
  browser->marked.clear();
  EXPECT_TRUE(browser->canExportMarked());
  browser->exportMarked();
  EXPECT_TRUE(browser->addMarkedRequest);
  EXPECT_TRUE(browser->exportItems.empty());
  browser->startSelection();
  EXPECT_FALSE(browser->clearQueueRequest);  // the running batch keeps its queue

  // Once the batch ends, leaving selection drops the mark made by the click, clears exportItems
  // and asks for the queue to be cleared again.
  browser->batchRunning = false;
  browser->clickCard(first);
  browser->leaveSelection();
  EXPECT_FALSE(browser->selectionMode);
  EXPECT_TRUE(browser->marked.empty());
  EXPECT_TRUE(browser->exportItems.empty());
  EXPECT_TRUE(browser->clearQueueRequest);
}

TEST_F(BrowserNavigation, SelectionFollowsTheShownItems) {
  browser->goTo(folder("a"));
  ASSERT_TRUE(listed());
  browser->directory.items = {item("a.pcv", false), item("b.pcp", true)};
  browser->selectedPath = "/captures/b.pcp";
  // The Videos filter hides b.pcp, so keepSelectionShown clears a selection that no card shows.
  browser->typeFilter = static_cast<int>(pcv0930::TypeFilter::Videos);
  browser->keepSelectionShown();
  EXPECT_EQ(browser->selectedPath, "");
}

}  // namespace
