// Exports split into pieces and joined, run on this machine through the real program, against a
// single job of the same document: the same files under the same kind of name, frames identical
// where the encoder allows it, the version recorded once for the whole range.
#include "farm_export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "export_job_support.h"
#include "video_job_fixture.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using exportjobtest::fileNames;
using exportjobtest::readFile;
using exportjobtest::runJob;
using exportjobtest::shellOutput;
using exportjobtest::VideoJobFixture;

// Runs the export to its end, as a frame loop would poll it.
json runFarm(const json& job, media::FarmSettings settings, const fs::path& jobFile,
             const std::string& program = TESSALINE_EXECUTABLE, const std::function<void(media::FarmExport&)>& during = {}) {
  media::FarmExport farm(job, settings, program, jobFile.string());
  std::string error;
  if (!farm.start(error)) return {{"stage", error}};
  const bool ended = testsupport::within(std::chrono::seconds(180), [&] {
    farm.poll();
    if (during) during(farm);
    return farm.ended();
  });
  EXPECT_TRUE(ended) << farm.state().dump();
  return farm.state();
}

media::FarmSettings onThisMachine(int pieces) {
  media::FarmSettings settings;
  settings.pieces = pieces;
  settings.parallel = pieces;
  return settings;
}

// One line per decoded frame of the file's first video stream: "pts_time checksum".
std::vector<std::string> frameLines(const fs::path& file) {
  std::istringstream lines(shellOutput("ffmpeg -v error -i '" + file.string() + "' -map 0:v:0 -f framemd5 - 2>&1"));
  std::vector<std::string> frames;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') frames.push_back(line.substr(line.rfind(',') + 1));
  }
  return frames;
}

std::vector<double> presentationTimes(const fs::path& file) {
  std::istringstream lines(shellOutput("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                                       file.string() + "'"));
  std::vector<double> times;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line != ",") times.push_back(std::stod(line));
  }
  return times;
}

// The mean gray of every decoded frame, in order.
std::vector<int> frameGrays(const fs::path& file) {
  const std::string raw = shellOutput("ffmpeg -v error -i '" + file.string() + "' -vf scale=1:1 -pix_fmt gray -f rawvideo -");
  return std::vector<int>(raw.begin(), raw.end());
}

json lastExport(const VideoJobFixture& fixture, const std::string& version) {
  return fixture.project()[version]["editor_0930"]["last_successful_export"];
}

TEST(FarmExport, PiecesJoinIntoWhatASingleJobWrites) {
  struct Format {
    int format;
    const char* video;
  };
  for (const Format format : {Format{0, ""}, Format{2, "take.mov"}, Format{1, "take.mp4"}}) {
    SCOPED_TRACE(format.format);
    VideoJobFixture fixture(12, [](int i) { return i != 4; }, true);
    fixture.job["format"] = format.format;
    fixture.job["rgb"] = true;
    fixture.job["start"] = 1;
    fixture.job["end"] = 10;
    const exportjobtest::JobOutcome single = runJob(fixture.write("single.json"));
    ASSERT_EQ(single.exitCode, 0) << single.log;
    const fs::path whole = single.state.value("output", "");
    const std::string version = single.state.value("version", "");
    const json singleRecord = lastExport(fixture, version);

    const json split = runFarm(fixture.job, onThisMachine(3), fixture.folder / "farm.json");
    ASSERT_TRUE(split.value("success", false)) << split.dump();
    const fs::path joined = split.value("output", "");
    // A job that names no version records a new one each time, split or not.
    const std::string splitVersion = split.value("version", "");
    EXPECT_NE(splitVersion, version);
    EXPECT_EQ(fixture.project().size(), 2u);
    EXPECT_TRUE(exportjobtest::jobOutputName(joined.filename().string())) << joined;
    EXPECT_EQ(joined.parent_path(), fixture.output);
    EXPECT_EQ(fileNames(joined), fileNames(whole));
    // Nothing of the pieces is left: only the two exports.
    EXPECT_EQ(fixture.outputEntries().size(), 2u);

    if (format.format == 0) {
      ASSERT_EQ(fileNames(joined).size(), 10u);
      for (const std::string& name : fileNames(whole)) EXPECT_EQ(readFile(joined / name), readFile(whole / name)) << name;
    } else if (format.format == 2) {
      EXPECT_EQ(frameLines(joined / format.video), frameLines(whole / format.video));
      EXPECT_EQ(frameLines(joined / format.video).size(), 10u);
    } else {
      const std::vector<double> times = presentationTimes(joined / format.video);
      ASSERT_EQ(times.size(), 10u);
      for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], static_cast<double>(i) / 24.0, 1e-3) << i;
      EXPECT_EQ(shellOutput("ffmpeg -v error -i '" + (joined / format.video).string() + "' -f null - 2>&1"), "");
      EXPECT_EQ(presentationTimes(whole / format.video).size(), 10u);
    }
    if (format.format != 0) {
      // Nine of the ten frames carry a picture; the join keeps them all, in order.
      const std::vector<int> grays = frameGrays(joined / "take_rgb.mp4");
      const std::vector<int> expected = frameGrays(whole / "take_rgb.mp4");
      ASSERT_EQ(grays.size(), 9u);
      ASSERT_EQ(expected.size(), 9u);
      for (size_t i = 0; i < grays.size(); ++i) EXPECT_NEAR(grays[i], expected[i], 3) << i;
    }

    json record = lastExport(fixture, splitVersion);
    EXPECT_EQ(record.size(), 19u);
    EXPECT_EQ(record["output"], joined.string());
    record["output"] = singleRecord["output"];
    record["completed_at"] = singleRecord["completed_at"];
    EXPECT_EQ(record, singleRecord);
  }
}

// A piece that fails stops the export with its reason; a cancel stops every piece. Either way no
// file is left under a final name nor beside it, and no version is recorded.
TEST(FarmExport, AFailedPieceOrACancelLeavesNothing) {
  VideoJobFixture fixture(90);
  fixture.job["width"] = 640;
  fixture.job["height"] = 480;
  // The program beside an "ffmpeg" that refuses to encode the second piece.
  const fs::path bin = fixture.folder / "bin";
  fs::create_directories(bin);
  fs::copy_file(TESSALINE_EXECUTABLE, bin / "tessaline");
  exportjobtest::writeStandInFfmpeg(bin / "ffmpeg", "case \"$*\" in *piece-001*) exit 3;; esac\nexec " +
                                                        std::string(exportjobtest::kSystemFfmpeg) + " \"$@\"");
  const json failed = runFarm(fixture.job, onThisMachine(3), fixture.folder / "failing.json", (bin / "tessaline").string());
  EXPECT_FALSE(failed.value("success", true));
  EXPECT_FALSE(failed.value("canceled", true));
  EXPECT_EQ(failed.value("stage", ""), "视频编码失败");

  fixture.job["format"] = 0;
  bool cancelled = false;
  const json stopped = runFarm(fixture.job, onThisMachine(3), fixture.folder / "cancelled.json", TESSALINE_EXECUTABLE,
                               [&cancelled](media::FarmExport& farm) {
                                 if (!cancelled && farm.state().value("stage", "").rfind("导出 ", 0) == 0) {
                                   farm.cancel();
                                   cancelled = true;
                                 }
                               });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(stopped.value("canceled", false)) << stopped.dump();
  EXPECT_EQ(stopped.value("stage", ""), "已取消");

  EXPECT_TRUE(fixture.outputEntries().empty());
  EXPECT_FALSE(fs::exists(fixture.folder / "source" / "take_projects.json"));
}

TEST(FarmExport, OptionsSplitAsAShellWouldWithoutOne) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  --time=01:00:00   --mem=8G ", {"--time=01:00:00", "--mem=8G"}},
      {"--comment='two words' --job-name=\"a \\\"b\\\"\"", {"--comment=two words", "--job-name=a \"b\""}},
      {"--x=a\\ b $HOME `id`", {"--x=a b", "$HOME", "`id`"}},
      {"''", {""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    EXPECT_TRUE(media::splitArguments(c.text, words)) << c.text;
    EXPECT_EQ(words, c.words) << c.text;
  }
  std::vector<std::string> words;
  EXPECT_FALSE(media::splitArguments("--comment='open", words));
}

}  // namespace
