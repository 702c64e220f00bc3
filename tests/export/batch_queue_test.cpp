/*
 * Exercises the batch export queue at three levels. BatchGlobals reads a settings JSON document
 * either whole or falls back to all defaults, checks its ranges, and applies itself to rows.
 * BatchRow picks a version, reuses that version's last export record when the recording's
 * fingerprint still matches, validates its own fields and builds the job JSON. BatchQueue mirrors
 * the browser's selection into rows, loads them in the background, starts runs through its
 * executor and removes each task's job files along with the task. The fixture points
 * XDG_CONFIG_HOME into a temporary folder, so settings and job folders land there, and tests poll
 * the queue until loading or running ends.
 */
#include "batch_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_queue_support.h"
#include "editor_export.h"
#include "export_job_support.h"
#include "photo_document.h"
#include "project_file.h"

namespace fs = std::filesystem;
using media::BatchGlobals;
using media::BatchQueue;
using media::BatchRow;
using nlohmann::json;

namespace {

using batchtest::listedItem;
using batchtest::pollUntil;
using exportjobtest::readFile;
using exportjobtest::readJson;
using exportjobtest::writeFile;
using exportjobtest::writeScript;

// Path of the real export program, fixed at build time; the tests that need real output set it as
// the queue's program.
const std::string kTessaline = TESSALINE_EXECUTABLE;

// The defaults as a document; every rejected settings document must read back as exactly this.
json settingsDocument() { return BatchGlobals{}.json(); }

// Valid unusual values are kept, but one bad key makes the reader drop the whole document rather
// than patch that key.
TEST(BatchGlobalsTest, ASettingsDocumentIsTakenWholeOrNotAtAll) {
  json small = settingsDocument();
  small["concurrency"] = 4;
  small["video_format"] = 0;
  small["video_width"] = 101;  // odd sizes are fine for a PNG sequence
  small["photo_format"] = 1;
  small["photo_width"] = 30000;  // and any size for SVG
  small["output"] = 1;
  small["directory"] = "/srv/exports";
  // The round trip through read() and json() must give back the same document, so no key is added,
  // renamed or dropped.
  const BatchGlobals read = BatchGlobals::read(small);
  EXPECT_EQ(read.concurrency, 4);
  EXPECT_EQ(read.videoWidth, 101);
  EXPECT_EQ(read.photoWidth, 30000);
  EXPECT_EQ(read.directory, "/srv/exports");
  EXPECT_EQ(read.json(), small);

  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // Each case breaks a single key of the otherwise valid document. For example, "odd width with
  // MP4" keeps the width of 101 that was fine for format 0 and only switches the format to 1,
  // which makes the odd width illegal.
  const std::vector<Case> broken{
      {"concurrency 6", [](json& d) { d["concurrency"] = 6; }},
      {"concurrency 0", [](json& d) { d["concurrency"] = 0; }},
      {"odd width with MP4", [](json& d) { d["video_format"] = 1; }},
      {"odd height with MOV", [](json& d) { d["video_format"] = 2; d["video_height"] = 2881; }},
      {"video wider than 16384", [](json& d) { d["video_width"] = 16386; }},
      {"JPG wider than 16384", [](json& d) { d["photo_format"] = 0; d["photo_width"] = 16385; }},
      {"photo height 99", [](json& d) { d["photo_height"] = 99; }},
      {"video format 4", [](json& d) { d["video_format"] = 4; }},
      {"photo format 3", [](json& d) { d["photo_format"] = 3; }},
      {"bit rate 1001", [](json& d) { d["bitrate"] = 1001; }},
      {"version 2", [](json& d) { d["version"] = 2; }},
      {"range -1", [](json& d) { d["range"] = -1; }},
      {"common folder without a path", [](json& d) { d["directory"] = ""; }},
      {"a number as text", [](json& d) { d["rgb"] = "1"; }},
      {"a fraction", [](json& d) { d["bitrate"] = 50.5; }},
      {"a missing key", [](json& d) { d.erase("photo_height"); }},
      {"a directory that is no text", [](json& d) { d["directory"] = 3; }},
      {"a width beyond int", [](json& d) { d["video_width"] = 4294967296LL; }},
  };
  // A fresh copy for each case, so that the failures cannot add up.
  for (const Case& c : broken) {
    json document = small;
    c.change(document);
    EXPECT_EQ(BatchGlobals::read(document).json(), settingsDocument()) << c.what;
  }
  // A document that is not an object also gives the defaults.
  EXPECT_EQ(BatchGlobals::read(json::array()).json(), settingsDocument());
}

// Where tasks run came later: a settings file from before keeps the user's values with the new
// settings at their defaults, while a broken new setting, like any other, gives the defaults.
TEST(BatchGlobalsTest, ClusterSettingsJoinOlderFiles) {
  // Start from a complete document and strip every cluster key, as a settings file written before
  // those keys existed would look.
  json older = settingsDocument();
  for (const char* key : {"cluster", "cluster_partition", "cluster_sbatch_options", "cluster_pieces",
                          "cluster_submit_limit", "cluster_job_folder"}) {
    // erase() returns how many entries it removed, so 1 proves each key really was in the
    // defaults.
    ASSERT_EQ(older.erase(key), 1u) << key;
  }
  older["concurrency"] = 5;
  older["bitrate"] = 40;
  // The stripped document must still be accepted, with the user's concurrency and bit rate kept
  // and the missing cluster values at their defaults.
  const BatchGlobals kept = BatchGlobals::read(older);
  EXPECT_EQ(kept.concurrency, 5);
  EXPECT_EQ(kept.bitrate, 40);
  EXPECT_EQ(kept.cluster, 0);
  EXPECT_EQ(kept.clusterPieces, 1);
  EXPECT_EQ(kept.clusterTasks, 4);

  json cluster = settingsDocument();
  cluster["cluster"] = 1;
  cluster["cluster_partition"] = "render";
  cluster["cluster_sbatch_options"] = "--time=02:00:00 --comment='long take'";
  cluster["cluster_pieces"] = 256;
  cluster["cluster_submit_limit"] = 64;
  cluster["cluster_job_folder"] = "/shared/jobs";
  // A fully filled cluster document, including a quoted option string, must round-trip unchanged.
  EXPECT_EQ(BatchGlobals::read(cluster).json(), cluster);
  // farm() turns the stored choice into executor settings: cluster 1 comes out as a Slurm farm
  // with the partition and piece count carried over.
  const media::FarmSettings farm = BatchGlobals::read(cluster).farm();
  EXPECT_TRUE(farm.slurm);
  EXPECT_EQ(farm.partition, "render");
  EXPECT_EQ(farm.pieces, 256);

  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // Each case breaks one cluster key. Pieces must lie in 1..256, the submit limit may not exceed
  // 64, cluster 2 is unknown, a cluster needs a job folder, and the options must parse with
  // balanced quotes.
  const std::vector<Case> broken{
      {"pieces 0", [](json& d) { d["cluster_pieces"] = 0; }},
      {"pieces 257", [](json& d) { d["cluster_pieces"] = 257; }},
      {"65 tasks at once", [](json& d) { d["cluster_submit_limit"] = 65; }},
      {"where 2", [](json& d) { d["cluster"] = 2; }},
      {"a cluster without a job folder", [](json& d) { d["cluster_job_folder"] = ""; }},
      {"an unbalanced quote", [](json& d) { d["cluster_sbatch_options"] = "--comment='open"; }},
      {"a partition that is no text", [](json& d) { d["cluster_partition"] = 7; }},
  };
  for (const Case& c : broken) {
    json document = cluster;
    c.change(document);
    EXPECT_EQ(BatchGlobals::read(document).json(), settingsDocument()) << c.what;
  }
}

TEST(BatchGlobalsTest, CoupledSizes) {
  EXPECT_EQ(media::coupledSize(4801 * 0.6, 100, 16384), 2881);
  EXPECT_EQ(media::coupledSize(100 * 0.6, 100, 16384), 100);
  EXPECT_EQ(media::coupledSize(16384 / 0.6, 1, 16384), 16384);
  EXPECT_EQ(media::coupledSize(101 * 0.6, 1, 1 << 30), 61);
}

// A row as loading leaves it, without touching the disk: a recording of `frames` frames.
BatchRow videoRow(int frames, const std::vector<std::string>& versions = {"原始版本"}) {
  // Filled by hand to match a loaded recording: one clock per frame, and RGB prefix counts one
  // longer than the frame count and all zero, so no range holds an RGB frame.
  BatchRow row;
  row.id = 1;
  row.item.path = "/captures/take.pcv";
  row.item.name = "take.pcv";
  row.item.fingerprint = "f00d";
  row.versions = versions;
  // Each version gets a document with empty tracks and no export record, so choosing one falls
  // back to the whole range.
  for (const std::string& name : versions) row.versionDocuments[name] = {{"tracks", json::object()}};
  row.clock.clocks.assign(static_cast<size_t>(frames), -1);
  row.clock.rgbPrefix.assign(static_cast<size_t>(frames) + 1, 0);
  // Choosing the original initialises the range and flags from its record-less document before the
  // caller changes anything.
  row.choose("原始版本");
  row.state = BatchRow::Waiting;
  row.directory = "/exports";
  return row;
}

// A last_successful_export record. choose() uses it only when source_fingerprint equals the row's
// item fingerprint; the flip and RGB flags are copied from it field by field.
json exportRecord(const std::string& fingerprint, int start, int end) {
  return {{"start_frame", start}, {"end_frame", end},  {"frame_index_base", 0}, {"range_inclusive", true},
          {"source_fingerprint", fingerprint}, {"rgb", true}, {"rgb_flip_x", true}, {"rgb_flip_y", false},
          {"flip_x", false}, {"flip_y", true}};
}

TEST(BatchRowTest, ChoosingAVersionTakesItsLastExport) {
  BatchRow row = videoRow(10, {"原始版本", "take_2", "take_1"});
  row.versionDocuments["take_2"]["editor_0930"] = {{"note", "第二版"},
                                                  {"last_successful_export", exportRecord("f00d", 2, 6)}};
  // A record of other files (the recording changed since) does not apply.
  row.versionDocuments["take_1"]["editor_0930"] = {{"note", "旧"},
                                                  {"last_successful_export", exportRecord("beef", 3, 4)}};
  // The take_2 record carries "f00d", which matches the row, so the range 2..6 and every flag come
  // from the record, and the time editors follow the range.
  row.choose("take_2");
  EXPECT_EQ(row.versionName, "take_2");
  EXPECT_EQ(row.chosenVersion, row.versionDocuments["take_2"]);
  EXPECT_EQ(row.start, 2);
  EXPECT_EQ(row.end, 6);
  EXPECT_TRUE(row.rgb);
  EXPECT_TRUE(row.rgbFlipX);
  EXPECT_FALSE(row.rgbFlipY);
  EXPECT_FALSE(row.flipX);
  EXPECT_TRUE(row.flipY);
  EXPECT_EQ(row.noteText(), "第二版");
  EXPECT_EQ(row.startEdit.frame, 2);
  EXPECT_EQ(row.endEdit.frame, 6);

  // The take_1 record's fingerprint differs, so the range falls back to the whole recording, 0..9
  // for 10 frames, and the flags go off, yet the note is still read from the version.
  row.choose("take_1");
  EXPECT_EQ(row.start, 0);
  EXPECT_EQ(row.end, 9);
  EXPECT_FALSE(row.rgb || row.flipY || row.rgbFlipX);
  EXPECT_EQ(row.noteText(), "旧");
  // The original's document has no editor entry, so its note is empty.
  row.choose("原始版本");
  EXPECT_EQ(row.noteText(), "");

  // Photos keep their note under "editor_media".
  BatchRow photo;
  // For a photo the note sits under "editor_media", and a row without frames keeps end at 0.
  photo.item.photo = true;
  photo.versionDocuments["3"] = {{"editor_media", {{"note", "照片备注"}}}};
  photo.choose("3");
  EXPECT_EQ(photo.noteText(), "照片备注");
  EXPECT_EQ(photo.end, 0);

  // A note longer than the buffer keeps whole characters only.
  std::string longNote;
  // 1400 three-byte UTF-8 characters make 4200 bytes. setNote keeps 3999 bytes, which is exactly
  // 1333 whole characters, so no character is cut in half.
  for (int i = 0; i < 1400; ++i) longNote += "备";
  photo.setNote(longNote);
  EXPECT_EQ(photo.noteText().size(), 3999u);
  EXPECT_EQ(media::noteCharacters(photo.noteText()), 1333u);
}

TEST(BatchRowTest, ApplyingTheGlobalSettings) {
  BatchGlobals settings;
  // Version 1 makes apply pick the newest saved version instead of keeping the chosen one.
  settings.version = 1;  // the latest version
  settings.output = 1;
  settings.directory = "/common";
  settings.videoFormat = 2;
  settings.videoWidth = 1920;
  settings.videoHeight = 1080;
  settings.bitrate = 40;

  // Only "原始版本": the latest version is the original.
  BatchRow original = videoRow(10);
  // With only the original listed, the newest version is the original. Output 1 sends the row to
  // the common directory.
  settings.apply(original);
  EXPECT_EQ(original.versionName, "原始版本");
  EXPECT_EQ(original.directory, "/common");
  EXPECT_EQ(original.format, 2u);
  EXPECT_EQ(original.width, 1920);
  EXPECT_EQ(original.height, 1080);
  EXPECT_EQ(original.bitrate, 40);

  // The version did not change: a typed note survives; a new version brings its own note.
  BatchRow row = videoRow(10, {"原始版本", "take_2", "take_1"});
  row.versionDocuments["take_2"]["editor_0930"] = {{"note", "存档"},
                                                  {"last_successful_export", exportRecord("f00d", 4, 5)}};
  // In the versions list the newest saved version follows the original, so take_2 is picked, and
  // its matching record sets the note and start 4.
  settings.apply(row);
  EXPECT_EQ(row.versionName, "take_2");
  EXPECT_EQ(row.noteText(), "存档");
  EXPECT_EQ(row.start, 4);
  row.setNote("手写的备注");
  row.start = 1;
  // Applying again with the same version keeps the hand-typed note but resets the range from the
  // version's record.
  settings.apply(row);
  EXPECT_EQ(row.noteText(), "手写的备注");
  EXPECT_EQ(row.start, 4) << "the version's range is taken again";

  // The whole range and RGB on.
  settings.range = 1;
  settings.rgb = 1;
  settings.output = 0;
  settings.apply(row);
  EXPECT_EQ(row.start, 0);
  EXPECT_EQ(row.end, 9);
  EXPECT_EQ(row.endEdit.frame, 9);
  EXPECT_TRUE(row.rgb);
  EXPECT_EQ(row.directory, "/captures");

  // Running and finished tasks keep their settings; failed ones do not.
  for (const unsigned state : {BatchRow::Running, BatchRow::Finished, BatchRow::Failed}) {
    BatchRow kept = videoRow(10);
    kept.state = state;
    kept.width = 640;
    settings.apply(kept);
    EXPECT_EQ(kept.width, state == BatchRow::Failed ? 1920 : 640) << state;
  }

  // A photo row uses the photo format and size, and its own folder because output is still 0.
  BatchRow photo;
  photo.item.photo = true;
  photo.item.path = "/photos/a.pcp";
  photo.versions = {"原始版本"};
  settings.photoFormat = 1;
  settings.photoWidth = 20000;
  settings.photoHeight = 12000;
  settings.apply(photo);
  EXPECT_EQ(photo.format, 1u);
  EXPECT_EQ(photo.width, 20000);
  EXPECT_EQ(photo.directory, "/photos");
}

// The base row is loaded, waiting, and sized and ranged within bounds; every case changes one
// thing from it.
TEST(BatchRowTest, Validity) {
  const BatchRow base = videoRow(10);
  ASSERT_TRUE(base.valid());
  std::string note1000;
  for (int i = 0; i < 1000; ++i) note1000 += "字";
  struct Case {
    const char* what;
    std::function<void(BatchRow&)> change;
    bool valid;
  };
  // The rules these cases pin down: width at most 16384; even sizes for MP4 and MOV but not for
  // PNG or PLY; PLY ignores size limits; range within 0..frames-1 with start ≤ end; no time field
  // being typed, unresolved or ambiguous; notes of at most 1000 characters; photo formats 0..2,
  // with the size limit applying to JPG only.
  const std::vector<Case> cases{
      {"still loading", [](BatchRow& r) { r.state = BatchRow::Reading; }, false},
      {"finished", [](BatchRow& r) { r.state = BatchRow::Finished; }, false},
      {"no directory", [](BatchRow& r) { r.directory.clear(); }, false},
      {"width 0", [](BatchRow& r) { r.width = 0; }, false},
      {"width 16386", [](BatchRow& r) { r.width = 16386; }, false},
      {"odd width MP4", [](BatchRow& r) { r.width = 1921; }, false},
      {"odd height MOV", [](BatchRow& r) { r.format = 2; r.height = 1081; }, false},
      {"odd sizes PNG", [](BatchRow& r) { r.format = 0; r.width = 1921; r.height = 1081; }, true},
      {"odd sizes PLY", [](BatchRow& r) { r.format = 3; r.width = 1921; r.height = 1081; }, true},
      {"PLY beyond any texture", [](BatchRow& r) { r.format = 3; r.width = 30000; }, true},
      {"format 4", [](BatchRow& r) { r.format = 4; }, false},
      {"start after end", [](BatchRow& r) { r.start = 5; r.end = 4; }, false},
      {"end past the recording", [](BatchRow& r) { r.end = 10; }, false},
      {"negative start", [](BatchRow& r) { r.start = -1; }, false},
      {"one frame", [](BatchRow& r) { r.start = r.end = 9; }, true},
      {"time being typed", [](BatchRow& r) { r.startEdit.editing = true; }, false},
      {"time not found", [](BatchRow& r) { r.endEdit.invalid = true; }, false},
      {"time with candidates", [](BatchRow& r) { r.endEdit.candidates = {1, 2}; }, false},
      {"1000 characters", [&](BatchRow& r) { r.setNote(note1000); }, true},
      {"1001 characters", [&](BatchRow& r) { r.setNote(note1000 + "a"); }, false},
      {"SVG photo of 20000", [](BatchRow& r) { r.item.photo = true; r.format = 1; r.width = 20000; }, true},
      {"JPG photo of 20000", [](BatchRow& r) { r.item.photo = true; r.format = 0; r.width = 20000; }, false},
      {"PLY photo of 20000", [](BatchRow& r) { r.item.photo = true; r.format = 2; r.width = 20000; }, true},
      {"photo format 3", [](BatchRow& r) { r.item.photo = true; r.format = 3; }, false},
      {"odd photo", [](BatchRow& r) { r.item.photo = true; r.format = 0; r.width = 101; }, true},
  };
  // Each case edits a copy of the base row.
  for (const Case& c : cases) {
    BatchRow row = base;
    c.change(row);
    EXPECT_EQ(row.valid(), c.valid) << c.what;
  }
}

// The job document pairs each row field with a fixed key. The parameters are the chosen version's
// document, and the flags map crosswise by name: flipX gives flip_x, rgbFlipY gives rgb_flip_y,
// and the flags left unset come out false.
TEST(BatchRowTest, JobDocument) {
  BatchRow row = videoRow(10, {"原始版本", "take_1"});
  row.versionDocuments["take_1"] = {{"tracks", {{"fov", {{"0", {{"v", 30.0}}}}}}}};
  row.choose("take_1");
  row.start = 2;
  row.end = 7;
  row.width = 320;
  row.height = 192;
  row.format = 2;
  row.bitrate = 12;
  row.rgb = row.flipX = row.rgbFlipY = true;
  row.setNote("备注");
  const json expected = {{"source", "/captures/take.pcv"},
                         {"photo", false},
                         {"fingerprint", "f00d"},
                         {"version", "take_1"},
                         {"parameters", row.versionDocuments["take_1"]},
                         {"directory", "/exports"},
                         {"width", 320},
                         {"height", 192},
                         {"format", 2},
                         {"bitrate", 12},
                         {"start", 2},
                         {"end", 7},
                         {"note", "备注"},
                         {"rgb", true},
                         {"flip_x", true},
                         {"flip_y", false},
                         {"rgb_flip_x", false},
                         {"rgb_flip_y", true}};
  EXPECT_EQ(row.job(), expected);
}

// A queue with its settings, jobs and captures in a temp folder.
class BatchQueueTest : public ::testing::Test {
 protected:
  // Setting XDG_CONFIG_HOME makes settingsPath() and the default job folder resolve inside the
  // temp folder, so no test touches the real configuration.
  BatchQueueTest() : config("XDG_CONFIG_HOME", (temp / "config").string()) {
    fs::create_directories(captures);
  }

  // Small outputs so that real runs stay quick.
  void writeSmallSettings(int videoFormat = 0) {
    // Settings must be written before makeQueue(), because a queue reads the file when it is
    // constructed. The 170×100 sizes keep real exports fast.
    BatchGlobals settings;
    settings.photoWidth = 170;
    settings.photoHeight = 100;
    settings.videoWidth = 170;
    settings.videoHeight = 100;
    settings.videoFormat = videoFormat;
    // The settings folder does not exist yet in a fresh temp folder, and writeFile needs its
    // parent.
    fs::create_directories(fs::path(BatchQueue::settingsPath()).parent_path());
    writeFile(BatchQueue::settingsPath(), settings.json().dump());
    // If these settings were invalid, the queue would silently load the defaults instead.
    ASSERT_TRUE(settings.valid());
  }
  BatchQueue& makeQueue() {
    // Replaces any earlier queue, so each call rereads the settings file; several tests depend on
    // that.
    queue = std::make_unique<BatchQueue>();
    queue->program = kTessaline;
    return *queue;
  }
  bool loadedAll() {
    // True once no row is still loading; the polling also lets the queue collect finished loads.
    return pollUntil(*queue, [&] { return !queue->anyLoading(); });
  }
  BatchRow& row(size_t index) {
    // Changes the queue's selection as a side effect, and the reference stays valid only until the
    // rows change.
    queue->selectRow(index);
    return *queue->currentRow();
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> result;
    // File names only, in the queue's row order.
    for (const BatchRow& row : queue->rows()) result.push_back(fs::path(row.item.path).filename().string());
    return result;
  }

  // Declaration order matters: config and captures are built from temp, so temp must be declared
  // first.
  testsupport::TempFolder temp;
  testsupport::ScopedEnv config;
  const fs::path captures = temp / "captures";
  std::unique_ptr<BatchQueue> queue;
};

TEST_F(BatchQueueTest, SettingsFileAtStartAndWhenApplied) {
  // The settings file lives under the XDG folder.
  EXPECT_EQ(BatchQueue::settingsPath(), (temp / "config" / "tessaline" / "1002" / "batch-settings.json").string());
  {
    // With neither XDG_CONFIG_HOME nor HOME set, the path becomes relative to the working
    // directory.
    testsupport::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    testsupport::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(BatchQueue::settingsPath(), "./.config/tessaline/1002/batch-settings.json");
  }
  EXPECT_EQ(makeQueue().globals.json(), settingsDocument()) << "no file: the defaults";

  json stored = settingsDocument();
  // Concurrency 6 is out of range, so the stored file is ignored as a whole.
  stored["concurrency"] = 6;
  fs::create_directories(fs::path(BatchQueue::settingsPath()).parent_path());
  writeFile(BatchQueue::settingsPath(), stored.dump());
  EXPECT_EQ(makeQueue().globals.json(), settingsDocument());
  // Truncated JSON also gives the defaults instead of an error.
  writeFile(BatchQueue::settingsPath(), "{\"concurrency\": 3,");
  EXPECT_EQ(makeQueue().globals.json(), settingsDocument());

  // Applying stores the settings whole, through a temporary file.
  makeQueue();
  queue->openGlobals();
  queue->editing.concurrency = 3;
  queue->editing.version = 1;
  // A valid edit is applied, written in full, and read back by the next queue. The leftover check
  // shows the temporary file was renamed into place.
  EXPECT_TRUE(queue->applyGlobals());
  EXPECT_EQ(queue->message, "已应用全局设置");
  EXPECT_EQ(readJson(BatchQueue::settingsPath()), queue->editing.json());
  EXPECT_FALSE(fs::exists(BatchQueue::settingsPath() + ".tmp"));
  EXPECT_EQ(makeQueue().globals.concurrency, 3);

  // Invalid settings are not applied.
  queue->openGlobals();
  // 4801 is rejected, so the applied width stays at its default of 4800.
  queue->editing.videoWidth = 4801;
  EXPECT_FALSE(queue->applyGlobals());
  EXPECT_EQ(queue->globals.videoWidth, 4800);
}

TEST_F(BatchQueueTest, SettingsThatCannotBeStoredAreStillApplied) {
  fs::create_directories(temp / "config" / "tessaline");
  // A file sits where the settings folder should be, so the settings cannot be written.
  writeFile(temp / "config" / "tessaline" / "1002", "a file where the folder should be");
  batchtest::writePhoto(captures / "a.pcp");
  makeQueue().select({listedItem(captures / "a.pcp")});
  ASSERT_TRUE(loadedAll());
  queue->openGlobals();
  queue->editing.photoFormat = 1;
  // Applying still succeeds and reaches the rows. Only the message changes: it gets a fixed prefix
  // followed by some error text, which the size check requires to be non-empty.
  EXPECT_TRUE(queue->applyGlobals());
  EXPECT_EQ(queue->message.rfind("设置已应用，本次未能记住设置：", 0), 0u) << queue->message;
  EXPECT_GT(queue->message.size(), std::string("设置已应用，本次未能记住设置：").size());
  EXPECT_EQ(queue->globals.photoFormat, 1);
  EXPECT_EQ(queue->rows()[0].format, 1u);
}

TEST_F(BatchQueueTest, TheGlobalsDialogChecksTheCommonFolder) {
  makeQueue().openGlobals();
  // Opening the dialog again clears an earlier message.
  queue->globalsMessage = "old";
  queue->openGlobals();
  EXPECT_EQ(queue->globalsMessage, "");
  queue->editing.output = 1;
  // A common folder that is missing, or that is a file, is refused; the dialog keeps its message
  // and the applied globals are left unchanged.
  queue->editing.directory = (temp / "missing").string();
  EXPECT_FALSE(queue->confirmGlobals());
  EXPECT_EQ(queue->globalsMessage, media::kBatchDirectoryUnusable);
  EXPECT_EQ(queue->globals.output, 0);
  writeFile(temp / "file", "x");
  queue->editing.directory = (temp / "file").string();
  EXPECT_FALSE(queue->confirmGlobals());
  // An existing folder is accepted and applied.
  queue->editing.directory = temp.path().string();
  EXPECT_TRUE(queue->confirmGlobals());
  EXPECT_EQ(queue->globals.directory, temp.path().string());
}

// A run on the cluster starts whole or not at all: without the cluster's commands on PATH, or
// without a job folder every node can use, nothing is written or submitted and the queue says why.
TEST_F(BatchQueueTest, AClusterRunNeedsSlurmAndItsJobFolder) {
  batchtest::writePhoto(captures / "still.pcp");
  makeQueue();
  queue->openGlobals();
  queue->editing.cluster = 1;
  // The dialog already refuses a cluster job folder that does not exist.
  queue->editing.clusterFolder = (temp / "missing").string();
  EXPECT_FALSE(queue->confirmGlobals());
  EXPECT_EQ(queue->globalsMessage, media::kClusterFolderUnusable);
  const fs::path jobs = temp / "jobs";
  fs::create_directories(jobs);
  queue->editing.clusterFolder = jobs.string();
  ASSERT_TRUE(queue->confirmGlobals());
  queue->add(listedItem(captures / "still.pcp"));
  ASSERT_TRUE(pollUntil(*queue, [this] { return batchtest::loaded(*queue); }));

  const fs::path bin = temp / "bin";
  fs::create_directories(bin);
  // Only sbatch and squeue are present and PATH holds nothing else, so the start is refused for
  // the missing tool and no run begins.
  for (const char* tool : {"sbatch", "squeue"}) writeScript(bin / tool, "#!/bin/sh\nexit 1\n");
  testsupport::ScopedEnv path("PATH", bin.string());
  queue->start(0);
  EXPECT_FALSE(queue->running);
  EXPECT_EQ(queue->message, media::kSlurmToolsMissing);

  // With all three tools present the check moves on. The job folder that was valid when confirmed
  // is removed, so the start is refused, the folder is not recreated and the row stays waiting.
  writeScript(bin / "scancel", "#!/bin/sh\nexit 1\n");
  fs::remove(jobs);
  queue->start(0);
  EXPECT_FALSE(queue->running);
  EXPECT_EQ(queue->message, media::kClusterFolderUnusable);
  EXPECT_FALSE(fs::exists(jobs));
  EXPECT_EQ(queue->rows()[0].state, BatchRow::Waiting);
}

TEST_F(BatchQueueTest, SelectionIsMirroredAndTasksKeepTheirSettings) {
  for (const char* name : {"a.pcp", "b.pcp", "c.pcp"}) batchtest::writePhoto(captures / name);
  makeQueue();
  EXPECT_FALSE(queue->visible);
  // Selecting in the browser shows the queue and adds one row per item, each reading in the
  // background with a reading message.
  queue->select({listedItem(captures / "a.pcp"), listedItem(captures / "b.pcp"), listedItem(captures / "c.pcp")});
  EXPECT_TRUE(queue->visible);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.pcp", "b.pcp", "c.pcp"}));
  EXPECT_EQ(queue->rows()[0].message, "读取版本与时间信息…");
  ASSERT_TRUE(loadedAll());
  // Edits made through row() go to the live row, so they must survive the next select.
  row(2).width = 640;
  row(2).setNote("留着");
  const uint64_t id = queue->rows()[2].id;

  // The new selection is in a different order, but the rows keep their earlier relative order.
  // c.pcp keeps its id and its edits, and b.pcp is dropped.
  queue->select({listedItem(captures / "c.pcp"), listedItem(captures / "a.pcp")});
  ASSERT_EQ(paths(), (std::vector<std::string>{"a.pcp", "c.pcp"}));
  EXPECT_EQ(queue->rows()[1].id, id);
  EXPECT_EQ(queue->rows()[1].width, 640);
  EXPECT_EQ(queue->rows()[1].noteText(), "留着");
  EXPECT_EQ(queue->rows()[1].state, BatchRow::Waiting);
  EXPECT_TRUE(queue->removedPaths.empty()) << "the browser's own selection removed it";
}

TEST_F(BatchQueueTest, LoadingVideosAndPhotos) {
  // A 30-frame take with RGB on every third frame, so 10 RGB frames in the full range 0..29.
  batchtest::writeTake(captures / "take", 30, [](int i) { return i % 3 == 0; });
  std::string parameters;
  std::string name;
  // Two saves create take_1 and then take_2, each with the same note.
  for (int i = 0; i < 2; ++i) {
    ProjectTracks tracks;
    tracks.pointSize.keys[0] = {3.0f + static_cast<float>(i), 0};
    ASSERT_EQ(saveProjectVersion(captures / "take.pcv", "take", tracks, "", "", 30, parameters, name, "", "", "笔记"),
              kSaveWritten);
  }
  batchtest::writePhoto(captures / "shot.pcp");
  {
    // Commits photo version "1" with its own note.
    media::PhotoDocument document;
    ASSERT_TRUE(document.load(captures / "shot.pcp")) << document.error;
    const media::PhotoParams params = media::PhotoParams::read(document.json, nullptr);
    ASSERT_TRUE(document.commitVersion("1", params, "照片一", ""));
  }
  // Frame 2 claims another capture: the clock index refuses the recording.
  {
    std::vector<pcvwrite::Frame> frames;
    for (int i = 0; i < 3; ++i) {
      pcvwrite::Frame frame;
      frame.metaJson = json{{"capture_index", i == 2 ? 9 : i}, {"depth_width", 4}, {"depth_height", 3}}.dump();
      frame.depth.assign(12, 1000);
      frames.push_back(frame);
    }
    ASSERT_TRUE(pcvwrite::writeRecording((captures / "broken").string(), frames, 0, pcvwrite::IndexStyle::Embedded));
  }
  // Same listing as the take, but pointing at a file that does not exist, so loading it fails.
  pcv0930::MediaItem missing = listedItem(captures / "take.pcv");
  missing.path = (captures / "gone.pcv").string();

  makeQueue().select({listedItem(captures / "take.pcv"), listedItem(captures / "shot.pcp"),
                      listedItem(captures / "broken.pcv"), missing});
  ASSERT_TRUE(loadedAll());
  const std::vector<BatchRow>& rows = queue->rows();

  const BatchRow& take = rows[0];
  EXPECT_EQ(take.state, BatchRow::Waiting);
  EXPECT_EQ(take.message, "等待导出");
  EXPECT_EQ(take.versions, (std::vector<std::string>{"原始版本", "take_2", "take_1"}));
  EXPECT_EQ(take.versionDocuments["原始版本"], (json{{"tracks", json::object()}}));
  EXPECT_TRUE(take.versionDocuments["take_1"].contains("tracks"));
  // The loaded take shows its frame count, RGB count, whole range and the end time text, with the
  // global defaults applied.
  EXPECT_EQ(take.frameCount(), 30);
  EXPECT_EQ(take.rgbInRange(), 10u);
  EXPECT_EQ(take.end, 29);
  EXPECT_EQ(take.endEdit.text.data(), std::string("01:00:01:05"));
  EXPECT_EQ(take.width, 4800) << "the global settings were applied";
  EXPECT_EQ(take.directory, captures.string());
  EXPECT_EQ(take.versionLabel("take_2"), "版本 2");

  const BatchRow& shot = rows[1];
  EXPECT_EQ(shot.state, BatchRow::Waiting);
  EXPECT_EQ(shot.versions, (std::vector<std::string>{"原始版本", "1"}));
  EXPECT_EQ(shot.versionDocuments["1"]["editor_media"]["note"], "照片一");
  EXPECT_EQ(shot.width, 12000);
  EXPECT_EQ(shot.format, 0u);
  EXPECT_EQ(shot.versionLabel("1"), "版本 1");

  // The recording whose frame claims another capture fails with the index message. The missing
  // file fails with a non-empty message whose text is left open.
  EXPECT_EQ(rows[2].state, BatchRow::Failed);
  EXPECT_EQ(rows[2].message, "时间码与 RGB 索引读取失败");
  EXPECT_EQ(rows[3].state, BatchRow::Failed);
  EXPECT_FALSE(rows[3].message.empty());
  // Retrying a task that never loaded reads it again.
  batchtest::writeTake(captures / "gone", 3);
  queue->retry(row(3));
  EXPECT_EQ(rows[3].state, BatchRow::Reading);
  ASSERT_TRUE(loadedAll());
  EXPECT_EQ(rows[3].state, BatchRow::Waiting) << rows[3].message;
  EXPECT_EQ(rows[3].frameCount(), 3);

  // With "最新版本" a reloaded task takes the newest saved version.
  queue->openGlobals();
  // Switching to the newest version re-applies to loaded rows: the take moves to take_2 with its
  // note, and the photo moves to "1".
  queue->editing.version = 1;
  ASSERT_TRUE(queue->applyGlobals());
  EXPECT_EQ(queue->rows()[0].versionName, "take_2");
  EXPECT_EQ(queue->rows()[0].noteText(), "笔记");
  EXPECT_EQ(queue->rows()[1].versionName, "1");
}

TEST_F(BatchQueueTest, RemovingClearingAndRetrying) {
  for (const char* name : {"a.pcp", "b.pcp", "c.pcp"}) batchtest::writePhoto(captures / name);
  makeQueue().select({listedItem(captures / "a.pcp"), listedItem(captures / "b.pcp"), listedItem(captures / "c.pcp")});
  // A task removed while it loads: its result is dropped.
  queue->remove(queue->rows()[1].id);
  EXPECT_EQ(queue->removedPaths, std::vector<std::string>{(captures / "b.pcp").string()});
  ASSERT_TRUE(loadedAll());
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.pcp", "c.pcp"}));

  // removeFinished drops only Finished rows and reports their paths.
  row(0).state = BatchRow::Finished;
  row(1).state = BatchRow::Failed;
  row(1).output = "/old";
  row(1).progress = 0.5f;
  queue->removedPaths.clear();
  queue->removeFinished();
  EXPECT_EQ(queue->removedPaths, std::vector<std::string>{(captures / "a.pcp").string()});
  ASSERT_EQ(paths(), std::vector<std::string>{"c.pcp"});
  // Retrying the failed row resets its state, message, output and progress.
  queue->retry(row(0));
  EXPECT_EQ(queue->rows()[0].state, BatchRow::Waiting);
  EXPECT_EQ(queue->rows()[0].message, "等待导出");
  EXPECT_EQ(queue->rows()[0].output, "");
  EXPECT_EQ(queue->rows()[0].progress, 0.0f);
  // A second retry leaves a waiting row as it is.
  queue->retry(row(0));  // only failed or cancelled tasks
  EXPECT_EQ(queue->rows()[0].state, BatchRow::Waiting);

  queue->message = "上次的消息";
  // clear() empties the list, flags it as cleared, drops the message and leaves no current row.
  queue->clear();
  EXPECT_TRUE(queue->rows().empty());
  EXPECT_TRUE(queue->listCleared);
  EXPECT_EQ(queue->message, "");
  EXPECT_EQ(queue->currentRow(), nullptr);
}

TEST_F(BatchQueueTest, NothingStartsWhileATaskIsInvalid) {
  for (const char* name : {"a.pcp", "b.pcp"}) batchtest::writePhoto(captures / name);
  makeQueue().select({listedItem(captures / "a.pcp"), listedItem(captures / "b.pcp")});
  // A queue cannot start while any row is still loading.
  EXPECT_FALSE(queue->canStart()) << "still loading";
  ASSERT_TRUE(loadedAll());
  EXPECT_TRUE(queue->canStart());
  // One invalid row blocks a full run, start(0), before any process is spawned.
  row(1).directory.clear();
  queue->start(0);
  EXPECT_FALSE(queue->running);
  EXPECT_EQ(queue->message, "请检查任务的时间、分辨率、目录与备注");
  EXPECT_TRUE(queue->executor.processes.empty());
  // Started alone, the valid task does not care about the other.
  queue->program = (temp / "no such program").string();
  queue->start(queue->rows()[0].id);
  EXPECT_TRUE(queue->running);
  EXPECT_EQ(queue->message, "");
  EXPECT_EQ(queue->executor.concurrency, 1);
  ASSERT_TRUE(pollUntil(*queue, [&] { return !queue->running; }));
  EXPECT_EQ(queue->rows()[0].state, BatchRow::Failed);
  EXPECT_EQ(queue->rows()[0].message.rfind("无法启动导出进程：", 0), 0u) << queue->rows()[0].message;
  EXPECT_EQ(queue->rows()[1].state, BatchRow::Waiting);
  EXPECT_EQ(queue->message, "批量导出完成");
  EXPECT_FALSE(queue->jobFinished);
}

TEST_F(BatchQueueTest, ARunExportsEveryWaitingTaskWithTheRealProgram) {
  writeSmallSettings();
  batchtest::writeTake(captures / "take", 4);
  fs::create_directories(captures / "linked");
  batchtest::writePhoto(captures / "linked" / "shot.pcp");
  // The photo is listed through a directory symlink.
  fs::create_directory_symlink(captures / "linked", captures / "link");
  makeQueue().select({listedItem(captures / "take.pcv"), listedItem(captures / "link" / "shot.pcp")});
  ASSERT_TRUE(loadedAll());
  row(0).start = 1;
  row(0).end = 2;
  row(1).setNote("批量");
  queue->start(0);
  ASSERT_TRUE(queue->running);
  // The executor gets the run's process count, a job folder beside the settings file and the
  // canonical program path.
  EXPECT_EQ(queue->executor.concurrency, 2);
  EXPECT_EQ(queue->executor.jobFolder, (temp / "config" / "tessaline" / "1002" / "jobs").string());
  EXPECT_EQ(queue->executor.executablePath, fs::canonical(kTessaline).string());
  // A recording's document key is its canonical folder plus "<stem>_projects.json"; a photo's is
  // "<stem>.json" in the folder the link resolves to.
  EXPECT_EQ(queue->executor.processes[0].documentKey, (fs::canonical(captures) / "take_projects.json").string());
  // Through the link to the photo's own folder.
  EXPECT_EQ(queue->executor.processes[1].documentKey, (fs::canonical(captures / "linked") / "shot.json").string());
  EXPECT_EQ(queue->executor.processes[0].job, queue->rows()[0].job());
  EXPECT_EQ(queue->executor.processes[1].message, "等待导出");

  // Both tasks finish with real output. The take's range 1..2 yields exactly two PNG frames beside
  // the source.
  ASSERT_TRUE(pollUntil(*queue, [&] { return !queue->running; }));
  EXPECT_EQ(queue->message, "批量导出完成");
  EXPECT_TRUE(queue->jobFinished);
  for (const BatchRow& task : queue->rows()) {
    EXPECT_EQ(task.state, BatchRow::Finished) << task.message;
    EXPECT_EQ(task.message, "完成");
    EXPECT_EQ(task.progress, 1.0f);
    EXPECT_TRUE(fs::exists(task.output)) << task.output;
  }
  EXPECT_EQ(queue->rows()[0].reportedVersion, "原始版本");
  EXPECT_EQ(fs::path(queue->rows()[0].output).parent_path(), captures);
  EXPECT_EQ(exportjobtest::fileNames(queue->rows()[0].output),
            (std::vector<std::string>{"frame_00000001.png", "frame_00000002.png"}));
  // The note differs from the original's, so the export made version 1.
  EXPECT_EQ(queue->rows()[1].reportedVersion, "1");
  media::PhotoDocument document;
  ASSERT_TRUE(document.load(captures / "linked" / "shot.pcp"));
  EXPECT_EQ(document.note("1"), "批量");

  // Finished tasks are not started again.
  queue->jobFinished = false;
  queue->start(0);
  EXPECT_FALSE(queue->running);
}

TEST_F(BatchQueueTest, CancellingARun) {
  for (const char* name : {"a.pcp", "b.pcp", "c.pcp"}) batchtest::writePhoto(captures / name);
  // A stand-in child that reports progress and ends when its cancel file appears.
  writeScript(temp / "child",
              "printf '%s' '{\"progress\":0.25,\"stage\":\"导出中\",\"finished\":false}' > \"$2.state\"\n"
              "while [ ! -e \"$2.cancel\" ]; do sleep 0.02; done\n"
              "printf '%s' '{\"progress\":0,\"stage\":\"已取消\",\"finished\":true,\"success\":false,\"canceled\":true}' "
              "> \"$2.state\"; exit 1");
  makeQueue().program = (temp / "child").string();
  queue->select({listedItem(captures / "a.pcp"), listedItem(captures / "b.pcp"), listedItem(captures / "c.pcp")});
  ASSERT_TRUE(loadedAll());
  queue->start(0);
  // Waiting for the second task's stage shows both running processes have reported.
  ASSERT_TRUE(pollUntil(*queue, [&] { return queue->rows()[1].message == "导出中"; }));
  // Only two of the three tasks run at once. Progress is (0.25 + 0.25 + 0) / 3.
  EXPECT_EQ(queue->runningProcesses(), 2u);
  EXPECT_EQ(queue->rows()[0].state, BatchRow::Running);
  EXPECT_EQ(queue->rows()[0].progress, 0.25f);
  EXPECT_FLOAT_EQ(queue->runProgress(), 0.5f / 3);
  // While a run is active, neither select nor clear changes the rows.
  queue->select({});  // ignored while running
  EXPECT_EQ(queue->rows().size(), 3u);
  queue->clear();
  EXPECT_EQ(queue->rows().size(), 3u);

  // The children only exit once their cancel files exist, so the run ending proves cancelRun
  // created them.
  queue->cancelRun();
  EXPECT_TRUE(queue->cancelling);
  ASSERT_TRUE(pollUntil(*queue, [&] { return !queue->running; }));
  EXPECT_EQ(queue->message, "批量导出已取消");
  EXPECT_FALSE(queue->cancelling);
  // All rows end cancelled. The task that never started gets its own message, and a cancelled task
  // can be retried.
  for (const BatchRow& task : queue->rows()) EXPECT_EQ(task.state, BatchRow::Cancelled);
  EXPECT_EQ(queue->rows()[0].message, "已取消");
  EXPECT_EQ(queue->rows()[2].message, "未开始，已取消");
  EXPECT_EQ(queue->rows()[0].reportedVersion, "原始版本");
  EXPECT_FALSE(queue->jobFinished);
  queue->retry(row(2));
  EXPECT_EQ(queue->rows()[2].state, BatchRow::Waiting);
}

// A task's job files stay while it is listed, so that a failed run's log can still be read, and go
// with the task: removed, cleared, retried, dropped from the selection or left at the program's end.
TEST_F(BatchQueueTest, JobFilesGoWithTheirTasks) {
  for (const char* name : {"a.pcp", "b.pcp", "c.pcp", "d.pcp"}) batchtest::writePhoto(captures / name);
  // A stand-in child that fails the task of b.pcp and finishes the others, logging its job.
  writeScript(temp / "child",
              "echo \"job $2\"\n"
              "if grep -q 'b.pcp' \"$2\"; then\n"
              "  printf '%s' '{\"progress\":0,\"stage\":\"无法导出\",\"finished\":true,\"success\":false}' > \"$2.state\"\n"
              "  exit 1\n"
              "fi\n"
              "printf '%s' '{\"progress\":1,\"stage\":\"完成\",\"finished\":true,\"success\":true}' > \"$2.state\"");
  makeQueue().program = (temp / "child").string();
  const auto item = [&](const char* name) { return listedItem(captures / name); };
  const auto run = [&] {
    ASSERT_TRUE(loadedAll());
    queue->start(0);
    ASSERT_TRUE(queue->running);
    ASSERT_TRUE(pollUntil(*queue, [&] { return !queue->running; }));
  };
  // Sorted names of everything in the job folder.
  const auto jobFiles = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(queue->executor.jobFolder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  queue->select({item("a.pcp"), item("b.pcp"), item("c.pcp"), item("d.pcp")});
  run();
  for (const BatchRow& task : queue->rows()) {
    // After a run each task has its job, state and log file.
    for (const char* suffix : {"", ".state", ".log"}) EXPECT_TRUE(fs::exists(task.jobPath + suffix)) << suffix;
  }
  const BatchRow failed = queue->rows()[1];
  ASSERT_EQ(failed.state, BatchRow::Failed);

  // Removing d and the finished a and c leaves only b. Its three files remain, and the log holds
  // exactly the echoed line.
  queue->remove(queue->rows()[3].id);
  queue->removeFinished();
  ASSERT_EQ(paths(), std::vector<std::string>{"b.pcp"});
  const std::string failedJob = fs::path(failed.jobPath).filename().string();
  EXPECT_EQ(jobFiles(), (std::vector<std::string>{failedJob, failedJob + ".log", failedJob + ".state"}));
  EXPECT_EQ(readFile(failed.jobPath + ".log"), "job " + failed.jobPath + "\n");

  // Retrying begins a new run, and the earlier run's files are deleted before it starts.
  queue->retry(row(0));  // a new run: the last one's files go
  EXPECT_TRUE(jobFiles().empty());
  run();
  // The retried run leaves one task's three files, and clear() removes them.
  EXPECT_EQ(jobFiles().size(), 3u);
  queue->clear();
  EXPECT_TRUE(jobFiles().empty());

  queue->select({item("a.pcp"), item("c.pcp")});
  run();
  // Dropping a.pcp from the selection deletes its files, leaving c's three.
  queue->select({item("c.pcp")});
  EXPECT_EQ(jobFiles().size(), 3u);
  // removeJobFiles deletes the files of the tasks still listed, but the rows stay.
  queue->removeJobFiles();  // the end of the program
  EXPECT_TRUE(jobFiles().empty());
  EXPECT_EQ(paths(), std::vector<std::string>{"c.pcp"});
}

TEST_F(BatchQueueTest, APhotoTaskFromThePhotoEditor) {
  writeSmallSettings();
  batchtest::writePhoto(captures / "shot.pcp");
  media::PhotoDocument document;
  ASSERT_TRUE(document.load(captures / "shot.pcp"));
  const std::string parameters = media::PhotoParams::read(document.json, nullptr).json().dump();
  const pcv0930::MediaItem item = listedItem(captures / "shot.pcp");
  // addPhoto adds a ready task with the editor's parameters, version, folder, note, size and
  // format, and returns its new id; format 1 gives an SVG.
  const uint64_t id = makeQueue().addPhoto(item, parameters, "原始版本", captures.string(), "编辑器", 64, 48, 1);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(queue->visible);
  EXPECT_EQ(queue->rows()[0].state, BatchRow::Waiting);
  EXPECT_EQ(queue->rows()[0].message, "等待导出");
  EXPECT_EQ(queue->rows()[0].job()["parameters"], json::parse(parameters));
  EXPECT_EQ(queue->rows()[0].job()["note"], "编辑器");
  // Starting by id marks a single-task run, reachable through singleTask().
  queue->start(id);
  EXPECT_EQ(queue->singleKey, id);
  ASSERT_NE(queue->singleTask(), nullptr);
  ASSERT_TRUE(pollUntil(*queue, [&] { return !queue->running; }));
  EXPECT_EQ(queue->rows()[0].state, BatchRow::Finished) << queue->rows()[0].message;
  EXPECT_EQ(fs::path(queue->rows()[0].output).extension(), ".svg");
  // The note differs from the original's, so the export saved version "1".
  EXPECT_EQ(queue->rows()[0].reportedVersion, "1");

  // Parameters that are not a JSON object fail the task at once.
  const uint64_t broken = queue->addPhoto(item, "{", "2", captures.string(), "", 64, 48, 0);
  EXPECT_EQ(queue->rows().back().id, broken);
  EXPECT_EQ(queue->rows().back().state, BatchRow::Failed);
  EXPECT_NE(broken, id);
  // A new selection ends the single-task mode.
  queue->select({item});
  EXPECT_EQ(queue->singleKey, 0u);
}

}  // namespace
