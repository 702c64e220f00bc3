// PLY output of export jobs through the real program (no display): a recording's frames as a PLY
// sequence after their keyframes, a photo as one PLY file, each read back by Open3D, and a sequence
// that cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "directory_listing.h"
#include "export_job_support.h"
#include "pcp_writer.h"
#include "pcv_reader.h"
#include "pcv_writer.h"
#include "photo_document.h"
#include "ply_reader.h"
#include "tracks.h"
#include "video_renderer.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using exportjobtest::fileNames;
using exportjobtest::JobOutcome;
using exportjobtest::readFile;
using exportjobtest::readJson;
using exportjobtest::runJob;
using exportjobtest::writeFile;
using exportjobtest::writeJob;

// Six frames of a 40 x 30 depth grid; with fx and fy 30 and the principal point at 20, 15, the
// grid's centre lies on the optical axis.
constexpr int kFrames = 6;
constexpr uint32_t kColumns = 40;
constexpr uint32_t kRows = 30;

// Depth 0.8 m at the top left growing by 20 mm a column and 5 mm a row, the same in every frame;
// timecodes from 02:00:00:00.
std::string writeRamp(const fs::path& folder) {
  std::vector<pcvwrite::Frame> frames;
  for (int i = 0; i < kFrames; ++i) {
    pcvwrite::Frame frame;
    frame.kind = pcvwrite::FrameKind::Frm1;
    // The timecode's last field is a single digit, which only holds while kFrames stays below 10.
    frame.metaJson = json{{"capture_index", i},    {"timecode", "02:00:00:0" + std::to_string(i)},
                          {"depth_width", kColumns}, {"depth_height", kRows},
                          {"fx", 30.0},             {"fy", 30.0},
                          {"cx", 20.0},             {"cy", 15.0}}
                         .dump();
    for (uint32_t row = 0; row < kRows; ++row) {
      for (uint32_t column = 0; column < kColumns; ++column) {
        // Depths are in millimetres: top left 800, bottom right 800 + 39 * 20 + 29 * 5 = 1725,
        // which is the 1.725 m the fixture's comment cites.
        frame.depth.push_back(static_cast<uint16_t>(800 + column * 20 + row * 5));
      }
    }
    frames.push_back(std::move(frame));
  }
  // The path is returned even when the write fails; the failure is recorded by EXPECT_TRUE, not
  // stopped by it.
  EXPECT_TRUE(pcvwrite::writeRecording((folder / "ramp").string(), frames, 0, pcvwrite::IndexStyle::None));
  return (folder / "ramp.pcv").string();
}

// Lists the source's own folder and returns the fingerprint the listing gives that file, or an
// empty string when it is not listed. The job carries it so that it matches the untouched source.
std::string fingerprintOf(const std::string& source) {
  for (const pcv0930::MediaItem& item : pcv0930::listDirectory(fs::path(source).parent_path().string(), {}).items) {
    if (item.path == source) return item.fingerprint;
  }
  return {};
}

// The default curve: black at the camera, white at half the maximum distance, black at it.
double defaultCurveGray(double depth, double maxDistance) {
  // For example, with a maximum of 1.6 m: 0.8 m gives 0.5 and so white (1.0), and 1.2 m gives 0.75
  // and so 0.5.
  const double normalized = depth / maxDistance;
  return normalized <= 0.5 ? 2.0 * normalized : 2.0 * (1.0 - normalized);
}

// Each test builds its own fixture, so every sequence job writes into a fresh temporary folder
// with a freshly written recording.
struct SequenceFixture {
  testsupport::TempFolder temp;
  fs::path out = temp / "out";
  std::string source;
  json job;

  SequenceFixture() {
    fs::create_directories(temp / "rec");
    fs::create_directories(out);
    source = writeRamp(temp / "rec");
    // The maximum distance falls from 1.6 m to 1 m over frames 0 to 4, cutting the ramp (up to
    // 1.725 m) ever nearer, then to 0.1 m: nothing is that near.
    const json maxDist = {{"0", {{"v", 1.6}, {"m", 0}}}, {"4", {{"v", 1.0}, {"m", 0}}}, {"5", {{"v", 0.1}, {"m", 0}}}};
    // Width 101 and height 33 are odd, and the test expects no encoder to run. The record written
    // later says "ply_sequence" and rgb false, even though rgb is requested here.
    job = {{"source", source},   {"photo", false}, {"width", 101},   {"height", 33},
           {"format", 3},        {"rgb", true},    {"bitrate", 0},   {"directory", out.string()},
           {"fingerprint", fingerprintOf(source)}, {"note", "点云"}, {"parameters", {{"tracks", {{"max_dist", maxDist}}}}}};
  }
};

TEST(PlyExportJob, SequenceHoldsEachFramesPointsAfterItsKeyframes) {
  SequenceFixture fixture;
  const JobOutcome outcome = runJob(writeJob(fixture.temp.path(), fixture.job));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.state.dump() << outcome.log;
  // The sequence is written into a new folder inside the job's directory, whose path the state
  // reports.
  const fs::path folder = outcome.state.value("output", "");
  EXPECT_EQ(folder.parent_path(), fixture.out);
  std::vector<std::string> names;
  std::vector<std::string> paths;
  // The names carry the source index padded to eight digits; "frame_0000000" plus one digit only
  // holds for indices below 10.
  for (int i = 0; i < kFrames; ++i) {
    names.push_back("frame_0000000" + std::to_string(i) + ".ply");
    paths.push_back((folder / names.back()).string());
  }
  // The folder must hold exactly the six PLY files, with nothing an encoder or a renderer would
  // add.
  ASSERT_EQ(fileNames(folder), names) << "no encoder, no log, no picture";

  const std::map<std::string, plytest::Cloud> clouds = plytest::readWithOpen3d(paths);
  PcvReader reader;
  ASSERT_TRUE(reader.open(fixture.source));
  ProjectTracks tracks;
  jsonToTracks(fixture.job["parameters"]["tracks"], tracks);
  // Starts at the full grid of 1200 points. Frame 0 must already keep fewer, because at 1.6 m the
  // far corner (1.725 m) is cut.
  size_t previous = kColumns * kRows;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    FrameData frame;
    ASSERT_TRUE(reader.readFrame(static_cast<size_t>(i), frame, false));
    // Resolves the keyframed tracks for frame i, so max_dist here is the value the job used for
    // that frame, falling from keyframe 0 to keyframe 4.
    const RenderParams params = paramsForFrameIndex(i, frame, reader.baseMetaJson(), tracks);
    const plytest::Cloud& cloud = clouds.at(paths[static_cast<size_t>(i)]);
    // The export must keep exactly the points that buildGpuPoints keeps for the same maximum
    // distance and sampling ratio.
    ASSERT_EQ(cloud.points.size(), buildGpuPoints(frame, params.max_dist, params.sampling_ratio).size());
    EXPECT_LT(cloud.points.size(), previous) << "a nearer maximum distance keeps fewer points";
    previous = cloud.points.size();
    EXPECT_EQ(cloud.comments.at(0), "source ramp.pcv");
    EXPECT_EQ(cloud.comments.at(1), "frame " + std::to_string(i));
    EXPECT_EQ(cloud.comments.at(2), "timecode 02:00:00:0" + std::to_string(i));
    double nearest = 1e9;
    double farthest = 0.0;
    for (size_t k = 0; k < cloud.points.size(); ++k) {
      // Points lie along negative z, so depth is the negated z coordinate.
      const double depth = -cloud.points[k][2];
      nearest = std::min(nearest, depth);
      farthest = std::max(farthest, depth);
      // Only the red channel is checked against the default curve, within one step of the 0 to 255
      // scale.
      EXPECT_NEAR(cloud.colors[k][0], 255.0 * defaultCurveGray(depth, params.max_dist), 1.0) << k;
    }
    // Frame 5, at 0.1 m, keeps no point, so there is no nearest or farthest depth to check.
    if (cloud.points.empty()) continue;
    // 0.8 m is the ramp's top-left depth, which every frame's maximum keeps.
    EXPECT_FLOAT_EQ(static_cast<float>(nearest), 0.8f);
    EXPECT_LE(farthest, params.max_dist);
    EXPECT_GT(farthest, params.max_dist - 0.006) << "the ramp's depths lie 5 mm apart";
  }
  // After the loop, previous holds the last frame's count.
  EXPECT_EQ(previous, 0u) << "the last frame keeps no point and is still written";

  // The recording's project file lies beside the source, named after it, and is keyed by the
  // version the state reports.
  const json project = json::parse(readFile(fixture.temp / "rec" / "ramp_projects.json"));
  const json& record = project[outcome.state.value("version", "")]["editor_0930"]["last_successful_export"];
  EXPECT_EQ(record["format"], "ply_sequence");
  EXPECT_EQ(record["start_frame"], 0);
  EXPECT_EQ(record["end_frame"], kFrames - 1);
  EXPECT_EQ(record["rgb"], false);
  EXPECT_EQ(record["output"], folder.string());
}

// The test needs an unprivileged user and mount namespace; where unshare cannot make one, it is
// skipped.
TEST(PlyExportJob, ASequenceThatDoesNotFitFailsAndLeavesNothing) {
  std::string ignored;
  if (!platform::runForOutput({platform::findOnPath("unshare"), "-rm", "true"}, ignored)) {
    GTEST_SKIP() << "no user namespaces here";
  }
  SequenceFixture fixture;
  const fs::path jobPath = writeJob(fixture.temp.path(), fixture.job);
  // The output folder is a 32 KiB file system of its own: the first frame fits, the second does
  // not. What is left in it is listed before the namespace goes.
  const std::string left = (fixture.temp / "left.txt").string();
  // env drops the display variables. unshare -r maps the user to root and -m gives a private mount
  // namespace, so the tmpfs mounted over the output folder is seen only by this shell and its job.
  // In sh -c, $0 is the program, $1 the job, $2 the output folder and $3 the listing file. The ";"
  // runs ls even when the job fails.
  const std::vector<std::string> command = {
      "/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", platform::findOnPath("unshare"), "-rm", "sh", "-c",
      "mount -t tmpfs -o size=32k tmpfs \"$2\" && \"$0\" --media-export-job \"$1\" >\"$1.log\" 2>&1; "
      "ls -A \"$2\" >\"$3\"",
      TESSALINE_EXECUTABLE, jobPath.string(), fixture.out.string(), left};
  // The exit status is ignored; the outcome is judged from the job's state file.
  platform::runForOutput(command, ignored);
  const json state = readJson(jobPath.string() + ".state");
  EXPECT_EQ(state.value("success", true), false) << state.dump();
  const std::string stage = state.value("stage", "");
  // The stage must start with the PLY write-failure prefix and name frame_00000001.ply, the second
  // frame, the first that no longer fits.
  EXPECT_EQ(stage.rfind("PLY 写入失败：", 0), 0u) << stage;
  EXPECT_NE(stage.find("frame_00000001.ply"), std::string::npos) << stage;
  // A failed job reports an empty output, and writes no project record.
  EXPECT_EQ(state.value("output", "?"), "");
  EXPECT_EQ(readFile(left), "") << "the staging folder was removed";
  EXPECT_FALSE(fs::exists(fixture.temp / "rec" / "ramp_projects.json"));
}

// A 6 x 4 photo at 1.5 m with a picture of its own: each point keeps its pixel's colour.
TEST(PlyExportJob, PhotoInItsOwnColoursPlacedBesideEarlierExports) {
  testsupport::TempFolder temp;
  fs::create_directories(temp / "photos");
  fs::create_directories(temp / "out");
  const fs::path source = temp / "photos" / "take.pcp";
  std::vector<uint8_t> picture;
  // 24 RGB pixels, with red 10 * k (at most 230 for k = 23), green 200 and blue 7, so each point's
  // colour identifies its pixel.
  for (int k = 0; k < 24; ++k) picture.insert(picture.end(), {static_cast<uint8_t>(10 * k), 200, 7});
  const std::string metadata = json{{"depth_width", 6}, {"depth_height", 4}, {"fov_half_deg", 20.0}}.dump();
  // Every depth is 1500 mm, so every point lies 1.5 m away.
  ASSERT_TRUE(pcpwrite::writePcp(source.string(), {metadata, std::vector<uint16_t>(24, 1500),
                                                   pcpwrite::encodePng(picture, 6, 4)}));
  media::PhotoDocument document;
  // The document is loaded only to compute the fingerprint the job must carry.
  ASSERT_TRUE(document.load(source)) << document.error;
  const json job = {{"source", source.string()},
                    {"photo", true},
                    {"width", 64},
                    {"height", 48},
                    {"format", 2},
                    {"directory", (temp / "out").string()},
                    {"fingerprint", media::photoFingerprint(document)},
                    {"version", ""},
                    {"parameters",
                     {{"max_display_distance", 3.0},
                      {"grayscale_sliders",
                       {{{"position", 0.0}, {"grayscale", 0.0}}, {{"position", 1.0}, {"grayscale", 1.0}}}}}}};
  // A file already named take_1.ply makes the export pick the next free name, take_1_export_2.ply,
  // and leaves the old file untouched.
  writeFile(temp / "out" / "take_1.ply", "earlier");
  const JobOutcome outcome = runJob(writeJob(temp.path(), job));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.state.dump() << outcome.log;
  const fs::path placed = temp / "out" / "take_1_export_2.ply";
  EXPECT_EQ(outcome.state.value("output", ""), placed.string());
  EXPECT_EQ(readFile(temp / "out" / "take_1.ply"), "earlier");
  // The photo's own take.json records where the export was placed, under version "1".
  EXPECT_EQ(readJson(temp / "photos" / "take.json")["versions"]["1"]["editor_media"]["export_file"], placed.string());

  const plytest::Cloud cloud = plytest::readWithOpen3d(placed.string());
  ASSERT_EQ(cloud.points.size(), 24u);
  ASSERT_EQ(cloud.comments.size(), 2u) << "a photo has no frame or timecode";
  EXPECT_EQ(cloud.comments[0], "source take.pcp");
  for (size_t k = 0; k < 24; ++k) {
    EXPECT_FLOAT_EQ(static_cast<float>(-cloud.points[k][2]), 1.5f);
    // Point k keeps pixel k's colour, so the points follow the picture's row order.
    EXPECT_EQ(cloud.colors[k], (std::array<int, 3>{static_cast<int>(10 * k), 200, 7})) << k;
  }
}

}  // namespace
