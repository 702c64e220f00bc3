// Paths that are not UTF-8 (folders written by other systems) against the JSON documents.
#include "utf8_text.h"

#include <gtest/gtest.h>

#include <optional>

#include "pcp_writer.h"
#include "photo_document.h"
#include "project_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using doctest::readText;
using doctest::TempFolder;
using nlohmann::json;

// A folder name with bytes that are not valid UTF-8. The tests expect its printable form to write
// each of those bytes as a backslash, "x" and two hex digits.
const std::string kForeignName = "caps_\xff\xfe";
// The prefix of every refusal message; the expected messages append the printable text straight
// after it.
const std::string kNotUtf8 = "路径不是有效的 UTF-8 文本：";

TEST(Utf8Text, ValidityAndPrintableFormAgreeWithTheJsonLibrary) {
  struct Case {
    const char* name;
    std::string text;
    // An empty `printable` means the text is valid, so the empty string itself counts as valid.
    std::string printable;  // empty: the text itself (it is valid)
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"Chinese and a four-byte character", "/拍摄/😀.pcv", ""},
      {"backslash in valid text stays single", "a\\b", ""},
      {"bytes from another system", "/m/" + kForeignName + "/rec.pcv", "/m/caps_\\xff\\xfe/rec.pcv"},
      {"lone continuation byte", "a\x80", "a\\x80"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"character cut short after a whole one", "拍\xe6\x91", "拍\\xe6\\x91"},
      {"backslash doubled once escaping", "a\\b\xff", "a\\\\b\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool valid = c.printable.empty();
    EXPECT_EQ(pcv0930::validUtf8(c.text), valid);
    bool libraryAccepts = true;
    // The JSON library's `dump` throws on invalid UTF-8, so `validUtf8` must accept exactly the
    // strings that `dump` accepts.
    try {
      (void)json(c.text).dump();
    } catch (const json::exception&) {
      libraryAccepts = false;
    }
    EXPECT_EQ(libraryAccepts, valid);
    const std::string printable = pcv0930::printableText(c.text);
    // A backslash is doubled only once escaping happens, so the escaped form of "a\\b" plus a bad
    // byte cannot be confused with a valid text that already contained "\\x".
    EXPECT_EQ(printable, valid ? c.text : c.printable);
    // The printable form is itself valid UTF-8, so it can always go into a JSON document.
    EXPECT_TRUE(pcv0930::validUtf8(printable));
    // Valid text still gets the prefix followed by the text itself.
    EXPECT_EQ(pcv0930::notUtf8Message(c.text), kNotUtf8 + printable);
  }
}

TEST(Utf8Text, JsonTextNamesTheTextItCannotWriteAndNeverThrows) {
  // Valid input holds a nested array, a null and non-ASCII text, and `jsonText` must match
  // `dump(4)` exactly.
  const json valid = {{"a", {1, "二", nullptr}}, {"dir", "/out/视频"}};
  std::string text;
  std::string error;
  ASSERT_TRUE(pcv0930::jsonText(valid, 4, text, error));
  EXPECT_EQ(text, valid.dump(4));
  EXPECT_EQ(pcv0930::comparisonText(valid), valid.dump());

  const std::string firstPath = "/m/" + kForeignName;
  const std::string secondPath = "/m/caps_\xfe\xff";
  // One bad string sits in an array value and one sits in an object key; both must be caught.
  for (const json& document : {json{{"list", {1, firstPath}}}, json{{firstPath, 1}}}) {
    SCOPED_TRACE(pcv0930::printableJson(document).dump());
    text = "before";
    // A failure returns false and leaves `text` as it was ("before"). The error names the
    // printable form of the bad string.
    EXPECT_FALSE(pcv0930::jsonText(document, -1, text, error));
    EXPECT_EQ(error, kNotUtf8 + "/m/caps_\\xff\\xfe");
    EXPECT_EQ(text, "before");
  }
  // Texts only compared keep two different paths apart.
  const std::string first = pcv0930::comparisonText({{"export_video_dir", firstPath}});
  // In the written JSON the escaping backslash is itself JSON-escaped, so each bad byte appears
  // with two backslashes.
  EXPECT_EQ(first, R"({"export_video_dir":"/m/caps_\\xff\\xfe"})");
  EXPECT_NE(first, pcv0930::comparisonText({{"export_video_dir", secondPath}}));
}

// Documents of captures in a folder whose name is not UTF-8: what they hold is written, a
// document that would have to hold the folder is refused and left as it was.
class ForeignFolder : public ::testing::Test {
 protected:
  // The folder is created from raw bytes; only the documents inside it are checked as text.
  void SetUp() override { fs::create_directory(folder); }

  TempFolder temp;
  fs::path folder = temp / kForeignName;
  // The expected refusal names the folder with its full temporary path.
  std::string message = kNotUtf8 + (temp / "caps_\\xff\\xfe").string();
};

TEST_F(ForeignFolder, AVersionThatWouldNameTheFolderIsNotSaved) {
  const fs::path pcv = folder / "take.pcv";
  ProjectTracks tracks;
  tracks.pointSize.keys[0] = {2.0f, 0};
  std::string parametersText;
  std::string versionName;
  // The folder is given as the video export folder, which the project document would have to hold.
  EXPECT_EQ(saveProjectVersion(pcv, "take", tracks, folder.string(), "/out/png", 3, parametersText, versionName, "",
                               "", std::nullopt),
            kSaveFailed);
  EXPECT_EQ(projectErrorText(), message);
  EXPECT_EQ(versionName, "");
  // A refused save writes nothing, not even the project file.
  EXPECT_TRUE(doctest::folderEntries(folder).empty());

  // With export folders it can hold, the project file beside the recording is written.
  ASSERT_EQ(saveProjectVersion(pcv, "take", tracks, "/out/video", "/out/png", 3, parametersText, versionName, "", "",
                               std::nullopt),
            kSaveWritten)
      << projectErrorText();
  pcv0930::ProjectFile project;
  ASSERT_TRUE(project.load(pcv));
  // The refused attempt used no number, so the first saved version is "take_1".
  EXPECT_EQ(project.versions(), std::vector<std::string>{"take_1"});
}

TEST_F(ForeignFolder, APhotoVersionIsSavedButNotAnExportThatNamesTheFolder) {
  const fs::path photo = folder / "shot.pcp";
  ASSERT_TRUE(pcpwrite::writePcp(photo.string(), {R"({"depth_width":2,"depth_height":2})", {1000, 2000, 3000, 4000}, {}}));
  media::PhotoDocument document;
  ASSERT_TRUE(document.load(photo)) << document.error;
  media::PhotoParams params = media::PhotoParams::read(document.json, nullptr);
  params.renderPointSize = 20.0f;
  // The note is stored in "shot.json" beside the photo, because the photo's folder path does not
  // go into that document.
  ASSERT_TRUE(document.commitVersion("1", params, "笔记", "")) << document.error;
  const std::string saved = readText(folder / "shot.json");
  EXPECT_EQ(json::parse(saved)["versions"]["1"]["editor_media"]["note"], "笔记");

  EXPECT_FALSE(document.commitVersion("2", params, "", (folder / "shot_2.jpg").string()));
  // The error names the whole export path, file name included.
  EXPECT_EQ(document.error, message + "/shot_2.jpg");
  // After the refusal the sidecar is still the same text as before, and the version list is
  // unchanged.
  EXPECT_EQ(readText(folder / "shot.json"), saved);
  EXPECT_EQ(document.versionNames, std::vector<std::string>{"1"});
  // The document is still usable after the refusal.
  EXPECT_TRUE(document.commitVersion("2", params, "", "/out/shot_2.jpg")) << document.error;
}

}  // namespace
