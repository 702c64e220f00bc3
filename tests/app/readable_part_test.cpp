// A listed recording refused for its cut-short tail: the offer to open the frames before the damage,
// and the editor on that readable part.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "opening_fixture.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// path, samples, state, settle and finishLoading are not defined here; they come from
// apptest::OpeningFixture.
class ReadablePart : public ::testing::Test, public apptest::OpeningFixture {
 protected:
  // cut.pcv, cut_1.pcv, cut_2.pcv with two frames each, the last one cut 3 bytes short: 5 frames
  // stay readable.
  void writeCutRecording() {
    // With two frames per segment, the six captured frames end up in three files, and the last
    // file holds frames 4 and 5 (counting from 0).
    ASSERT_TRUE(pcvwrite::writeRecording(path("cut"), apptest::captureFrames(6), 2, pcvwrite::IndexStyle::None));
    lastSegment = path("cut_2.pcv");
    // Cutting 3 bytes off the end damages only the sixth frame, so 5 of the 6 frames stay
    // readable.
    fs::resize_file(lastSegment, fs::file_size(lastSegment) - 3);
  }
  // Sorting makes two snapshots comparable whatever order the directory iterator returns; the test
  // uses this to show that opening the readable part creates no file.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(samples)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string lastSegment;
};

TEST_F(ReadablePart, RefusedRecordingOffersItsReadableFramesWhichThenEditWithoutWritingAnything) {
  writeCutRecording();
  settle();
  const std::vector<std::string> before = folderEntries();
  openListedPath(*state, path("cut.pcv"));
  finishLoading();
  // The refused load goes back to the browser and keeps a pending offer that holds the number of
  // readable frames.
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_EQ(state->status, "加载失败：帧数据损坏或录制尾部不完整：" + lastSegment);
  EXPECT_EQ(state->readablePartOffer, 5u);
  EXPECT_EQ(readablePartQuestion(5), "录像尾部不完整，可读取前 5 帧");

  // Accepting clears the offer and starts a new load, so the screen passes through Loading before
  // it reaches the editor.
  openReadablePart(*state);
  EXPECT_EQ(state->readablePartOffer, 0u);
  EXPECT_EQ(state->screen, Screen::Loading);
  finishLoading();
  ASSERT_EQ(state->screen, Screen::VideoEditor) << state->status;
  VideoEditorState& editor = state->videoEditor;
  ASSERT_TRUE(editor.reader);
  EXPECT_EQ(editor.reader->frameCount(), 5u);
  // Index 4, the fifth frame, is the last frame on the timeline; the damaged sixth frame is
  // absent.
  EXPECT_EQ(editor.clock.text(4), "01:00:00:04");
  PcvDamage damage;
  damage.segmentPath = lastSegment;
  damage.readableFrames = 5;
  // The damage starts where the sixth frame would begin: after the 16 leading bytes of cut_2.pcv
  // and the encoded fifth frame (index 4), the first of the two frames stored there.
  damage.offset = 16 + pcvwrite::encodeFrame(apptest::captureFrame(4)).size();
  // Everything from that offset to the cut-short end of the file counts as lost.
  damage.bytesLost = fs::file_size(lastSegment) - damage.offset;
  EXPECT_EQ(state->status, readablePartStatus(damage));
  EXPECT_EQ(state->status, "录像尾部不完整：已打开前 5 帧；" + lastSegment + " 自第 " + std::to_string(damage.offset) +
                               " 字节起损坏，" + std::to_string(damage.bytesLost) + " 字节未读取");
  EXPECT_TRUE(editControlsShowStatus(state->status));
  // The folder is byte-for-byte the same listing, so opening the readable part wrote nothing.
  EXPECT_EQ(folderEntries(), before);

  // Saving works like on any recording and is the first write beside it.
  ASSERT_TRUE(clickKeyDiamond(editor, "point_size"));
  EXPECT_EQ(saveVideoVersion(*state, 0.0), kSaveWritten) << state->status;
  const nlohmann::json project = nlohmann::json::parse(apptest::readText(path("cut_projects.json")));
  // The saved version under key "cut_1" records only the 5 readable frames, not the 6 that were
  // written.
  EXPECT_EQ(project.at("cut_1").at("total_frames"), 5);
}

TEST_F(ReadablePart, CancelDropsTheOfferAndOtherFailuresMakeNone) {
  writeCutRecording();
  apptest::writeText(path("garbage.pcv"), "not a recording at all");
  settle();
  openListedPath(*state, path("cut.pcv"));
  finishLoading();
  ASSERT_EQ(state->readablePartOffer, 5u);
  // Declining clears the offer, so a later openReadablePart finds nothing to open and the screen
  // stays on the browser.
  declineReadablePart(*state);
  EXPECT_EQ(state->readablePartOffer, 0u);
  openReadablePart(*state);
  EXPECT_EQ(state->screen, Screen::Browser);

  // A file that is not a recording at all fails with its own message and makes no offer.
  openListedPath(*state, path("garbage.pcv"));
  finishLoading();
  EXPECT_EQ(state->status, "加载失败：无法打开录像或分卷");
  EXPECT_EQ(state->readablePartOffer, 0u);
}

}  // namespace
}  // namespace tessaline
