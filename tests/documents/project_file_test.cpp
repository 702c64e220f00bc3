/*
 * Tests ProjectFile, which loads and writes the <stem>_projects.json beside a recording, keeping
 * the parsed root, the text last read or written, and an error string. It also tests the free
 * functions that judge and present its entries: version validation, listing order, titles and
 * notes, saved times, file fingerprints, export records, canonical parameter comparison and
 * matching. saveProjectVersion, which numbers new versions, is exercised through a fixture.
 * scanProjectVersions and saveProjectVersion report failures through projectErrorText, which tests
 * read after a false or failed result. The fixture carries parametersText and versionName from one
 * save to the next, as a caller would.
 */
#include "project_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "test_support.h"

namespace {

using doctest::expectedFingerprint;
using doctest::readText;
using doctest::TempFolder;
using doctest::writeText;
using nlohmann::json;

// Builds a tracks object whose named track has a single key at frame 3 with interpolation 0.
// findTrack's result is dereferenced, so trackName must name a known track. Versions built this
// way compare equal or differ by one value.
json keyedTracks(const char* trackName, float value) {
  ProjectTracks tracks;
  findTrack(tracks, trackName)->keys[3] = {value, 0};
  return tracksToJson(tracks);
}

// fps 24 and total_frames 100 are integers, as validVersion requires.
json version(json tracks) { return json{{"tracks", std::move(tracks)}, {"fps", 24}, {"total_frames", 100}}; }

TEST(ProjectFile, LocationAndMissingFile) {
  TempFolder folder;
  // Only the final .pcv is removed from the file name, so take.v2 keeps its inner dot.
  EXPECT_EQ(buildProjectPrefixFromPcv("/a/b/take.v2.pcv"), "take.v2");
  EXPECT_EQ(buildProjectPrefixFromPcv("take.pcv"), "take");

  pcv0930::ProjectFile file;
  ASSERT_TRUE(file.load(folder / "take.pcv"));  // the recording itself need not exist
  // The project file sits in the recording's folder and is named after the prefix plus
  // _projects.json.
  EXPECT_EQ(file.path, folder / "take_projects.json");
  // A missing project file loads as an empty object with no loaded text.
  EXPECT_EQ(file.root, json::object());
  EXPECT_TRUE(file.loadedText.empty());
  EXPECT_TRUE(file.versions().empty());

  std::vector<std::string> list;
  // Scanning a missing file succeeds and still lists 原始版本.
  EXPECT_TRUE(scanProjectVersions(list, folder / "take.pcv"));
  EXPECT_EQ(list, std::vector<std::string>{"原始版本"});
  EXPECT_EQ(projectErrorText(), "");
}

TEST(ProjectFile, WriteIsByteExact) {
  TempFolder folder;
  pcv0930::ProjectFile file;
  ASSERT_TRUE(file.load(folder / "take.pcv"));
  // Keys are inserted out of order. The written text sorts them bytewise (B before a), indents by
  // four spaces, keeps non-ASCII text unescaped and ends without a newline.
  file.root["b"] = {{"z", 1}, {"a", "版本 é"}, {"m", 2.5}};
  file.root["a"] = json::array({1, true});
  file.root["B"] = json::object();
  ASSERT_TRUE(file.write()) << file.error;
  const std::string expected =
      "{\n"
      "    \"B\": {},\n"
      "    \"a\": [\n"
      "        1,\n"
      "        true\n"
      "    ],\n"
      "    \"b\": {\n"
      "        \"a\": \"版本 é\",\n"
      "        \"m\": 2.5,\n"
      "        \"z\": 1\n"
      "    }\n"
      "}";
  EXPECT_EQ(readText(file.path), expected);
  // loadedText follows the text just written, not the text first loaded.
  EXPECT_EQ(file.loadedText, expected);

  file.root["c"] = 3;  // a second write compares against the text just written
  ASSERT_TRUE(file.write()) << file.error;
  pcv0930::ProjectFile reread;
  ASSERT_TRUE(reread.load(folder / "take.pcv"));
  EXPECT_EQ(reread.root, file.root);
  // After two writes, only the project file and its hidden lock file remain, with no temporary
  // files left behind.
  EXPECT_EQ(doctest::folderEntries(folder.path()),
            (std::vector<std::string>{".take_projects.json.lock", "take_projects.json"}));

  const std::string written = file.loadedText;
  file.root["d"] = std::string("\xff\xfe");  // not UTF-8: cannot be stored, nothing is written
  EXPECT_FALSE(file.write());
  // The invalid bytes appear escaped in the error, and the file on disk is unchanged.
  EXPECT_EQ(file.error, "路径不是有效的 UTF-8 文本：\\xff\\xfe");
  EXPECT_EQ(readText(file.path), written);
}

TEST(ProjectFile, LoadFailures) {
  TempFolder folder;
  struct Case {
    const char* stem;
    const char* content;  // nullptr: a folder in place of the file
    const char* error;    // nullptr: the JSON library's message
  };
  // Text that does not parse gives the JSON library's message, valid JSON that is not an object
  // gives a structure error, and a directory gives a read error.
  const Case cases[] = {
      {"text", "not json", nullptr},
      {"array", "[1, 2]", "项目结构无效"},
      {"folder", nullptr, "项目读取失败"},
  };
  for (const Case& c : cases) {
    const auto projectPath = folder / (std::string(c.stem) + "_projects.json");
    if (c.content) {
      writeText(projectPath, c.content);
    } else {
      std::filesystem::create_directory(projectPath);
    }
    pcv0930::ProjectFile file;
    EXPECT_FALSE(file.load(folder / (std::string(c.stem) + ".pcv"))) << c.stem;
    if (c.error) {
      EXPECT_EQ(file.error, c.error);
    } else {
      EXPECT_NE(file.error.find("parse error"), std::string::npos) << file.error;
    }
    EXPECT_TRUE(file.versions().empty());
    // Writing after a failed load is refused and keeps the load's error, so a file that could not
    // be read is never overwritten.
    file.root["x"] = version(json::object());
    const std::string before = file.error;
    EXPECT_FALSE(file.write());
    EXPECT_EQ(file.error, before);
    if (c.content) {
      EXPECT_EQ(readText(projectPath), c.content);
    }

    std::vector<std::string> list;
    // The scan fails too, yet its list still holds 原始版本, and its error text equals the ProjectFile
    // error for the same file.
    EXPECT_FALSE(scanProjectVersions(list, folder / (std::string(c.stem) + ".pcv")));
    EXPECT_EQ(list, std::vector<std::string>{"原始版本"});
    EXPECT_EQ(projectErrorText(), file.error);
  }
  if (geteuid() != 0) {  // permissions do not stop root
    const auto projectPath = folder / "locked_projects.json";
    writeText(projectPath, "{}");
    // Mode 0 denies reading and produces an error distinct from the directory case.
    chmod(projectPath.c_str(), 0);
    pcv0930::ProjectFile file;
    EXPECT_FALSE(file.load(folder / "locked.pcv"));
    EXPECT_EQ(file.error, "无法读取项目文件");
  }
}

// tracks must be an object, and fps and total_frames, when present, must be integers (24.0 and "9"
// fail). Unknown tracks and extra members pass. Each track maps frame keys to objects. Keys are
// plain decimal digits with no sign or space, up to 2147483647. Each key object needs a numeric v,
// and an optional m must be an integer from 0 to 4.
TEST(ProjectFile, Validity) {
  struct Case {
    const char* entry;
    bool valid;
  };
  const Case cases[] = {
      {R"({"tracks": {}})", true},
      {R"({"tracks": {"fov": {"0": {"v": 1, "m": 4}, "2147483647": {"v": -1.5}}}, "fps": 24, "total_frames": 0})", true},
      {R"({"tracks": {"anything": {}}, "other": "kept"})", true},
      {R"({"tracks": {}, "fps": 24.0})", false},
      {R"({"tracks": {}, "total_frames": "9"})", false},
      {R"({"fps": 24})", false},
      {R"({"tracks": []})", false},
      {R"([])", false},
      {R"({"tracks": {"fov": []}})", false},
      {R"({"tracks": {"fov": {"-1": {"v": 1}}}})", false},
      {R"({"tracks": {"fov": {"7a": {"v": 1}}}})", false},
      {R"({"tracks": {"fov": {" 7": {"v": 1}}}})", false},
      {R"({"tracks": {"fov": {"2147483648": {"v": 1}}}})", false},
      {R"({"tracks": {"fov": {"1": 5}}})", false},
      {R"({"tracks": {"fov": {"1": {"m": 0}}}})", false},
      {R"({"tracks": {"fov": {"1": {"v": "1"}}}})", false},
      {R"({"tracks": {"fov": {"1": {"v": 1, "m": 5}}}})", false},
      {R"({"tracks": {"fov": {"1": {"v": 1, "m": -1}}}})", false},
      {R"({"tracks": {"fov": {"1": {"v": 1, "m": "0"}}}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pcv0930::validVersion(json::parse(c.entry)), c.valid) << c.entry;
}

TEST(ProjectFile, ListingOrderTitlesAndNotes) {
  TempFolder folder;
  const json valid = version(json::object());
  // take_4 lacks tracks and take_1 has a non-integer fps, so both fail validation and are left out
  // of versions(), along with 原始版本. Numbered versions come first, highest number first, with
  // take_3_5-90 ahead of take_3. The rest follow, here take_x before notes.
  json root = {{"take_2", valid},         {"take_10", valid}, {"take_3_5-90", valid}, {"take_3", valid},
               {"原始版本", valid},       {"notes", valid},   {"take_x", valid},      {"take_4", {{"fps", 24}}},
               {"take_1", {{"tracks", {}}, {"fps", 24.0}}}};
  root["take_2"]["editor_0930"] = {{"note", "第二"}};
  // A note that is not a string reads as an empty note.
  root["take_3"]["editor_0930"] = {{"note", 5}};
  writeText(folder / "take_projects.json", root.dump());
  pcv0930::ProjectFile file;
  ASSERT_TRUE(file.load(folder / "take.pcv"));
  EXPECT_EQ(file.versions(),
            (std::vector<std::string>{"take_10", "take_3_5-90", "take_3", "take_2", "take_x", "notes"}));
  EXPECT_EQ(file.note("take_2"), "第二");
  EXPECT_EQ(file.note("take_3"), "");
  EXPECT_EQ(file.note("take_10"), "");
  EXPECT_EQ(file.note("missing"), "");

  struct Title {
    const char* name;
    const char* title;
  };
  // take_<digits>, with or without a further _suffix, becomes a numbered title with leading zeros
  // dropped (take_007 gives 7). Any other name, including the bare prefix and other prefixes, is
  // returned as it is.
  const Title titles[] = {{"take_12_0-99", "版本 12"}, {"take_3", "版本 3"}, {"take_007", "版本 7"},
                          {"notes", "notes"},          {"take_x1", "take_x1"}, {"原始版本", "原始版本"},
                          {"other_4", "other_4"},       {"take", "take"}};
  for (const Title& t : titles) EXPECT_EQ(pcv0930::versionTitle(t.name, "take"), t.title);
}

TEST(ProjectFile, SavedCalendarTime) {
  // TZ is saved because setenv changes the whole process, and later tests would otherwise run in
  // the fixed zone.
  const char* oldZone = getenv("TZ");
  const std::string saved = oldZone ? oldZone : "";
  setenv("TZ", "XST-8", 1);  // eight hours east of UTC, no time zone data needed
  tzset();
  struct Case {
    const char* entry;
    const char* shown;
  };
  // Where both are present, the shown time comes from last_successful_export.completed_at, which
  // may be an ISO string ending in Z or whole seconds. Otherwise timestamp is used, with fractions
  // dropped. Strings must match the Z form exactly. A negative or boolean timestamp, a non-object
  // export record, or a missing entry gives the not-recorded text.
  const Case cases[] = {
      {R"({"timestamp": 0, "editor_0930": {"last_successful_export": {"completed_at": "2024-05-01T08:00:00Z"}}})",
       "2024-05-01 16:00:00"},
      {R"({"timestamp": 1714550400.9})", "2024-05-01 16:00:00"},
      {R"({"timestamp": 0.5, "editor_0930": {"last_successful_export": {"completed_at": 1714550400}}})",
       "2024-05-01 16:00:00"},
      {R"({"timestamp": 253402300800, "editor_0930": {"last_successful_export": {"completed_at": 60}}})",
       "1970-01-01 08:01:00"},
      {R"({"timestamp": "2024-05-01T08:00:00Z"})", "2024-05-01 16:00:00"},
      {R"({"timestamp": "2024-05-01T08:00:00Zx"})", "保存时间未记录"},
      {R"({"timestamp": "2024-05-01 08:00:00"})", "保存时间未记录"},
      {R"({"timestamp": -5, "editor_0930": {"last_successful_export": 3}})", "保存时间未记录"},
      {R"({"timestamp": true})", "保存时间未记录"},
      {R"({})", "保存时间未记录"},
      {R"([])", "保存时间未记录"},
  };
  for (const Case& c : cases) EXPECT_EQ(pcv0930::savedCalendarTime(json::parse(c.entry)), c.shown) << c.entry;
  // Restores TZ, or unsets it if it was unset, and tzset makes the C library reread it.
  if (oldZone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The fingerprint covers each file's path, size and modification time in list order. An empty list
// still yields a fixed value.
TEST(ProjectFile, Fingerprint) {
  TempFolder folder;
  EXPECT_EQ(pcv0930::fingerprint({}), "14650fb0739d0383");
  const std::string first = (folder / "take.pcv").string();
  const std::string second = (folder / "take_1.pcv").string();
  writeText(first, "0123456789");
  writeText(second, "abc");
  // The second file is spelled with a /./ component, yet matches the expected value for its plain
  // spelling.
  const std::vector<std::string> files = {first, (folder.path() / "." / "take_1.pcv").string()};
  const std::string original = pcv0930::fingerprint(files);
  EXPECT_EQ(original, expectedFingerprint({first, second}));
  EXPECT_EQ(pcv0930::fingerprint({first}), expectedFingerprint({first}));
  // Swapping the two files changes the result, so order is part of the hash.
  EXPECT_NE(pcv0930::fingerprint({second, first}), original);

  // Changes only the modification time (UTIME_OMIT leaves the access time alone), with a nonzero
  // nanosecond part.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, second.c_str(), times, 0), 0);
  const std::string touched = pcv0930::fingerprint(files);
  EXPECT_NE(touched, original);
  EXPECT_EQ(touched, expectedFingerprint({first, second}));

  // The time is set back to the same value after rewriting, so only the size differs from touched.
  writeText(second, "abcd");
  ASSERT_EQ(utimensat(AT_FDCWD, second.c_str(), times, 0), 0);
  EXPECT_NE(pcv0930::fingerprint(files), touched);  // resized only

  // Contents and time are kept by the rename, so the change comes from the path.
  std::filesystem::rename(second, folder / "take_2.pcv");
  EXPECT_NE(pcv0930::fingerprint({first, (folder / "take_2.pcv").string()}), touched);
  EXPECT_FALSE(pcv0930::fingerprint({second}).empty());  // a missing file still hashes
}

// Puts the record where exportRecord and restoreExportSelection read it, under
// editor_0930.last_successful_export.
json entryWithExport(const json& record) { return json{{"tracks", {}}, {"editor_0930", {{"last_successful_export", record}}}}; }

// exportRecord accepts only integer start and end with 0 <= start <= end, frame_index_base 0,
// range_inclusive exactly true and source_fingerprint equal to the item's, and it copies the
// record out. Each spoiled case breaks exactly one of these, for example start 21 > end 20.
TEST(ProjectFile, ExportRecordAndRestoredRange) {
  pcv0930::MediaItem item;
  item.fingerprint = "abc123";
  const json good = {{"start_frame", 10}, {"end_frame", 20}, {"frame_index_base", 0},
                     {"range_inclusive", true}, {"source_fingerprint", "abc123"}};
  json record;
  EXPECT_TRUE(pcv0930::exportRecord(entryWithExport(good), item, record));
  EXPECT_EQ(record, good);

  struct Case {
    const char* member;
    json value;  // null: member removed
  };
  const Case spoiled[] = {
      {"start_frame", nullptr}, {"start_frame", -1},      {"start_frame", 21},       {"end_frame", "20"},
      {"frame_index_base", nullptr}, {"frame_index_base", 1}, {"range_inclusive", nullptr},
      {"range_inclusive", false}, {"range_inclusive", 1}, {"source_fingerprint", "abc124"},
      {"source_fingerprint", nullptr},
  };
  for (const Case& c : spoiled) {
    json changed = good;
    if (c.value.is_null()) {
      changed.erase(c.member);
    } else {
      changed[c.member] = c.value;
    }
    EXPECT_FALSE(pcv0930::exportRecord(entryWithExport(changed), item, record)) << c.member << " " << c.value;
  }
  EXPECT_FALSE(pcv0930::exportRecord(json{{"editor_0930", 5}}, item, record));
  EXPECT_FALSE(pcv0930::exportRecord(json::array(), item, record));

  // On success the stored range is restored. On failure the selection becomes the whole recording,
  // 0 to frames-1, with 0 frames giving 0,0. Here end 20 does not fit in 20 frames, so the result
  // is 0,19.
  int start = -1, end = -1;
  EXPECT_TRUE(pcv0930::restoreExportSelection(entryWithExport(good), item, 100, start, end));
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(10, 20));
  EXPECT_FALSE(pcv0930::restoreExportSelection(entryWithExport(good), item, 20, start, end));  // end beyond
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(0, 19));
  EXPECT_FALSE(pcv0930::restoreExportSelection(entryWithExport(good), item, 0, start, end));
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(0, 0));
  // A record covering every frame (0 to 20 of 21) is valid, yet it returns false. start and end
  // still come out as 0 and 20.
  json whole = good;
  whole["start_frame"] = 0;
  EXPECT_FALSE(pcv0930::restoreExportSelection(entryWithExport(whole), item, 21, start, end));
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(0, 20));
  item.fingerprint = "changed";  // segment files changed since the export
  EXPECT_FALSE(pcv0930::restoreExportSelection(entryWithExport(good), item, 100, start, end));
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(0, 99));
}

TEST(ProjectFile, CanonicalFormAndMatching) {
  // The canonical form has all kTrackCount known tracks, missing ones as empty objects. It drops
  // unknown tracks and forces fps to 24 (30 becomes 24). total_frames and timestamp make no
  // difference, and 2 and 2.0 compare equal.
  const json canonical = projectParametersForComparison(json{{"tracks", {{"fov", {{"1", {{"v", 2}}}}}, {"extra", {{"1", {}}}}}},
                                                              {"fps", 30}, {"total_frames", 9}, {"timestamp", 5}});
  ASSERT_EQ(canonical["tracks"].size(), kTrackCount);
  EXPECT_EQ(canonical["fps"], 24);
  EXPECT_EQ(canonical["tracks"]["fov"], (json{{"1", {{"v", 2}}}}));
  EXPECT_EQ(canonical["tracks"]["cam_x"], json::object());
  EXPECT_FALSE(canonical["tracks"].contains("extra"));
  EXPECT_EQ(projectParametersForComparison(json{{"tracks", {{"fov", {{"1", {{"v", 2.0}}}}}}}}), canonical);

  json allOnes = version(keyedTracks("fov", 2.0f));
  // Keys with v equal to 1 on sampling_ratio are dropped whatever their m, so allOnes matches the
  // same version without them. A key with v 0.5 is kept and makes the versions differ.
  allOnes["tracks"]["sampling_ratio"] = {{"0", {{"v", 1}, {"m", 3}}}, {"8", {{"v", 1.0}}}};
  json notOne = allOnes;
  notOne["tracks"]["sampling_ratio"]["9"] = {{"v", 0.5}};
  EXPECT_EQ(projectParametersForComparison(allOnes), projectParametersForComparison(version(keyedTracks("fov", 2.0f))));
  EXPECT_NE(projectParametersForComparison(notOne), projectParametersForComparison(allOnes));

  TempFolder folder;
  // take_1 and take_2 have identical parameters and only take_2 has a note. take_3 differs. The
  // original version has no keys and carries a note.
  json root = {{"take_1", version(keyedTracks("fov", 2.0f))},
               {"take_2", version(keyedTracks("fov", 2.0f))},
               {"take_3", version(keyedTracks("cam_x", 1.0f))},
               {"原始版本", version(json::object())}};
  root["take_2"]["editor_0930"] = {{"note", "好"}};
  root["原始版本"]["editor_0930"] = {{"note", "原"}};
  writeText(folder / "take_projects.json", root.dump());
  pcv0930::ProjectFile file;
  ASSERT_TRUE(file.load(folder / "take.pcv"));

  const json fov2 = version(keyedTracks("fov", 2.0f));
  // matchingProjectVersion returns preferred when its parameters match, otherwise the first match
  // in key order. When a note is given, the chosen version's note must equal it, or the result is
  // empty. With preferred empty, take_1 is chosen, and its missing note differs from 好.
  EXPECT_EQ(matchingProjectVersion(file, allOnes, "", std::nullopt), "take_1");  // first in key order
  EXPECT_EQ(matchingProjectVersion(file, fov2, "take_2", std::nullopt), "take_2");
  EXPECT_EQ(matchingProjectVersion(file, fov2, "take_3", std::nullopt), "take_1");
  EXPECT_EQ(matchingProjectVersion(file, fov2, "", std::string("好")), "");  // preferred's note differs
  EXPECT_EQ(matchingProjectVersion(file, fov2, "take_2", std::string("好")), "take_2");
  // take_3 does not match, so take_1 is chosen, and its absent note equals the given empty note.
  EXPECT_EQ(matchingProjectVersion(file, fov2, "take_3", std::string("")), "take_1");
  EXPECT_EQ(matchingProjectVersion(file, version(keyedTracks("fov", 3.0f)), "", std::nullopt), "");

  const json noKeys = version(tracksToJson(ProjectTracks{}));
  // Parameters without keys match 原始版本 even when another version is preferred. Its note 原 then
  // decides the two note cases below.
  EXPECT_EQ(matchingProjectVersion(file, noKeys, "take_1", std::nullopt), "原始版本");
  EXPECT_EQ(matchingProjectVersion(file, json{{"tracks", {}}}, "", std::nullopt), "原始版本");
  EXPECT_EQ(matchingProjectVersion(file, noKeys, "", std::string("")), "");
  EXPECT_EQ(matchingProjectVersion(file, noKeys, "原始版本", std::string("原")), "原始版本");
}

// Each save targets take.pcv in a fresh folder with fixed export folders and 240 frames.
// parametersText and versionName are both read and updated by saves: afterwards versionName holds
// the saved or matched version, and parametersText holds the saved entry. versionName starts as
// stale so the tests can see it overwritten.
class SaveProjectVersion : public ::testing::Test {
 protected:
  SaveProjectResult save(const ProjectTracks& tracks, const std::string& suffix = "",
                         const std::optional<std::string>& note = std::nullopt, const std::string& preferred = "") {
    return saveProjectVersion(pcv, "take", tracks, "/out/video", "/out/png", 240, parametersText, versionName, suffix,
                              preferred, note);
  }
  // Reads the file straight from disk, bypassing ProjectFile.
  json fileRoot() const { return json::parse(readText(folder / "take_projects.json")); }

  TempFolder folder;
  std::filesystem::path pcv = folder / "take.pcv";
  std::string parametersText;
  std::string versionName = "stale";
};

TEST_F(SaveProjectVersion, FirstSaveThenUnchanged) {
  ProjectTracks tracks;
  tracks.fov.keys[5] = {30.0f, kInterpolationEaseIn};
  // Taken before saving, as a lower bound for the entry's timestamp.
  const auto before = std::time(nullptr);
  ASSERT_EQ(save(tracks), kSaveWritten) << projectErrorText();
  EXPECT_EQ(versionName, "take_1");
  const json root = fileRoot();
  ASSERT_EQ(root.size(), 1u);
  const json& entry = root["take_1"];
  EXPECT_EQ(entry["total_frames"], 240);
  EXPECT_EQ(entry["fps"], 24);
  EXPECT_EQ(entry["export_video_dir"], "/out/video");
  EXPECT_EQ(entry["export_png_dir"], "/out/png");
  EXPECT_EQ(entry["tracks"], tracksToJson(tracks));
  EXPECT_GE(entry["timestamp"].get<int64_t>(), before);
  // Without a note, no editor_0930 member is written.
  EXPECT_FALSE(entry.contains("editor_0930"));
  EXPECT_EQ(json::parse(parametersText), entry);

  const std::string bytes = readText(folder / "take_projects.json");
  // Saving the same tracks again writes nothing (the bytes are identical) and reports the existing
  // take_1.
  EXPECT_EQ(save(tracks), kSaveUnchanged);
  EXPECT_EQ(versionName, "take_1");
  EXPECT_EQ(readText(folder / "take_projects.json"), bytes);

  ProjectTracks empty;
  // Tracks without keys match the original version and report unchanged, although the file has no
  // such entry.
  EXPECT_EQ(save(empty), kSaveUnchanged);
  EXPECT_EQ(versionName, "原始版本");
}

TEST_F(SaveProjectVersion, UnchangedFromLoadedParameters) {
  ProjectTracks tracks;
  tracks.camZ.keys[0] = {4.0f, 0};
  parametersText = version(tracksToJson(tracks)).dump();  // the edit as loaded, its version since deleted
  // Tracks equal to the loaded parameters report unchanged without creating the file. versionName
  // is cleared because no stored version matches.
  EXPECT_EQ(save(tracks), kSaveUnchanged);
  EXPECT_EQ(versionName, "");
  EXPECT_FALSE(std::filesystem::exists(folder / "take_projects.json"));

  // Parameters that cannot be parsed count as different, so the save goes ahead.
  parametersText = "{broken";
  EXPECT_EQ(save(tracks), kSaveWritten);
  EXPECT_EQ(versionName, "take_1");
}

TEST_F(SaveProjectVersion, NumberingSuffixAndNote) {
  const json valid = version(keyedTracks("fov", 1.0f));
  // The next number is one more than the highest in the existing keys: take_40x gives 40, so the
  // new version is 41. take_3_5-90 counts as 3, and take_x has no number.
  writeText(folder / "take_projects.json",
            json{{"take_2", valid}, {"take_10", valid}, {"take_3_5-90", valid}, {"take_x", valid}, {"take_40x", 1}}
                .dump());
  ProjectTracks tracks;
  tracks.camX.keys[1] = {0.5f, 0};
  ASSERT_EQ(save(tracks), kSaveWritten);
  EXPECT_EQ(versionName, "take_41");  // invalid entries keep their numbers too

  tracks.camX.keys[2] = {0.7f, 0};
  // The suffix follows the new number.
  ASSERT_EQ(save(tracks, "_3-9"), kSaveWritten);
  EXPECT_EQ(versionName, "take_42_3-9");

  tracks.camX.keys[1] = {0.5f, 0};
  // camX is left as saved in take_42_3-9, so the parameters match, but a note is given and
  // take_42_3-9 has none, and preferred take_2 does not match. A new take_43 is written.
  ASSERT_EQ(save(tracks, "", std::string("夜景 \"quoted\""), "take_2"), kSaveWritten);
  EXPECT_EQ(versionName, "take_43");
  const json root = fileRoot();
  const json& editor = root["take_43"]["editor_0930"];
  EXPECT_EQ(editor["schema_version"], 1);
  EXPECT_EQ(editor["note"], "夜景 \"quoted\"");
  // The note's time is the entry's own timestamp.
  EXPECT_EQ(editor["note_updated_at"], root["take_43"]["timestamp"]);
  EXPECT_NE(readText(folder / "take_projects.json").find("夜景"), std::string::npos);  // UTF-8, not escaped

  pcv0930::ProjectFile file;
  ASSERT_TRUE(file.load(pcv));
  // The newest number leads the version list.
  EXPECT_EQ(file.versions().front(), "take_43");
  EXPECT_EQ(file.root["take_40x"], 1);  // untouched
}

TEST_F(SaveProjectVersion, Failures) {
  writeText(folder / "take_projects.json", "[]");
  ProjectTracks tracks;
  tracks.camX.keys[1] = {0.5f, 0};
  // A project file that is not an object fails with the structure error and clears versionName.
  EXPECT_EQ(save(tracks), kSaveFailed);
  EXPECT_EQ(projectErrorText(), "项目结构无效");
  EXPECT_EQ(versionName, "");

  // The highest number already equals UINT64_MAX, so no next number exists and the save fails with
  // the exhausted-numbers error.
  writeText(folder / "take_projects.json", json{{"take_18446744073709551615", 1}}.dump());
  EXPECT_EQ(save(tracks), kSaveFailed);
  EXPECT_EQ(projectErrorText(), "版本编号已用尽");

  std::filesystem::remove(folder / "take_projects.json");
  // A directory sits where the save's temporary file goes, since that path is named with this
  // process id. The save fails with the write error and leaves no project file.
  std::filesystem::create_directory(folder / ("take_projects.json.0930-" + std::to_string(getpid()) + ".tmp"));
  EXPECT_EQ(save(tracks), kSaveFailed);  // the temporary file cannot be created
  EXPECT_EQ(projectErrorText(), "无法写入项目，请检查目录权限与剩余空间");
  EXPECT_EQ(versionName, "");
  EXPECT_FALSE(std::filesystem::exists(folder / "take_projects.json"));
}

}  // namespace
