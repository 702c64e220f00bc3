// The in-editor export's dialogs through the headless GUI harness, on a real recording; the rules
// behind them (sizes, range, note) also directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock_index.h"
#include "common_test_support.h"
#include "editor_export.h"
#include "editor_export_dialogs.h"
#include "editor_export_draw.h"
#include "ffmpeg.h"
#include "gui_harness.h"
#include "pcv_reader.h"
#include "pcv_writer.h"
#include "sample_scene.h"

namespace {

namespace fs = std::filesystem;
using guitest::GuiHarness;
using media::EditorExportSettings;

// Twelve frames, so an export of everything counts 12 and the progress text reads "0/12".
constexpr int kFrames = 12;
// Frames 3 to 5 inclusive carry a picture, three of the twelve, which is what the RGB counts
// further down are built from.
constexpr int kFirstPicture = 3;
constexpr int kLastPicture = 5;
// Passed to every draw and step call, so each frame sees the same time.
const media::Clock::time_point kNow{std::chrono::seconds(1796983200)};

// Plain concatenation; with "字", which is three bytes in UTF-8, n repeats give 3n bytes but n
// characters, which is the difference the note limits are tested on.
std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// Each case applies one setter to fresh default settings and checks both sides; at 5:3, 1000 wide
// gives 1000 × 3 / 5 = 600 high, while 1001 gives 600.6, cut to 600 for video but rounded to 601
// for stills.
TEST(ExportDialogRules, SizesKeepTheirAspectWithinTheLimits) {
  struct Case {
    void (*edit)(EditorExportSettings&, int);
    int value;
    int width;
    int height;
  };
  // Height 60 for video is first raised to 100, which makes the width 100 × 5 / 3 = 166.67, cut to
  // 166.
  const std::vector<Case> cases = {
      {media::setVideoWidth, 50, 100, 60},       // below 100 becomes 100
      {media::setVideoWidth, 1000, 1000, 600},
      {media::setVideoWidth, 1001, 1001, 600},   // truncated
      {media::setVideoHeight, 60, 166, 100},
      {media::setVideoHeight, 2880, 4800, 2880},
      {media::setVideoHeight, 16384, 16383, 9830},  // the width may not pass 16384
      {media::setStillWidth, 50, 100, 100},      // 60 is below 100
      {media::setStillWidth, 1001, 1001, 601},   // rounded
      {media::setStillHeight, 9830, 16383, 9830},
      {media::setStillHeight, 20000, 16383, 9830},
  };
  for (const Case& c : cases) {
    EditorExportSettings settings;
    c.edit(settings, c.value);
    // The setter pointer itself tells which pair of fields the case is about, so one table covers
    // video and still sizes.
    const bool still = c.edit == media::setStillWidth || c.edit == media::setStillHeight;
    EXPECT_EQ(still ? settings.stillWidth : settings.width, c.width) << c.value;
    EXPECT_EQ(still ? settings.stillHeight : settings.height, c.height) << c.value;
  }
}

// The note is cached per recording and version, so prepareVideoDialog for another version must
// open with an empty note.
TEST(ExportDialogRules, TheNoteOpensFromTheCacheOfItsVersion) {
  pcv0930::ClockIndex clock;
  EditorExportSettings settings;
  // Twenty characters are 60 bytes, copied straight into the note buffer that storeNote reads.
  const std::string note = repeated("字", 20);
  std::copy(note.begin(), note.end(), settings.note.begin());
  media::storeNote(settings, media::noteCacheKey("/a/take.pcv", "take_2"));
  // The key names take_3, so the take_2 note stored just above must not appear.
  media::prepareVideoDialog(settings, 0, 0, clock, media::noteCacheKey("/a/take.pcv", "take_3"));
  EXPECT_STREQ(settings.note.data(), "");
  // A hand-written key here finds the stored note, which shows the key is the path and the version
  // name joined by '|'.
  media::prepareVideoDialog(settings, 0, 0, clock, "/a/take.pcv|take_2");
  EXPECT_EQ(settings.note.data(), note);
}

// A recording of 12 frames without timecodes, frames 3 to 5 with an RGB picture, open in a reader
// and a clock index as the editor holds them, and the three dialogs drawn over it.
class ExportDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // An 8×6 picture of flat grey 200, encoded once and shared by every picture frame.
    const std::vector<uint8_t> picture = samples::encodeJpeg(std::vector<uint8_t>(8 * 6 * 3, 200), 8, 6, 90);
    std::vector<pcvwrite::Frame> frames;
    for (int i = 0; i < kFrames; ++i) {
      pcvwrite::Frame frame;
      // The depth size 4×2 in the metadata has to match the eight samples on the next line.
      frame.metaJson = nlohmann::json{{"capture_index", i}, {"depth_width", 4}, {"depth_height", 2}}.dump();
      // Depth 1000 + i makes every frame's samples differ.
      frame.depth.assign(8, static_cast<uint16_t>(1000 + i));
      if (i >= kFirstPicture && i <= kLastPicture) {
        frame.kind = pcvwrite::FrameKind::Frm3;
        frame.rgbJpeg = picture;
      }
      frames.push_back(frame);
    }
    // The writer gets the prefix "take" while the reader opens mainPath, "take.pcv", in the same
    // folder.
    ASSERT_TRUE(pcvwrite::writeRecording((temp / "take").string(), frames, 0, pcvwrite::IndexStyle::Embedded));
    ASSERT_TRUE(reader.open(mainPath));
    ASSERT_TRUE(clock.build(reader, {}));
    // source only points at fixture members, so the reader, clock, tracks, version and baseline
    // must outlive every draw and step call that uses it.
    source.reader = &reader;
    source.clock = &clock;
    source.tracks = &tracks;
    source.mainPath = mainPath;
    source.projectPrefix = "take";
    source.versionName = &version;
    source.savedBaseline = &baseline;
    // Both export folders are the temporary folder, so anything written is removed with it.
    exporter.settings.videoFolder = temp.path().string();
    exporter.settings.stillFolder = temp.path().string();
  }

  // Several tests set the ffmpeg path to "" or a fixed path; restoring the value captured at
  // construction keeps that from reaching later tests.
  void TearDown() override { setFfmpegPath(ffmpegBefore); }

  // The dialog is prepared first and only then requested, so its first frame already shows the
  // range and the cached note; three frames are drawn before it has to be open and active.
  void openVideoDialog(int start, int end) {
    media::prepareVideoDialog(exporter.settings, start, end, clock, media::noteCacheKey(mainPath, version));
    requests.video = true;
    harness.frames(3, draw);
    ASSERT_NE(GuiHarness::window(media::kVideoExportDialog), nullptr);
    ASSERT_TRUE(GuiHarness::window(media::kVideoExportDialog)->Active);
  }

  // A closed window can still be known to ImGui, so only Active counts as open.
  bool dialogOpen(const char* title) {
    const ImGuiWindow* dialog = GuiHarness::window(title);
    return dialog != nullptr && dialog->Active;
  }

  // A point of the item with this id in the dialog, on the row whose item `rowFirst` lies `inset`
  // pixels right of the dialog's left edge (found by moving the mouse down there).
  ImVec2 find(const char* title, ImGuiID id, ImGuiID rowFirst, float inset = 3.0f) {
    // The window is scanned downward in 2-pixel steps at a fixed x until the hovered item is
    // rowFirst; that row is then searched sideways for id, 4 pixels below where the row was first
    // hit.
    const ImGuiWindow* dialog = GuiHarness::window(title);
    const float left = dialog->WorkRect.Min.x;
    for (float y = dialog->Pos.y; y < dialog->Pos.y + dialog->Size.y; y += 2.0f) {
      harness.moveTo(ImVec2(left + inset, y), draw);
      if (GImGui->HoveredId != rowFirst) continue;
      if (id == rowFirst) return ImVec2(left + inset, y + 4.0f);
      return harness.locate(id, y + 4.0f, left, dialog->Pos.x + dialog->Size.x, draw, 3.0f);
    }
    // Reaching here means no row was found, so the test is failed and an off-screen point is
    // returned.
    ADD_FAILURE() << "not found in " << title;
    return ImVec2(-1.0f, -1.0f);
  }
  ImVec2 find(const char* title, const char* label, const char* rowFirst = nullptr) {
    const ImGuiWindow* dialog = GuiHarness::window(title);
    // Labels are hashed within the dialog's ID scope; without rowFirst the item is taken to start
    // its own row.
    return find(title, GuiHarness::itemId(dialog, label), GuiHarness::itemId(dialog, rowFirst ? rowFirst : label));
  }
  ImGuiID timeFieldId(const char* label) {
    // The field's ID is built as ImGui builds it inside a pushed label scope: the label is hashed
    // with the window ID as seed, and "###时间值" is hashed with that result as seed.
    return ImHashStr("###时间值", 0, ImHashStr(label, 0, GuiHarness::window(media::kVideoExportDialog)->ID));
  }

  // Whether the item under the mouse at point is drawn disabled.
  bool disabledAt(ImVec2 point) {
    harness.moveTo(point, draw);
    // A hovered ID of 0 means nothing is under the mouse, which is not counted as disabled.
    return GImGui->HoveredId != 0 && GImGui->HoveredIdDisabled;
  }

  // Double-clicks a field into text entry and types text followed by Enter.
  void typeInto(ImVec2 field, const std::string& text) {
    harness.pause(draw);
    // A double-click turns the numeric field into a text box; two frames follow before the typing
    // starts.
    harness.doubleClick(field, draw);
    harness.frames(2, draw);
    harness.type(text, draw);
    // Enter commits the text, and the extra frame lets the dialog apply it to the settings.
    harness.pressKey(ImGuiKey_Enter, draw);
    harness.frame(draw);
  }

  testsupport::TempFolder temp;
  // Built from temp, so temp has to stay declared above it: members are initialised in declaration
  // order.
  const std::string mainPath = (temp / "take.pcv").string();
  // Captured before any test body runs, so TearDown restores the path the test began with.
  const std::string ffmpegBefore = ffmpegPath();
  PcvReader reader;
  pcv0930::ClockIndex clock;
  ProjectTracks tracks;
  std::string version = "原始版本";
  std::string baseline;
  media::EditorExportSource source;
  media::EditorExport exporter;
  media::ExportDialogRequests requests;
  std::string status;
  GuiHarness harness;
  // One frame draws all three dialogs, so each test looks at whichever of them the requests and
  // the exporter's state open.
  GuiHarness::Draw draw = [this] { media::drawEditorExportDialogs(exporter, requests, source, status, kNow); };
  // Steps the export as UI frames do until it has ended.
  bool stepToTheEnd() {
    // Returns false if the export is still running after 30 seconds.
    return testsupport::within(std::chrono::seconds(30), [this] {
      exporter.step(source, kNow, status);
      return !exporter.exporting();
    });
  }
};

TEST_F(ExportDialogs, TypedWidthAndHeightKeepFiveToThree) {
  // Typing into the width and then the height shows that each field drives the other through the
  // 5:3 lock.
  ASSERT_NO_FATAL_FAILURE(openVideoDialog(0, kFrames - 1));
  EXPECT_TRUE(harness.shows("（宽高比锁定）"));
  const ImVec2 width = find(media::kVideoExportDialog, "宽度");
  const ImVec2 height = find(media::kVideoExportDialog, "高度", "宽度");
  // 50 is raised to 100, and 100 × 3 / 5 gives the 60.
  typeInto(width, "50");
  EXPECT_EQ(exporter.settings.width, 100);
  EXPECT_EQ(exporter.settings.height, 60);
  // 3000 × 5 / 3 = 5000.
  typeInto(height, "3000");
  EXPECT_EQ(exporter.settings.width, 5000);
  EXPECT_EQ(exporter.settings.height, 3000);
  // Multiplying across checks the ratio exactly, with no division.
  EXPECT_EQ(exporter.settings.width * 3, exporter.settings.height * 5);

  // The bit rate is asked for MP4 only.
  EXPECT_FALSE(harness.shows("码率(Mbps)"));
  // Set directly in the settings; the next frame redraws the dialog from them.
  exporter.settings.format = 1;
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("码率(Mbps)"));
}

TEST_F(ExportDialogs, StillHeightOf9830SetsTheWidthTo16383) {
  requests.still = true;
  harness.frames(3, draw);
  ASSERT_TRUE(dialogOpen(media::kStillExportDialog));
  EXPECT_TRUE(harness.shows("画幅5:3·JPG质量95%"));
  // 9830 high gives 16383 wide, the same result the rules test gets from setStillHeight.
  typeInto(find(media::kStillExportDialog, "高度##still", "宽度##still"), "9830");
  EXPECT_EQ(exporter.settings.stillWidth, 16383);
  EXPECT_EQ(exporter.settings.stillHeight, 9830);

  // Format 1 is vector output, so the dialog shows the canvas text in place of the width and
  // height fields.
  exporter.settings.stillFormat = 1;
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("矢量画幅5:3·可任意缩放，细节取决于原始点云。"));
  EXPECT_FALSE(harness.shows("宽度"));

  // Cancel sits on the same row as the export button, which is found first.
  harness.click(find(media::kStillExportDialog, "取消", "导出"), draw);
  harness.frame(draw);
  EXPECT_FALSE(dialogOpen(media::kStillExportDialog));
}

TEST_F(ExportDialogs, ANoteOfAThousandCharactersExportsAndOneMoreDisablesBothButtons) {
  exporter.settings.format = 0;
  // The range is 2 to 4, three frames, which framesTotal confirms at the end.
  ASSERT_NO_FATAL_FAILURE(openVideoDialog(2, 4));
  const ImVec2 range = find(media::kVideoExportDialog, "导出范围");
  const ImVec2 all = find(media::kVideoExportDialog, "导出全部", "导出范围");
  // The multiline note is its own child window, and clicking its centre gives it the keyboard.
  ImGuiWindow* note = GuiHarness::windowNamed("/备注_");
  ASSERT_NE(note, nullptr);
  harness.click(note->Rect().GetCenter(), draw);
  harness.type(repeated("字", 1001), draw);
  harness.frame(draw);
  // The counter counts characters: 1001 of them, 3003 bytes.
  EXPECT_TRUE(harness.shows("1001/1000"));
  // Each frame keeps the note for this recording and version.
  EXPECT_EQ(exporter.settings.noteCache.at(mainPath + "|原始版本").size(), 3003u);

  // Each disabled button is clicked anyway; neither may start the export or close the dialog.
  for (const ImVec2 button : {range, all}) {
    EXPECT_TRUE(disabledAt(button));
    harness.pause(draw);
    harness.click(button, draw);
    EXPECT_FALSE(exporter.exporting());
    EXPECT_TRUE(dialogOpen(media::kVideoExportDialog));
  }

  harness.click(note->Rect().GetCenter(), draw);
  // One Backspace removes one whole character, three bytes, bringing the count down to the limit.
  harness.pressKey(ImGuiKey_Backspace, draw);
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("1000/1000"));
  EXPECT_FALSE(disabledAt(all));
  EXPECT_FALSE(disabledAt(range));
  harness.pause(draw);
  // Exactly 1000 characters is allowed, so this click starts the export.
  harness.click(range, draw);
  ASSERT_TRUE(exporter.exporting()) << status;
  EXPECT_EQ(exporter.framesTotal(), 3);
}

TEST_F(ExportDialogs, AnInvalidOrHalfTypedRangeShowsRedAndCannotBeExported) {
  exporter.settings.format = 0;
  ASSERT_NO_FATAL_FAILURE(openVideoDialog(2, 4));
  // Frames 2 to 4 inclusive make three.
  EXPECT_TRUE(harness.shows("包含起止画面·共3帧"));
  EXPECT_FALSE(harness.shows(media::kInvalidRangeText));
  const ImVec2 range = find(media::kVideoExportDialog, "导出范围");
  // The time field's ID has no label of its own to look up, so it is computed.
  const ImGuiID startField = timeFieldId("起始时间");
  // Right of its caption.
  const ImVec2 start = find(media::kVideoExportDialog, startField, startField, 80.0f);

  // Half typed: the field is still being edited.
  harness.pause(draw);
  harness.doubleClick(start, draw);
  harness.frames(2, draw);
  // Typed but not committed: "00:00:0" is not a complete time, and the range counts as invalid
  // while the text is still being edited.
  harness.type("00:00:0", draw);
  harness.frame(draw);
  EXPECT_TRUE(harness.shows(media::kInvalidRangeText));
  EXPECT_FALSE(harness.shows("包含起止画面"));
  EXPECT_TRUE(disabledAt(range));
  // Escape drops the edit, so the range goes back to the committed 2 to 4 and the button is
  // enabled again.
  harness.pressKey(ImGuiKey_Escape, draw);
  EXPECT_FALSE(disabledAt(range));

  // A start after the end.
  typeInto(start, clock.text(8));
  ASSERT_EQ(exporter.settings.start, 8);
  EXPECT_TRUE(harness.shows(media::kInvalidRangeText));
  EXPECT_TRUE(disabledAt(range));
  harness.pause(draw);
  harness.click(range, draw);
  EXPECT_FALSE(exporter.exporting());

  // "导出全部" does not depend on the time fields.
  harness.pause(draw);
  // Export all takes every frame, whatever the fields hold.
  harness.click(find(media::kVideoExportDialog, "导出全部", "导出范围"), draw);
  ASSERT_TRUE(exporter.exporting()) << status;
  EXPECT_EQ(exporter.framesTotal(), kFrames);
}

TEST_F(ExportDialogs, RgbChoiceOnlyWhenTheRangeHoldsPicturesAndTheFormatIsAVideo) {
  struct Case {
    int format;
    int start;
    int end;
    const char* text;  // nullptr: no RGB choice
  };
  // From 4 to 8 the range holds five frames, of which 4 and 5 have pictures: 2/5; the whole
  // recording holds 3 of 12.
  const std::vector<Case> cases = {
      {2, 0, kFrames - 1, "所选区间含RGB3/12帧"},
      {1, 4, 8, "所选区间含RGB2/5帧"},
      {0, 0, kFrames - 1, nullptr},  // a PNG sequence has no RGB track
      {3, 0, kFrames - 1, nullptr},  // nor has a PLY sequence
      {2, 6, kFrames - 1, nullptr},  // no picture in the range
  };
  for (const Case& c : cases) {
    exporter.settings.format = c.format;
    ASSERT_NO_FATAL_FAILURE(openVideoDialog(c.start, c.end));
    EXPECT_EQ(harness.shows("导出RGB轨道"), c.text != nullptr) << c.format << " " << c.start;
    EXPECT_EQ(harness.shows("所选区间含RGB"), c.text != nullptr) << c.format << " " << c.start;
    if (c.text) {
      EXPECT_TRUE(harness.shows(c.text)) << harness.shownText();
    }
    // Cancel closes the dialog so that the next case opens it again with its own format and range.
    harness.click(find(media::kVideoExportDialog, "取消", "导出范围"), draw);
    harness.pause(draw);
  }
}

TEST_F(ExportDialogs, APlySequenceAsksForNoSizeNorBitRateAndNeedsNoFfmpeg) {
  // An empty path stands for no ffmpeg available.
  setFfmpegPath("");
  exporter.settings.format = media::kPlySequence;
  ASSERT_NO_FATAL_FAILURE(openVideoDialog(kFirstPicture, kLastPicture));
  EXPECT_TRUE(harness.shows(media::kPlyFormatText)) << harness.shownText();
  for (const char* text : {"分辨率", "宽度", "高度", "码率", "导出RGB轨道", media::kFfmpegMissingText}) {
    EXPECT_FALSE(harness.shows(text)) << text;
  }
  // 3 to 5 inclusive is three frames.
  harness.click(find(media::kVideoExportDialog, "导出范围"), draw);
  ASSERT_TRUE(exporter.exporting()) << status;
  EXPECT_EQ(exporter.framesTotal(), 3);
  // The cancelled export is stepped to its end before the still dialog opens.
  exporter.requestCancel();
  EXPECT_TRUE(stepToTheEnd());

  // Setting stillFormat before the dialog is drawn makes it open in PLY mode directly.
  requests.still = true;
  exporter.settings.stillFormat = media::kStillPly;
  harness.frames(3, draw);
  ASSERT_TRUE(dialogOpen(media::kStillExportDialog));
  EXPECT_TRUE(harness.shows(media::kPlyFormatText));
  EXPECT_FALSE(harness.shows("宽度"));
}

TEST_F(ExportDialogs, VideoExportComponentMissingWithoutFfmpeg) {
  // Before the dialog opens, so its first frames show the missing-component text.
  setFfmpegPath("");
  ASSERT_NO_FATAL_FAILURE(openVideoDialog(0, 0));
  EXPECT_TRUE(harness.shows(media::kFfmpegMissingText));
  // Changing the path with the dialog open removes the text on the next frame, so the check runs
  // on each frame, not just when the dialog opens.
  setFfmpegPath("/usr/bin/ffmpeg");
  harness.frame(draw);
  EXPECT_FALSE(harness.shows(media::kFfmpegMissingText));
}

TEST_F(ExportDialogs, ProgressShowsTheFramesDoneAndItsCancelStopsTheExport) {
  exporter.settings.format = 0;
  ASSERT_NO_FATAL_FAILURE(openVideoDialog(0, kFrames - 1));
  harness.click(find(media::kVideoExportDialog, "导出全部", "导出范围"), draw);
  ASSERT_TRUE(exporter.exporting()) << status;
  // Nothing has called step yet, since only stepToTheEnd does, so the progress stays at 0 of 12.
  harness.frames(3, draw);
  EXPECT_FALSE(dialogOpen(media::kVideoExportDialog));
  ASSERT_TRUE(dialogOpen(media::kExportProgressDialog));
  EXPECT_TRUE(harness.shows("导出中...0/12")) << harness.shownText();
  EXPECT_TRUE(harness.shows("0%"));

  // Cancel closes the progress dialog at once, but the export only ends when it is stepped; the
  // status then reads as cancelled.
  harness.click(find(media::kExportProgressDialog, "取消"), draw);
  harness.frame(draw);
  EXPECT_FALSE(dialogOpen(media::kExportProgressDialog));
  EXPECT_TRUE(stepToTheEnd());
  EXPECT_EQ(status, "导出已取消");

  // An export that ends otherwise closes the dialog by itself.
  ASSERT_TRUE(exporter.start(source, 0, 0, kNow, status)) << status;
  harness.frames(3, draw);
  ASSERT_TRUE(dialogOpen(media::kExportProgressDialog));
  // Cancelled through the exporter and not the dialog, so the dialog has to notice the end on its
  // own.
  exporter.requestCancel();
  EXPECT_TRUE(stepToTheEnd());
  harness.frames(2, draw);
  EXPECT_FALSE(dialogOpen(media::kExportProgressDialog));
}

}  // namespace
