/*
 * Tests listDirectory, which groups .pcv recordings and their numbered segment files into
 * MediaItems, fills each item's size, time, fingerprint and version data, and lists subfolders
 * plus a level panel of sibling folders. When the cancel callback answers true, listDirectory
 * returns a Directory with every field empty. The file also tests naturalLess ordering, the size
 * and duration texts, how coverDirectory picks its cache folder from environment variables, and
 * normalizeMainPcvPath. Each test writes into its own TempFolder, so a listing sees only that
 * test's files. Small helpers reduce results to bare names or look items up by name, so
 * expectations read as plain file names.
 */
#include "directory_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "project_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using doctest::TempFolder;
using doctest::writeText;
using pcv0930::Directory;
using pcv0930::MediaItem;
using testsupport::ScopedEnv;

// Used wherever a test wants the whole listing. listDirectory calls this repeatedly, and any true
// answer abandons the listing (see the cancel test).
const pcv0930::CancelCheck kNeverCancel = [] { return false; };

// Keeps the input order, so comparing the result also checks the order the listing produced.
std::vector<std::string> fileNames(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
  return names;
}

// Linear search by display name. It returns nullptr when the name is absent, so callers ASSERT_NE
// before dereferencing. The pointer points into directory.items and is valid only while that
// Directory lives.
const MediaItem* findItem(const Directory& directory, const std::string& name) {
  for (const MediaItem& item : directory.items)
    if (item.name == name) return &item;
  return nullptr;
}

// All five fields, error included, must be empty: a cancelled listing reports neither partial
// results nor an error.
bool entirelyEmpty(const Directory& directory) {
  return directory.folders.empty() && directory.levelPath.empty() && directory.levelFolders.empty() &&
         directory.items.empty() && directory.error.empty();
}

// One expected MediaItem: files holds bare member names in the order the listing returns them, and
// error is empty for a complete recording.
struct ExpectedItem {
  std::string name;
  std::vector<std::string> files;
  std::string error;
};

// title goes to SCOPED_TRACE, so a failure names the case that produced it.
struct GroupingCase {
  const char* title;
  std::vector<std::string> files;
  std::vector<ExpectedItem> items;  // in name order
};

// All files in a case share one modification time, so items fall back to name order and the
// expected lists need not depend on timing.
TEST(ListDirectory, GroupsSegmentFilesIntoRecordings) {
  // Expected item error whenever the segment numbers do not run unbroken. The cases show it for a
  // gap (0 and 2), a missing first segment, a repeated number (take_1 and take_01 both read as 1),
  // and a main file joined only by a_7.
  const std::string kMissing = "录像分卷缺失";
  // Camera-style names (video_3_N) start numbering at 0 and are named without the trailing _N. A
  // main file counts ahead of its _1, _2 segments. A numbered file with no main file and no
  // siblings stays its own item, and a number too big for an int stops the file from joining its
  // recording.
  const std::vector<GroupingCase> cases = {
      {"camera segments without a main file",
       {"video_3_0.pcv", "video_3_2.pcv", "video_3_1.pcv"},
       {{"video_3.pcv", {"video_3_0.pcv", "video_3_1.pcv", "video_3_2.pcv"}, ""}}},
      {"segments beside their main file",
       {"take.pcv", "take_2.pcv", "take_1.pcv"},
       {{"take.pcv", {"take.pcv", "take_1.pcv", "take_2.pcv"}, ""}}},
      {"segment numbers sort as numbers",
       {"r.pcv", "r_10.pcv", "r_9.pcv", "r_8.pcv", "r_7.pcv", "r_6.pcv", "r_5.pcv", "r_4.pcv", "r_3.pcv", "r_2.pcv",
        "r_1.pcv"},
       {{"r.pcv",
         {"r.pcv", "r_1.pcv", "r_2.pcv", "r_3.pcv", "r_4.pcv", "r_5.pcv", "r_6.pcv", "r_7.pcv", "r_8.pcv", "r_9.pcv",
          "r_10.pcv"},
         ""}}},
      {"lone numbered file", {"take_2.pcv"}, {{"take_2.pcv", {"take_2.pcv"}, ""}}},
      {"a numbered file joins its main file", {"a.pcv", "a_7.pcv"}, {{"a.pcv", {"a.pcv", "a_7.pcv"}, kMissing}}},
      {"gap", {"video_1_0.pcv", "video_1_2.pcv"}, {{"video_1.pcv", {"video_1_0.pcv", "video_1_2.pcv"}, kMissing}}},
      {"first segment missing", {"video_1_1.pcv"}, {{"video_1.pcv", {"video_1_1.pcv"}, kMissing}}},
      {"repeated number", {"take.pcv", "take_1.pcv", "take_01.pcv"},
       {{"take.pcv", {"take.pcv", "take_01.pcv", "take_1.pcv"}, kMissing}}},
      {"hidden, upper-case and other files are left out",
       {".hidden.pcv", "Clip.PCV", "notes.txt", "take.pcv.idx", "x.pcv"},
       {{"x.pcv", {"x.pcv"}, ""}}},
      {"a number too large for an int keeps the file as its own item",
       {"video_1_0.pcv", "video_1_99999999999.pcv"},
       {{"video_1.pcv", {"video_1_0.pcv"}, ""}, {"video_1_99999999999.pcv", {"video_1_99999999999.pcv"}, ""}}},
      {"separate recordings", {"video_2_0.pcv", "video_10_0.pcv", "b.pcv"},
       {{"b.pcv", {"b.pcv"}, ""}, {"video_2.pcv", {"video_2_0.pcv"}, ""}, {"video_10.pcv", {"video_10_0.pcv"}, ""}}},
  };
  // A fresh TempFolder per case keeps one case's files from joining another case's recordings.
  for (const GroupingCase& c : cases) {
    SCOPED_TRACE(c.title);
    TempFolder folder;
    const auto sameTime = fs::file_time_type::clock::now();
    for (const std::string& file : c.files) {
      writeText(folder / file, "data");
      // Writing a file sets its time to now, so the shared time is applied after the write.
      fs::last_write_time(folder / file, sameTime);
    }
    const Directory listed = pcv0930::listDirectory(folder.path().string(), kNeverCancel);
    ASSERT_EQ(listed.error, "");
    ASSERT_EQ(listed.items.size(), c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      const MediaItem& item = listed.items[i];
      EXPECT_EQ(item.name, c.items[i].name);
      // path joins the folder and the item name even when no such file exists, for example
      // video_3.pcv for camera segments.
      EXPECT_EQ(item.path, (folder / c.items[i].name).string());
      EXPECT_EQ(fileNames(item.files), c.items[i].files);
      EXPECT_EQ(item.error, c.items[i].error);
      // None of these .pcv items is reported as a photo.
      EXPECT_FALSE(item.photo);
    }
  }
}

// One folder holds a complete take with a valid project file, several recordings whose project
// files are unusable, and one whose project file is a folder.
TEST(ListDirectory, FillsSizeTimeFingerprintAndVersions) {
  TempFolder folder;
  // The two files are 100 and 23 bytes, so an item's size is their sum, 123.
  writeText(folder / "take.pcv", std::string(100, 'a'));
  writeText(folder / "take_1.pcv", std::string(23, 'b'));
  // take.pcv is 90 seconds newer than its segment, and the item's modified time is expected to be
  // that newer time.
  const auto older = fs::file_time_type::clock::now() - std::chrono::hours(5);
  const auto newer = older + std::chrono::seconds(90);
  fs::last_write_time(folder / "take.pcv", newer);
  fs::last_write_time(folder / "take_1.pcv", older);
  // A minimal entry that validVersion accepts.
  const std::string valid = R"({"tracks": {}, "fps": 24, "total_frames": 10})";
  // Three valid entries but versionCount is expected to be 2, so the 原始版本 key is not counted as a
  // version.
  writeText(folder / "take_projects.json",
            "{\"take_1\": " + valid + ", \"take_2\": " + valid + ", \"原始版本\": " + valid + "}");

  // Project files a version list cannot be read from: the item stays listed with the flag.
  struct BrokenProject {
    const char* stem;
    std::string text;
    // The versionCount still expected when the flag is set.
    uint64_t versions;
  };
  // invalid_entry has one valid and one invalid entry (tracks is an array), giving a count of 1.
  // The other texts do not parse, or are not objects, and give 0.
  const std::vector<BrokenProject> broken = {
      {"invalid_entry", "{\"invalid_entry_1\": " + valid + ", \"invalid_entry_2\": {\"tracks\": []}}", 1},
      {"not_json", "{\"tracks\": ", 0},
      {"array", "[1, 2]", 0},
      {"string", "\"text\"", 0},
  };
  for (const BrokenProject& project : broken) {
    writeText(folder / (std::string(project.stem) + ".pcv"), "x");
    writeText(folder / (std::string(project.stem) + "_projects.json"), project.text);
  }
  // A directory in place of the project file sets versionsBroken too. Because it is a directory,
  // it is listed exactly once among the folders despite its .json name.
  writeText(folder / "unreadable.pcv", "x");
  fs::create_directory(folder / "unreadable_projects.json");

  const Directory listed = pcv0930::listDirectory(folder.path().string(), kNeverCancel);
  ASSERT_EQ(listed.error, "");
  const MediaItem* take = findItem(listed, "take.pcv");
  ASSERT_NE(take, nullptr);
  EXPECT_EQ(take->size, 123u);
  EXPECT_EQ(take->modified, newer);
  // The fingerprint is computed over the item's own files in the order the listing holds them.
  EXPECT_EQ(take->fingerprint, pcv0930::fingerprint(take->files));
  EXPECT_EQ(take->sidecarFingerprint, "");
  EXPECT_EQ(take->versionCount, 2u);
  EXPECT_FALSE(take->versionsBroken);

  for (const BrokenProject& project : broken) {
    SCOPED_TRACE(project.stem);
    const MediaItem* item = findItem(listed, std::string(project.stem) + ".pcv");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->versionsBroken);
    EXPECT_EQ(item->versionCount, project.versions);
    EXPECT_EQ(item->error, "");
  }
  const MediaItem* unreadable = findItem(listed, "unreadable.pcv");
  ASSERT_NE(unreadable, nullptr);
  EXPECT_TRUE(unreadable->versionsBroken);
  EXPECT_EQ(std::count(listed.folders.begin(), listed.folders.end(), (folder / "unreadable_projects.json").string()),
            1);
}

// zebra is 5 seconds newer and comes first, alpha is 5 seconds older and comes last, and the three
// ties fall to natural order regardless of case: clip2, Clip3, clip10.
TEST(ListDirectory, NewestFirstThenNaturalNames) {
  TempFolder folder;
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<std::pair<std::string, int>> files = {
      {"clip10.pcv", 0}, {"clip2.pcv", 0}, {"Clip3.pcv", 0}, {"zebra.pcv", 5}, {"alpha.pcv", -5}};
  for (const auto& [name, seconds] : files) {
    writeText(folder / name, "x");
    fs::last_write_time(folder / name, base + std::chrono::seconds(seconds));
  }
  const Directory listed = pcv0930::listDirectory(folder.path().string(), kNeverCancel);
  std::vector<std::string> names;
  for (const MediaItem& item : listed.items) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zebra.pcv", "clip2.pcv", "Clip3.pcv", "clip10.pcv", "alpha.pcv"}));
}

// The hidden .cache folder, the dangling link and the self-referencing link are left out without
// any error. A symlink to a real folder is listed. Folders sort naturally, ignoring case.
TEST(ListDirectory, FoldersAndTheLevelPanel) {
  TempFolder root;
  const fs::path listedFolder = root / "shoot";
  for (const char* name : {"day10", "day2", "Day3", ".cache"}) fs::create_directories(listedFolder / name);
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", listedFolder / "linked");
  fs::create_symlink(root / "nowhere", listedFolder / "dangling");
  fs::create_symlink(listedFolder / "loop", listedFolder / "loop");
  // Gives day2 a subfolder with no subfolders of its own, for the leaf case below.
  fs::create_directory(listedFolder / "day2" / "empty");

  const Directory listed = pcv0930::listDirectory(listedFolder.string(), kNeverCancel);
  ASSERT_EQ(listed.error, "");
  const std::vector<std::string> expected = {(listedFolder / "day2").string(), (listedFolder / "Day3").string(),
                                             (listedFolder / "day10").string(), (listedFolder / "linked").string()};
  EXPECT_EQ(listed.folders, expected);
  // A folder that has subfolders is its own level panel.
  EXPECT_EQ(listed.levelPath, listedFolder.string());
  EXPECT_EQ(listed.levelFolders, expected);

  // A folder without subfolders shows its parent's, with or without a trailing separator.
  for (const std::string& path : {(listedFolder / "day2" / "empty").string(),
                                  (listedFolder / "day2" / "empty").string() + "/"}) {
    SCOPED_TRACE(path);
    const Directory leaf = pcv0930::listDirectory(path, kNeverCancel);
    EXPECT_EQ(leaf.error, "");
    EXPECT_TRUE(leaf.folders.empty());
    EXPECT_EQ(leaf.levelPath, (listedFolder / "day2").string());
    // The parent day2 has only the one subfolder.
    EXPECT_EQ(leaf.levelFolders, std::vector<std::string>{(listedFolder / "day2" / "empty").string()});
  }

  // For the filesystem root, the level panel is the root itself, and its folders equal the
  // listing's folders.
  const Directory top = pcv0930::listDirectory("/", kNeverCancel);
  EXPECT_EQ(top.error, "");
  EXPECT_EQ(top.levelPath, "/");
  EXPECT_EQ(top.levelFolders, top.folders);
}

// What the program writes while an export, a save or a repair is under way: neither the export
// job's staging folder nor any unfinished file is listed, beside the folder or one level down.
TEST(ListDirectory, UnfinishedOutputsOfTheProgramAreNeverListed) {
  // The unfinished outputs are placed in the listed folder, and the leaf listing then checks them
  // again through the level panel.
  TempFolder root;
  const fs::path shoot = root / "shoot";
  fs::create_directories(shoot / "day1");
  // The staging folder is recognised by kExportStagingSuffix, and it holds a finished-looking file
  // that must not surface either.
  const fs::path staging = shoot / (std::string("take_1714550400000000_4242") + pcv0930::kExportStagingSuffix);
  fs::create_directories(staging);
  writeText(staging / "take.mp4", "x");
  writeText(shoot / "take.pcv", "x");
  // Covers the .partial.<ext>, .partial-<n> and .<tag>-<n>.tmp shapes. These are left out whatever
  // extension sits inside the name, jpg and svg included.
  for (const char* unfinished : {"take_1714550400000.partial.mp4", "take_1714550400000_rgb.partial.mp4",
                                 "shot_1.jpg.partial-4242", "frame_0.svg.partial-4242", "fixed.pcv.partial-4242",
                                 "take_projects.json.0930-4242.tmp", "shot.json.0930-4242.tmp"}) {
    writeText(shoot / unfinished, "x");
  }

  const Directory listed = pcv0930::listDirectory(shoot.string(), kNeverCancel);
  ASSERT_EQ(listed.error, "");
  EXPECT_EQ(fileNames(listed.folders), std::vector<std::string>{"day1"});
  EXPECT_EQ(fileNames(listed.levelFolders), std::vector<std::string>{"day1"});
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].name, "take.pcv");

  // day1 has no subfolders, so its level panel is shoot's folders, and the staging folder is still
  // excluded there.
  const Directory leaf = pcv0930::listDirectory((shoot / "day1").string(), kNeverCancel);
  EXPECT_EQ(leaf.levelPath, shoot.string());
  EXPECT_EQ(fileNames(leaf.levelFolders), std::vector<std::string>{"day1"});

  // Once renamed into place, the export's folder is listed like any other.
  fs::rename(staging, shoot / "take_1714550400000000_4242");
  EXPECT_EQ(fileNames(pcv0930::listDirectory(shoot.string(), kNeverCancel).folders),
            (std::vector<std::string>{"day1", "take_1714550400000000_4242"}));
}

// A missing path and a regular file both fail. The error names the path and contains the word
// directory, and no results come back with it.
TEST(ListDirectory, AFolderThatCannotBeListedReportsWhy) {
  TempFolder folder;
  writeText(folder / "file.pcv", "x");
  for (const fs::path& path : {folder / "missing", folder / "file.pcv"}) {
    SCOPED_TRACE(path);
    const Directory listed = pcv0930::listDirectory(path.string(), kNeverCancel);
    EXPECT_NE(listed.error.find(path.string()), std::string::npos) << listed.error;
    EXPECT_NE(listed.error.find("directory"), std::string::npos) << listed.error;
    EXPECT_TRUE(listed.items.empty());
    EXPECT_TRUE(listed.folders.empty());
  }
}

TEST(ListDirectory, CancelAtAnyPointGivesAnEntirelyEmptyDirectory) {
  TempFolder root;
  const fs::path listedFolder = root / "shoot";
  fs::create_directories(listedFolder);
  // Four files for the grouping step, and three sibling folders so the level panel of shoot has
  // entries to check.
  for (const char* name : {"a.pcv", "a_1.pcv", "video_1_0.pcv", "b.pcv"}) writeText(listedFolder / name, "x");
  for (const char* name : {"one", "two", "three"}) fs::create_directory(root / name);

  // Cancelling at the n-th question, for every n up to the last one the listing asks.
  int questions = 0;
  // First pass: counts how many times a full listing asks the callback, and never cancels.
  const Directory complete = pcv0930::listDirectory(listedFolder.string(), [&questions] {
    ++questions;
    return false;
  });
  // shoot has no subfolders, so the panel comes from root, which holds shoot and the three
  // siblings.
  ASSERT_EQ(complete.levelPath, root.path().string());
  ASSERT_GE(questions, 8);  // four files, and the parent's four entries
  // For each n, the callback answers false n-1 times and true from the n-th call on. Whichever
  // step is interrupted, the result must be entirely empty.
  for (int cancelAt = 1; cancelAt <= questions; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    int asked = 0;
    const Directory cancelled =
        pcv0930::listDirectory(listedFolder.string(), [&asked, cancelAt] { return ++asked >= cancelAt; });
    EXPECT_TRUE(entirelyEmpty(cancelled));
  }
}

// Digit runs compare by value, so 9 < 010. Runs of equal value are equivalent whatever their
// leading zeros, so neither img01 nor img1 is less, and img001a < img1b is decided by a and b.
// Letters compare without case. A shorter prefix sorts first. Digit runs longer than 64 bits still
// compare by value.
TEST(NaturalLess, OrdersNamesAsPeopleRead) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const std::vector<Case> cases = {
      {"clip2", "clip10", true},   {"clip10", "clip2", false}, {"A", "a", false},      {"a", "A", false},
      {"img01", "img1", false},    {"img1", "img01", false},   {"img001a", "img1b", true},
      {"take", "take_1", true},    {"take_1", "take", false},  {"", "a", true},        {"", "", false},
      {"a0", "a00", false},        {"a00", "a0", false},       {"a9", "a010", true},   {"b", "A", false},
      {"x99999999999999999999", "x100000000000000000000", true},
      {"_", "a", true},  // '_' is 0x5f, below lower-case letters
      {"\xc3\xa9", "z", false},  // bytes above 127 stay as they are and sort after ASCII
      {"z", "\xc3\xa9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(pcv0930::naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// Sizes below 1 GiB are shown in MB with one decimal, and from 1 GiB in GB with two decimals. For
// example, 1536*1024 bytes is 1.5 MB and 3<<29 bytes is 1.50 GB. 2^30-1 bytes rounds to 1024.0 MB
// but stays in MB, because the unit is chosen from the byte count. UINT64_MAX / 2^30 gives
// 17179869184.00 GB.
TEST(ListingTexts, SizesAndDurations) {
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {0, "0.0 MB"},
      {1536 * 1024, "1.5 MB"},
      {(uint64_t{1} << 30) - 1, "1024.0 MB"},
      {uint64_t{1} << 30, "1.00 GB"},
      {(uint64_t{3} << 29), "1.50 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(pcv0930::sizeText(bytes), text) << bytes;

  // Negative durations give a placeholder text, and values between 0 and 1 give <1s. Seconds are
  // truncated, not rounded (59.99 gives 00:59; 3725.9 gives 01:02:05). Hours appear from 3600 and
  // are not limited to two digits (360000 gives 100:00:00). NaN and huge values give --:--.
  const std::vector<std::pair<double, std::string>> durations = {
      {-1, "计算中…"},     {0, "00:00"},        {0.5, "<1s"},         {1, "00:01"},
      {59.99, "00:59"},    {3599.9, "59:59"},   {3600, "01:00:00"},   {3725.9, "01:02:05"},
      {360000, "100:00:00"}, {std::nan(""), "--:--"}, {1e300, "--:--"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(pcv0930::durationText(seconds), text) << seconds;
}

// Three cases: the cache variable is set; only HOME is set, giving HOME/.cache; neither is set,
// falling back to a path relative to the current folder.
TEST(ListingTexts, CoverDirectoryFollowsTheCacheFolder) {
  {
    ScopedEnv cache("XDG_CACHE_HOME", "/tmp/cachehome");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(pcv0930::coverDirectory(), "/tmp/cachehome/tessaline/1002");
  }
  {
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(pcv0930::coverDirectory(), "/home/someone/.cache/tessaline/1002");
  }
  {
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(pcv0930::coverDirectory(), "./.cache/tessaline/1002");
  }
}

// A path of the form stem_N.pcv maps to stem.pcv only when the path is an existing file, N is all
// digits and stem.pcv exists. Otherwise it is returned unchanged: take_9.pcv does not exist,
// lone.pcv is absent, dir_1.pcv is a directory, take_ and take_1x have no pure digit run, and
// video_3.pcv does not exist.
TEST(MainPcvPath, SegmentsMapToAnExistingMainFile) {
  TempFolder temp;
  for (const char* name : {"take.pcv", "take_1.pcv", "take_2.pcv", "lone_2.pcv", "take_3.txt", "take_.pcv",
                           "take_1x.pcv", "dir.pcv", "video_3_0.pcv"}) {
    writeText(temp / name, "x");
  }
  fs::create_directories(temp / "dir_1.pcv");
  const auto in = [&temp](const char* name) { return (temp / name).string(); };
  const std::vector<std::pair<std::string, std::string>> cases{
      {in("take_1.pcv"), in("take.pcv")},     {in("take_2.pcv"), in("take.pcv")},
      {in("take.pcv"), in("take.pcv")},       {in("take_9.pcv"), in("take_9.pcv")},
      {in("lone_2.pcv"), in("lone_2.pcv")},   {in("take_3.txt"), in("take_3.txt")},
      {in("dir_1.pcv"), in("dir_1.pcv")},     {in("take_x.pcv"), in("take_x.pcv")},
      {in("take_.pcv"), in("take_.pcv")},     {in("take_1x.pcv"), in("take_1x.pcv")},
      {in("video_3_0.pcv"), in("video_3_0.pcv")},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(normalizeMainPcvPath(path), expected) << path;
}

}  // namespace
