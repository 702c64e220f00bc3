// "--repair-recording": what it prints and what it leaves, and that the repaired recording is
// accepted by the inspection.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "common_test_support.h"
#include "media_report.h"
#include "pcv_writer.h"
#include "repair_command.h"

namespace tessaline {
namespace {

using testsupport::TempFolder;

// Each frame is FRM2 with 4 x 2 depth, so 8 samples all equal to 1000 + i, and a timecode whose
// last digit is i; the digit is appended after a literal 0, so it is a two-digit field only while
// i stays below 10.
std::vector<pcvwrite::Frame> timedFrames(size_t count) {
  std::vector<pcvwrite::Frame> frames;
  for (size_t i = 0; i < count; ++i) {
    pcvwrite::Frame frame;
    frame.kind = pcvwrite::FrameKind::Frm2;
    frame.metaJson = R"({"depth_width":4,"depth_height":2,"timecode":"10:00:00:0)" + std::to_string(i) + R"("})";
    frame.depth.assign(8, static_cast<uint16_t>(1000 + i));
    frames.push_back(frame);
  }
  return frames;
}

TEST(RepairCommand, PrintsWhatWasKeptAndTheResultIsInspectable) {
  TempFolder folder;
  // Five frames go into a single cut.pcv; removing 3 bytes damages only the last one, which leaves
  // the 4 frames that the output below reports.
  ASSERT_TRUE(pcvwrite::writeRecording(folder.file("cut"), timedFrames(5), 0, pcvwrite::IndexStyle::None));
  const std::string cut = folder.file("cut.pcv");
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 3);
  // Stored so the test can confirm afterwards that the repair left the damaged input untouched.
  const uintmax_t cutSize = std::filesystem::file_size(cut);

  std::ostringstream out;
  std::ostringstream err;
  const std::string repaired = folder.file("repaired.pcv");
  ASSERT_EQ(repairRecordingCommand(cut, repaired, out, err), 0) << err.str();
  // rfind with position 0 matches only at the start, so this checks that the output begins with
  // that text.
  EXPECT_EQ(out.str().rfind("4 frames kept, ", 0), 0u) << out.str();
  EXPECT_NE(out.str().find(" bytes dropped\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("damage: " + cut + " at byte "), std::string::npos) << out.str();
  EXPECT_TRUE(err.str().empty());
  // The source keeps its truncated size; the repair writes only the new file.
  EXPECT_EQ(std::filesystem::file_size(cut), cutSize);

  std::ostringstream report;
  std::ostringstream reportErr;
  // The repaired file must pass the inspection, and its JSON report must count the 4 kept frames.
  ASSERT_EQ(inspectMedia(repaired, report, reportErr), 0) << reportErr.str();
  const nlohmann::json inspected = nlohmann::json::parse(report.str(), nullptr, false);
  ASSERT_TRUE(inspected.is_object()) << report.str();
  EXPECT_EQ(inspected.value("frames", -1), 4) << report.str();

  std::ostringstream again;
  std::ostringstream refused;
  // A second run onto the same output path returns 1, prints nothing to out, and names the
  // existing file in its error message.
  EXPECT_EQ(repairRecordingCommand(cut, repaired, again, refused), 1);
  EXPECT_EQ(refused.str(), "--repair-recording: 输出文件已存在：" + repaired + "\n");
  EXPECT_TRUE(again.str().empty());
}

// The two command-line modes of the real executable, one after the other, as a user would run them.
TEST(RepairCommand, TheExecutableRepairsAndThenInspectsTheResult) {
  TempFolder folder;
  // Six frames, two per segment, with an embedded index; cutting 5 bytes from cut_2.pcv damages
  // only the last frame, so 5 survive.
  ASSERT_TRUE(pcvwrite::writeRecording(folder.file("cut"), timedFrames(6), 2, pcvwrite::IndexStyle::Embedded));
  const std::string lastSegment = folder.file("cut_2.pcv");
  std::filesystem::resize_file(lastSegment, std::filesystem::file_size(lastSegment) - 5);
  const std::string repaired = folder.file("repaired.pcv");
  // Single quotes keep a path that contains spaces as one shell word; the file arguments below are
  // quoted the same way.
  const std::string program = std::string("'") + TESSALINE_EXECUTABLE + "'";

  int status = -1;
  const std::string printed = testsupport::commandOutput(
      program + " --repair-recording '" + folder.file("cut_1.pcv") + "' '" + repaired + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed.rfind("5 frames kept, ", 0), 0u) << printed;
  EXPECT_NE(printed.find("damage: " + lastSegment + " at byte "), std::string::npos) << printed;

  const std::string report =
      testsupport::commandOutput(program + " --inspect-media '" + repaired + "' 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << report;
  // With exceptions off, invalid JSON becomes a discarded value instead of throwing, and is_object
  // then fails with the report attached.
  const nlohmann::json inspected = nlohmann::json::parse(report, nullptr, false);
  ASSERT_TRUE(inspected.is_object()) << report;
  EXPECT_EQ(inspected.value("frames", -1), 5) << report;
}

}  // namespace
}  // namespace tessaline
