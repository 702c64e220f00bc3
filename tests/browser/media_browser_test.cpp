/*
 * Checks MediaBrowser's preview pipeline on a real offscreen GL context. request queues jobs on
 * the listing worker, and poll applies their results as textures in entries keyed by
 * MediaBrowser::key(item, variant). A cache under a private XDG_CACHE_HOME stores the pictures,
 * and requestDuration fills in frame counts and durations. The fixture writes recordings with
 * pcvwrite. blockListingWorker and drainListingWorker hold the worker and then flush it, so a test
 * can fix the queue order before any job runs and know that every job has finished before it
 * polls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "browser_test_support.h"
#include "common_test_support.h"
#include "media_browser.h"
#include "pcp_writer.h"
#include "preview_cache.h"
#include "preview_jobs.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pcv0930::MediaBrowser;
using pcv0930::MediaEvent;
using pcv0930::MediaItem;
using pcv0930::PreviewTexture;

namespace {

// The fingerprint comes only from the file name, so two items for the same file get equal cache
// keys. files lists just the one path.
MediaItem videoItem(const std::string& path) {
  MediaItem item;
  item.path = path;
  item.name = fs::path(path).filename().string();
  item.fingerprint = "fp-" + item.name;
  item.files = {path};
  return item;
}

// A browser over a private cache folder, on the test thread's GL context.
class MediaBrowserTest : public browsertest::GlTest {
 protected:
  // The base makes the GL context current first, so the browser is created with a context in
  // place.
  void SetUp() override {
    browsertest::GlTest::SetUp();
    browser = std::make_unique<MediaBrowser>();
  }
  // Textures are freed and the browser destroyed while the context is still current, before the
  // base deletes the video point program.
  void TearDown() override {
    browser->clearTextures(true);
    browser.reset();
    browsertest::GlTest::TearDown();
  }

  bool pollUntil(const std::function<bool()>& done) { return browsertest::pollUntil(*browser, done); }

  // Gives nullptr when the browser has no entry for that item and variant.
  const PreviewTexture* entry(const MediaItem& item, const std::string& variant = "") const {
    const auto found = browser->textures().find(MediaBrowser::key(item, variant));
    return found == browser->textures().end() ? nullptr : &found->second;
  }

  // An entry can exist without a picture, for example a failed or dropped request, so a nonzero GL
  // name is required as well.
  bool hasTexture(const MediaItem& item, const std::string& variant = "") const {
    const PreviewTexture* found = entry(item, variant);
    return found != nullptr && found->texture != 0;
  }

  MediaItem recording(const std::string& name, int frames = 3) {
    // writeRecording adds the .pcv extension. A failed write is only an EXPECT, so the item is
    // returned even then and later waits time out.
    EXPECT_TRUE(pcvwrite::writeRecording(temp / name, browsertest::recordingFrames(frames), 0,
                                         pcvwrite::IndexStyle::Embedded));
    return videoItem(temp / (name + ".pcv"));
  }

  // Holds the listing worker until the returned promise is set. Returns once the blocking job
  // runs, so jobs submitted afterwards, even at the front, queue behind it.
  std::shared_ptr<std::promise<void>> blockListingWorker() {
    // The shared_future is captured by value, so the job keeps its own handle on the release
    // signal.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    browser->listingWorker().submit([released, started](const auto&) {
      // This signals that the worker has taken the job. Only after that is the worker surely busy.
      started->set_value();
      released.wait();
      MediaEvent nothing;
      nothing.kind = MediaEvent::kPreview;  // no entry has an empty key
      return nothing;
    });
    // If the job does not start within 30 seconds, the test is marked failed but the promise is
    // still returned.
    EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return release;
  }

  // Returns once every job queued on the listing worker before it has run.
  void drainListingWorker() {
    // Finishing this job proves that every earlier job has run, although poll has not applied
    // their events yet.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    browser->listingWorker().submit([done](const auto&) {
      done->set_value();
      MediaEvent nothing;
      // The kind marks the event as a preview, and an empty key matches no entry, so poll changes
      // no texture.
      nothing.kind = MediaEvent::kPreview;
      return nothing;
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  testsupport::TempFolder temp;
  // The cache folder lives outside temp so that the folder tests count only their own subfolders
  // and files.
  testsupport::TempFolder cacheRoot;  // outside the listed folder, whose subfolders the tests count
  // cacheHome is declared after cacheRoot, so cacheRoot already exists when its initialiser builds
  // the path.
  testsupport::ScopedEnv cacheHome{"XDG_CACHE_HOME", (cacheRoot / "cache").string()};
  std::unique_ptr<MediaBrowser> browser;
};

}  // namespace

TEST_F(MediaBrowserTest, GridPreviewIsUploadedAndCached) {
  const MediaItem item = recording("take");
  browser->request(item, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item); }));
  const PreviewTexture& shown = *entry(item);
  // Grid previews are kept at 800 × 480. lastTime comes from the timecode of frame 2 and frameTime
  // from frame 0.
  EXPECT_EQ(shown.width, 800);
  EXPECT_EQ(shown.height, 480);
  EXPECT_EQ(shown.message, "");
  EXPECT_EQ(shown.frameCount, 3u);
  EXPECT_EQ(shown.lastTime, "01:00:00:02");
  EXPECT_EQ(shown.frameTime, "01:00:00:00");
  EXPECT_TRUE(glIsTexture(shown.texture));

  // The cache writer stores it where the next run finds it, even without the recording.
  const std::string cacheKey = pcv0930::previewCacheKey(item, "", nullptr);
  // The cache root is built under the redirected XDG_CACHE_HOME.
  EXPECT_EQ(browser->cache()->root(), cacheRoot / "cache" / "tessaline" / "1002" / "previews-v3");
  pcv0930::CachedPreview cached;
  // Cache writes finish apart from poll, so the test retries the read until the file appears.
  ASSERT_TRUE(pollUntil([&] { return browser->cache()->read(cacheKey, cached); }));
  EXPECT_EQ(cached.metadata["count"], 3);
  EXPECT_EQ(cached.metadata["lastTime"], "01:00:00:02");
  // With the recording gone and every entry dropped, the new texture and its count of 3 can only
  // come from the cached metadata.
  fs::remove(item.path);
  browser->clearTextures(true);
  browser->request(item, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item); }));
  EXPECT_EQ(entry(item)->frameCount, 3u);
}

TEST_F(MediaBrowserTest, DamagedCacheHeaderIsRebuiltNotAnError) {
  const MediaItem item = recording("take");
  const std::string cacheKey = pcv0930::previewCacheKey(item, "", nullptr);
  const fs::path file = browser->cache()->path(cacheKey);
  fs::create_directories(file.parent_path());
  // The length is given explicitly so that the embedded zero bytes are written. The result is a
  // damaged file at this preview's cache path.
  std::ofstream(file, std::ios::binary) << std::string("\x05\0\0\0{oops", 9);
  browser->request(item, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item); }));
  EXPECT_EQ(entry(item)->message, "");
  EXPECT_EQ(browser->error, "");
  pcv0930::CachedPreview cached;
  // The damaged file is read as a cache miss. The preview is rendered from the recording, no error
  // is set, and a readable cache entry replaces the bad one.
  EXPECT_TRUE(pollUntil([&] { return browser->cache()->read(cacheKey, cached); }));
}

TEST_F(MediaBrowserTest, ListingErrorsAndUnreadableRecordingsBecomeMessages) {
  MediaItem broken = recording("broken");
  broken.error = "录像分卷缺失";
  // An item that already carries a listing error gets that error as its message at once, and no
  // job is queued.
  browser->request(broken, "", nullptr, false);
  ASSERT_NE(entry(broken), nullptr);
  EXPECT_EQ(entry(broken)->message, "录像分卷缺失");  // at once, without a job
  EXPECT_TRUE(entry(broken)->requested);

  const MediaItem missing = videoItem(temp / "missing.pcv");
  browser->request(missing, "", nullptr, false);
  // A missing file fails inside the job, and poll turns the failure into a message with no
  // texture.
  ASSERT_TRUE(pollUntil([&] { return !entry(missing)->message.empty(); }));
  EXPECT_EQ(entry(missing)->texture, 0u);
  // Without a preview there is nothing to summarise, so summaryRequested stays false.
  browser->requestDuration(missing, "");  // no preview, no summary
  EXPECT_FALSE(entry(missing)->summaryRequested);

  // Dropping with false lets failures retry; a success is kept.
  const MediaItem good = recording("good");
  browser->request(good, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(good); }));
  // false drops only failed entries, resetting requested and message so they are asked for again.
  // Entries with a texture are kept.
  browser->clearTextures(false);
  EXPECT_FALSE(entry(missing)->requested);
  EXPECT_EQ(entry(missing)->message, "");
  EXPECT_TRUE(hasTexture(good));
  EXPECT_TRUE(entry(good)->requested);
}

TEST_F(MediaBrowserTest, GridCardsAndFrontVersionsJumpTheQueueAndOnePreviewAppliesPerPoll) {
  const MediaItem a = recording("a");
  const MediaItem b = recording("b");
  // The worker is held so all four requests are queued before any job runs. That way their order
  // depends only on how each was placed.
  const auto release = blockListingWorker();
  browser->request(a, "", nullptr, false);                 // front
  browser->request(a, "v1", json::object(), false);        // back
  browser->request(b, "", nullptr, false);                 // front, ahead of a
  browser->request(b, "v2", json::object(), true);         // front, ahead of everything
  release->set_value();
  // Every job has now finished, so each following poll has events ready. Exactly one preview is
  // applied per poll.
  drainListingWorker();

  // Queue order: b/v2, b, a, a/v1; the GPU step of a version runs inside the poll that applies it.
  const std::vector<std::pair<const MediaItem*, std::string>> order{{&b, "v2"}, {&b, ""}, {&a, ""}, {&a, "v1"}};
  for (size_t applied = 0; applied < order.size(); ++applied) {
    browser->poll();
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(hasTexture(*order[i].first, order[i].second), i <= applied) << "poll " << applied << ", entry " << i;
    }
  }
  // A version is rendered at 1600 × 960 and kept at that size, while the grid card is scaled down
  // to 800.
  EXPECT_EQ(entry(b, "v2")->width, 1600);  // a version keeps its render size
  EXPECT_EQ(entry(b, "v2")->height, 960);
  EXPECT_EQ(entry(a, "")->width, 800);
}

TEST_F(MediaBrowserTest, NewParametersReplaceTheTextureAndStartAnotherJob) {
  const MediaItem item = recording("take", 4);
  // An export record of 800 × 800 inside the parameters gives a square 1600 × 1600 version
  // texture.
  json first = {{"editor_0930", {{"last_successful_export",
                                   {{"source_fingerprint", item.fingerprint}, {"range_inclusive", true},
                                    {"frame_index_base", 0}, {"start_frame", 1}, {"end_frame", 2},
                                    {"width", 800}, {"height", 800}}}}}};
  browser->request(item, "v", first, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item, "v"); }));
  EXPECT_EQ(entry(item, "v")->width, 1600);
  EXPECT_EQ(entry(item, "v")->height, 1600);

  // Parameters that differ from the stored ones drop the texture at once, store the new JSON text
  // ("{}") and queue a fresh render. That render falls back to 1600 × 960.
  browser->request(item, "v", json::object(), false);
  EXPECT_EQ(entry(item, "v")->texture, 0u);
  EXPECT_EQ(entry(item, "v")->params, "{}");
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item, "v"); }));
  EXPECT_EQ(entry(item, "v")->width, 1600);
  EXPECT_EQ(entry(item, "v")->height, 960);
}

TEST_F(MediaBrowserTest, FolderChangeCancelsQueuedPreviewsAndListsOnTheWorker) {
  const MediaItem item = recording("take");
  fs::create_directories(temp / "sub");
  // The preview job waits behind the blocker, so navigate catches it still queued.
  const auto release = blockListingWorker();
  browser->request(item, "", nullptr, false);
  browser->navigate(temp.path().string(), true);
  EXPECT_TRUE(browser->loading);
  EXPECT_FALSE(entry(item)->requested);  // the dropped job will be asked for again
  release->set_value();
  ASSERT_TRUE(pollUntil([&] { return !browser->loading; }));
  EXPECT_EQ(browser->error, "");
  ASSERT_EQ(browser->directory.items.size(), 1u);
  EXPECT_EQ(browser->directory.items[0].path, item.path);
  // The one folder listed is sub.
  EXPECT_EQ(browser->directory.folders.size(), 1u);
  // After draining, a poll applies nothing for the cancelled preview, so no texture appears.
  drainListingWorker();
  browser->poll();
  EXPECT_FALSE(hasTexture(item));

  browser->request(browser->directory.items[0], "", nullptr, false);
  EXPECT_TRUE(pollUntil([&] { return hasTexture(browser->directory.items[0]); }));

  // A path that does not exist ends loading with an error instead of a listing.
  browser->navigate((temp / "gone").string(), true);
  ASSERT_TRUE(pollUntil([&] { return !browser->loading; }));
  EXPECT_NE(browser->error, "");
}

TEST_F(MediaBrowserTest, SummaryWorkerCountsFramesAndCachesTheCount) {
  const MediaItem item = recording("take", 5);
  // A cached preview that does not know the frame count leaves the count to the summary.
  pcv0930::CachedPreview stored{1, 1, {9, 9, 9}, json::object()};
  browser->cache()->write(pcv0930::previewCacheKey(item, "", nullptr), stored);
  browser->request(item, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item); }));
  EXPECT_EQ(entry(item)->frameCount, 0u);
  browser->cache()->write(pcv0930::previewCacheKey(item, "v", json::object()), stored);
  browser->request(item, "v", json::object(), false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item, "v"); }));
  EXPECT_EQ(entry(item, "v")->frameCount, 0u);

  browser->requestDuration(item, "");
  EXPECT_TRUE(entry(item)->summaryRequested);
  // Five frames give 5 / 24 ≈ 0.208 seconds. lastTime is the timecode of frame 4.
  ASSERT_TRUE(pollUntil([&] { return entry(item)->frameCount != 0; }));
  EXPECT_EQ(entry(item)->frameCount, 5u);
  EXPECT_DOUBLE_EQ(entry(item)->seconds, 5 / 24.0);
  EXPECT_EQ(entry(item)->lastTime, "01:00:00:04");
  // The summary is stored once, under the key of the grid entry, and copied into the variant entry
  // of the same recording.
  EXPECT_EQ(entry(item, "v")->frameCount, 5u);  // every entry of the recording
  const std::string summaryKey = MediaBrowser::key(item, "");
  ASSERT_EQ(browser->summaries().count(summaryKey), 1u);

  pcv0930::CachedPreview cached;
  ASSERT_TRUE(pollUntil([&] { return browser->cache()->read(pcv0930::summaryCacheKey(summaryKey), cached); }));
  EXPECT_EQ(cached.width, 1u);
  // A summary is cached as a 1 × 1 black picture whose metadata holds only the count and lastTime.
  EXPECT_EQ(cached.pixels, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(cached.metadata, json({{"count", 5}, {"lastTime", "01:00:00:04"}}));

  // A later run answers from the cache, without the recording.
  fs::remove(item.path);
  browser->clearTextures(true);
  browser->request(item, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(item); }));
  browser->requestDuration(item, "");
  ASSERT_TRUE(pollUntil([&] { return entry(item)->frameCount != 0; }));
  EXPECT_EQ(entry(item)->frameCount, 5u);
  EXPECT_EQ(entry(item)->summaryError, "");
}

TEST_F(MediaBrowserTest, CapturesInAFolderThatIsNotUtf8ArePreviewedButNotCached) {
  // The folder name is not valid UTF-8. Listing, previews, version renders and summaries must
  // still work, but none of them is cached.
  const fs::path folder = temp / "caps_\xff\xfe";
  fs::create_directories(folder);
  ASSERT_TRUE(pcvwrite::writeRecording(folder / "take", browsertest::recordingFrames(3), 0,
                                       pcvwrite::IndexStyle::Embedded));
  pcpwrite::Photo photo;
  photo.metaJson = R"({"depth_width":8,"depth_height":8,"fx":10,"fy":10,"cx":4,"cy":4,"fov_half_deg":20})";
  photo.depth.assign(64, 1500);
  ASSERT_TRUE(pcpwrite::writePcp((folder / "shot.pcp").string(), photo));
  browser->navigate(folder.string(), true);
  ASSERT_TRUE(pollUntil([&] { return !browser->loading; }));
  EXPECT_EQ(browser->error, "");
  ASSERT_EQ(browser->directory.items.size(), 2u);
  // Picks the recording whatever order the listing returned.
  const MediaItem take = browser->directory.items[0].photo ? browser->directory.items[1] : browser->directory.items[0];
  for (const MediaItem& item : browser->directory.items) {
    EXPECT_EQ(item.error, "");
    browser->request(item, "", nullptr, false);
    // Waiting for either a texture or a message means a failure ends the wait early and is then
    // reported by the next check.
    ASSERT_TRUE(pollUntil([&] { return hasTexture(item) || !entry(item)->message.empty(); })) << item.name;
    EXPECT_EQ(entry(item)->message, "") << item.name;
  }
  const json version = {{"tracks", {{"point_size", {{"0", {{"v", 6.0}}}}}}}};
  // A version with its own point_size track, queued at the front, must also render inside that
  // folder.
  browser->request(take, "take_1", version, true);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(take, "take_1"); }));
  browser->requestDuration(take, "");
  ASSERT_TRUE(pollUntil([&] { return entry(take)->frameCount == 3; }));
  EXPECT_EQ(entry(take)->summaryError, "");

  // The cache writer takes its jobs in order: once a later picture is stored, none of these was.
  const MediaItem later = recording("later");
  browser->request(later, "", nullptr, false);
  pcv0930::CachedPreview cached;
  ASSERT_TRUE(pollUntil([&] { return browser->cache()->read(pcv0930::previewCacheKey(later, "", nullptr), cached); }));
  // Counts the .preview files directly in the cache root. Exactly one means only the entry for
  // later was written.
  size_t stored = 0;
  for (const auto& file : fs::directory_iterator(browser->cache()->root())) {
    if (file.path().extension() == ".preview") ++stored;
  }
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(browser->error, "");
}

TEST_F(MediaBrowserTest, TextureBudgetEvictsTheLeastRecentlyUsed) {
  const MediaItem a = recording("a");
  const MediaItem b = recording("b");
  const MediaItem c = recording("c");
  // The budget is the 800 × 480 grid size times 6, taken twice. It holds two grid previews, so
  // uploading a third must evict one.
  browser->textureBudget = 2 * 800 * 480 * 6;
  for (const MediaItem* item : {&a, &b}) {
    browser->request(*item, "", nullptr, false);
    ASSERT_TRUE(pollUntil([&] { return hasTexture(*item); }));
  }
  // Asking again for a preview already shown marks it as the most recently used, so b becomes the
  // oldest.
  browser->request(a, "", nullptr, false);  // a is now more recent than b
  browser->request(c, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(c); }));
  EXPECT_TRUE(hasTexture(a));
  EXPECT_FALSE(hasTexture(b));
  EXPECT_FALSE(entry(b)->requested);  // its card asks again when visible
}

TEST_F(MediaBrowserTest, PhotosAreRenderedOnTheGpuInPollAndBrokenOnesGetAMessage) {
  pcpwrite::Photo photo;
  photo.metaJson = R"({"depth_width":8,"depth_height":8,"fx":10,"fy":10,"cx":4,"cy":4,"fov_half_deg":20})";
  photo.depth.assign(64, 1500);
  // An 8 × 8 photo whose depth is 1500 everywhere.
  ASSERT_TRUE(pcpwrite::writePcp(temp.file("shot.pcp"), photo));
  MediaItem shot = videoItem(temp.file("shot.pcp"));
  shot.photo = true;
  browser->request(shot, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return hasTexture(shot) || !entry(shot)->message.empty(); }));
  EXPECT_EQ(entry(shot)->message, "");
  EXPECT_EQ(entry(shot)->width, 800);  // rendered at 1600 x 960, kept at the grid's width
  EXPECT_EQ(entry(shot)->height, 480);
  browser->requestDuration(shot, "");  // photos have no duration
  EXPECT_FALSE(entry(shot)->summaryRequested);

  // A file holding only "PCP" cannot be read as a photo. Its entry gets a message and no texture.
  std::ofstream(temp.file("broken.pcp")) << "PCP";
  MediaItem broken = videoItem(temp.file("broken.pcp"));
  broken.photo = true;
  browser->request(broken, "", nullptr, false);
  ASSERT_TRUE(pollUntil([&] { return !entry(broken)->message.empty(); }));
  EXPECT_EQ(entry(broken)->texture, 0u);
}
