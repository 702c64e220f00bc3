// Video export jobs through the real program (no display), real ffmpeg checked with ffprobe, and
// the project file the jobs record their versions in.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "directory_listing.h"
#include "export_job_support.h"
#include "gl_test_support.h"
#include "pcv_reader.h"
#include "pcv_writer.h"
#include "png_files.h"
#include "sample_scene.h"
#include "tracks.h"
#include "video_export_pipeline.h"
#include "video_job_fixture.h"
#include "video_renderer.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using exportjobtest::fileNames;
using exportjobtest::JobOutcome;
using exportjobtest::JobProcess;
using exportjobtest::readFile;
using exportjobtest::readJson;
using exportjobtest::runJob;
using exportjobtest::TempFolder;
using exportjobtest::writeFile;

using exportjobtest::kFrameCount;
using exportjobtest::listedFingerprint;
using exportjobtest::VideoJobFixture;
using exportjobtest::writeRecording;

// The part every finished failure shares: exit code 1, finished but not successful, progress 0,
// canceled and output present, and no version recorded.
void expectFinishedFailure(const JobOutcome& outcome) {
  EXPECT_EQ(outcome.exitCode, 1) << outcome.log;
  EXPECT_EQ(outcome.state.value("finished", false), true);
  EXPECT_EQ(outcome.state.value("success", true), false);
  EXPECT_EQ(outcome.state.value("progress", 1.0), 0.0);
  EXPECT_TRUE(outcome.state.contains("canceled"));
  EXPECT_TRUE(outcome.state.contains("output"));
  EXPECT_FALSE(outcome.state.contains("version"));
}

// Also requires the exact stage message.
void expectFailure(const JobOutcome& outcome, const std::string& stage) {
  expectFinishedFailure(outcome);
  EXPECT_EQ(outcome.state.value("stage", ""), stage) << outcome.state.dump();
}

void expectSuccess(const JobOutcome& outcome) {
  ASSERT_EQ(outcome.exitCode, 0) << outcome.state.dump() << outcome.log;
  EXPECT_EQ(outcome.state.value("stage", ""), "完成");
  EXPECT_EQ(outcome.state.value("finished", false), true);
  EXPECT_EQ(outcome.state.value("success", false), true);
  EXPECT_EQ(outcome.state.value("progress", 0.0), 1.0);
  // A successful output is always a folder, even for single-file formats, which the tests list
  // with fileNames.
  EXPECT_TRUE(fs::is_directory(outcome.state.value("output", "")));
}

// Runs ffprobe with only its errors shown. Trailing newlines and commas are dropped, so results
// compare as plain strings; the command's last argument names the file in a failure.
std::string ffprobe(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {platform::findOnPath("ffprobe"), "-v", "error"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output;
  EXPECT_TRUE(platform::runForOutput(command, output)) << arguments.back();
  while (!output.empty() && (output.back() == '\n' || output.back() == ',')) output.pop_back();
  return output;
}

// codec_name, profile, width, height and the decoded frame count of the first video stream.
std::string describeVideo(const fs::path& file) {
  // -count_frames makes ffprobe decode the whole stream to fill nb_read_frames, and csv=p=0 leaves
  // out the section name, giving e.g. "hevc,Main,64,48,5".
  return ffprobe({"-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,profile,width,height,nb_read_frames", "-of", "csv=p=0", file.string()});
}

// Format 0 produces a PNG sequence.
TEST(VideoExportJob, PngSequenceNamesFramesBySourceIndexAndRecordsTheExport) {
  VideoJobFixture fixture;
  fixture.job["format"] = 0;
  fixture.job["width"] = 65;  // odd sizes are fine without an encoder
  fixture.job["start"] = 2;
  fixture.job["end"] = 4;
  fixture.job["rgb"] = true;  // no RGB track for a PNG sequence
  const JobOutcome outcome = runJob(fixture.write());
  expectSuccess(outcome);

  const fs::path folder = outcome.state["output"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), fixture.output);
  EXPECT_EQ(folder.filename().string().rfind("take_", 0), 0u);
  // Frames are named by their index in the source (2 to 4), not by their place in the export.
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"frame_00000002.png", "frame_00000003.png", "frame_00000004.png"}));
  int width = 0, height = 0, channels = 0;
  ASSERT_TRUE(stbi_info((folder / "frame_00000003.png").c_str(), &width, &height, &channels));
  EXPECT_EQ(width, 65);
  // 48 is the fixture's default height; only the width was changed.
  EXPECT_EQ(height, 48);

  const json project = fixture.project();
  const std::string version = outcome.state.value("version", "");
  // The first version recorded for the recording "take" is named take_1.
  EXPECT_EQ(version, "take_1");
  ASSERT_TRUE(project.contains(version)) << project.dump();
  const json& entry = project[version];
  EXPECT_EQ(entry["tracks"], fixture.job["parameters"]["tracks"]);
  EXPECT_EQ(entry["fps"], 24);
  EXPECT_EQ(entry["total_frames"], kFrameCount);
  EXPECT_TRUE(entry["timestamp"].is_number_integer());
  const json& editor = entry["editor_0930"];
  EXPECT_EQ(editor["schema_version"], 1);
  EXPECT_EQ(editor["note"], "第一版");
  EXPECT_TRUE(editor["note_updated_at"].is_number_integer());
  // The cover is the export's first frame, 2.
  EXPECT_EQ(editor["cover"], (json{{"frame_index", 2}, {"source", "export"}, {"renderer_version", 2}}));
  json record = editor["last_successful_export"];
  // completed_at varies, so it is checked by type and removed; the other 18 fields are compared
  // exactly.
  ASSERT_EQ(record.size(), 19u) << record.dump();
  EXPECT_TRUE(record["completed_at"].is_number_integer());
  record.erase("completed_at");
  // rgb is false because a PNG sequence has no RGB track. The times are the source timecodes of
  // frames 2 and 4.
  const json expected = {{"start_frame", 2},          {"end_frame", 4},
                         {"frame_index_base", 0},     {"range_inclusive", true},
                         {"start_time", "01:00:00:02"}, {"end_time", "01:00:00:04"},
                         {"start_is_timecode", true}, {"end_is_timecode", true},
                         {"format", "png_sequence"},  {"source_fingerprint", fixture.job["fingerprint"]},
                         {"width", 65},               {"height", 48},
                         {"flip_x", false},           {"flip_y", false},
                         {"rgb", false},              {"rgb_flip_x", false},
                         {"rgb_flip_y", false},       {"output", folder.string()}};
  EXPECT_EQ(record, expected);

  // The same parameters and note from that version again: it gets the new record.
  fixture.job["version"] = "take_1";
  // end -1 asks for the range up to the last frame, so the second export holds kFrameCount frames
  // and records end_frame kFrameCount - 1.
  fixture.job["start"] = 0;
  fixture.job["end"] = -1;
  const JobOutcome again = runJob(fixture.write("again.json"));
  expectSuccess(again);
  // Exporting from take_1 updates take_1 itself rather than adding a version.
  EXPECT_EQ(again.state.value("version", ""), "take_1");
  EXPECT_EQ(fileNames(again.state["output"].get<std::string>()).size(), static_cast<size_t>(kFrameCount));
  EXPECT_EQ(fixture.project()["take_1"]["editor_0930"]["last_successful_export"]["end_frame"], kFrameCount - 1);
}

TEST(VideoExportJob, Mp4WithFlippedRgbTrack) {
  VideoJobFixture fixture;
  fixture.job["start"] = 1;
  fixture.job["end"] = 5;  // pictures on frames 2 and 4
  fixture.job["rgb"] = true;
  fixture.job["rgb_flip_y"] = true;
  fixture.job["bitrate"] = 0;
  const JobOutcome outcome = runJob(fixture.write());
  expectSuccess(outcome);
  const fs::path folder = outcome.state["output"].get<std::string>();
  // Besides the depth video, the folder holds the encoder's log and a separate RGB track.
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"ffmpeg.log", "take.mp4", "take_rgb.mp4"}));
  // Frames 1 to 5 inclusive make 5 frames. The RGB track has half the size (32 x 24) and only the
  // 2 frames that have pictures.
  EXPECT_EQ(describeVideo(folder / "take.mp4"), "hevc,Main,64,48,5");
  EXPECT_EQ(describeVideo(folder / "take_rgb.mp4"), "h264,High,32,24,2");
  EXPECT_EQ(fixture.project()[outcome.state.value("version", "")]["editor_0930"]["last_successful_export"]["rgb"], true);

  // The flipped track has its lit half at the bottom.
  const fs::path still = fixture.folder / "rgb.png";
  std::string ignored;
  // The first frame of the RGB track is decoded to a PNG so that its pixels can be read.
  ASSERT_TRUE(platform::runForOutput({platform::findOnPath("ffmpeg"), "-v", "error", "-i", (folder / "take_rgb.mp4").string(),
                                      "-frames:v", "1", still.string()},
                                     ignored));
  int width = 0, height = 0, channels = 0;
  // Loaded as one grey channel, so pixel (x, y) sits at y * width + x.
  unsigned char* pixels = stbi_load(still.c_str(), &width, &height, &channels, 1);
  ASSERT_NE(pixels, nullptr);
  // Row 2 is near the top and row height - 3 near the bottom, both in the middle column; after the
  // vertical flip the top is dark and the bottom bright.
  EXPECT_LT(pixels[2 * width + width / 2], 60);
  EXPECT_GT(pixels[(height - 3) * width + width / 2], 200);
  stbi_image_free(pixels);
}

TEST(VideoExportJob, MovProResHqAndARangeWithoutPicturesMakesNoRgbTrack) {
  VideoJobFixture fixture;
  // Format 2 produces a MOV file, checked below as ProRes HQ.
  fixture.job["format"] = 2;
  fixture.job["start"] = 3;
  fixture.job["end"] = 3;  // a frame without a picture
  fixture.job["rgb"] = true;
  const JobOutcome outcome = runJob(fixture.write());
  expectSuccess(outcome);
  const fs::path folder = outcome.state["output"].get<std::string>();
  // Frame 3 has no picture, so with rgb asked for, no RGB file is written, and the record says rgb
  // false.
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"ffmpeg.log", "take.mov"}));
  EXPECT_EQ(describeVideo(folder / "take.mov"), "prores,HQ,64,48,1");
  const json record = fixture.project()[outcome.state.value("version", "")]["editor_0930"]["last_successful_export"];
  EXPECT_EQ(record["format"], "mov");
  EXPECT_EQ(record["rgb"], false);
}

TEST(VideoExportJob, RefusedJobsNameTheReasonAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(VideoJobFixture&)> change;
    const char* stage;
  };
  // Each case edits a fresh fixture, so one change never carries into the next case.
  const std::vector<Case> cases = {
      {"odd width", [](VideoJobFixture& f) { f.job["width"] = 63; }, "视频编码的宽度和高度必须为偶数"},
      {"odd height", [](VideoJobFixture& f) { f.job["format"] = 2; f.job["height"] = 47; }, "视频编码的宽度和高度必须为偶数"},
      {"end at the frame count", [](VideoJobFixture& f) { f.job["end"] = kFrameCount; }, "导出区间超出素材范围"},
      {"start after end", [](VideoJobFixture& f) { f.job["start"] = 3; f.job["end"] = 2; }, "导出区间超出素材范围"},
      {"negative start", [](VideoJobFixture& f) { f.job["start"] = -1; }, "导出区间超出素材范围"},
      {"end beyond every integer", [](VideoJobFixture& f) { f.job["end"] = 18446744073709551615ULL; },
       "导出区间超出素材范围"},
      {"unknown format", [](VideoJobFixture& f) { f.job["format"] = 4; }, "导出格式无效"},
      {"format that wraps to MP4", [](VideoJobFixture& f) { f.job["format"] = 4294967297LL; }, "导出格式无效"},
      {"bad parameters", [](VideoJobFixture& f) { f.job["parameters"] = {{"tracks", {{"fov", {{"x", 1}}}}}}; },
       "视频版本参数无效"},
      {"source touched after the job was made",
       [](VideoJobFixture& f) {
         // Moving the modification time 10 s on makes the source differ from the fingerprint
         // written into the job.
         fs::last_write_time(f.source, fs::last_write_time(f.source) + std::chrono::seconds(10));
       },
       "视频源文件已改变，请重新加入任务"},
  };
  // Every refusal happens before any output: the output is empty, the job is not canceled, the
  // output folder stays empty and no project file appears.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoJobFixture fixture;
    c.change(fixture);
    const JobOutcome outcome = runJob(fixture.write());
    expectFailure(outcome, c.stage);
    EXPECT_EQ(outcome.state.value("output", "?"), "");
    EXPECT_EQ(outcome.state.value("canceled", true), false);
    EXPECT_TRUE(fixture.outputEntries().empty());
    EXPECT_FALSE(fs::exists(fixture.folder / "source" / "take_projects.json"));
  }
}

// Probes once whether unshare can make a user and mount namespace here.
bool privateMountsAvailable() {
  std::string ignored;
  return platform::runForOutput({platform::findOnPath("unshare"), "-rm", "true"}, ignored);
}

// The job in a private mount namespace (as root there, which changes nothing outside it) after
// `mounts`, a shell command that may use "$2".
JobOutcome runJobAfterMounts(const fs::path& jobPath, const std::string& mounts, const std::string& argument = "") {
  // exec replaces the shell with the program, so the exit status is the job's own. A failing mount
  // stops the chain before the job runs. $2 is the optional argument for the mount commands.
  const std::vector<std::string> command = {
      "/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", platform::findOnPath("unshare"), "-rm", "sh", "-c",
      mounts + " && exec \"$0\" --media-export-job \"$1\" >\"$1.log\" 2>&1", TESSALINE_EXECUTABLE,
      jobPath.string(), argument};
  JobOutcome outcome;
  std::string ignored;
  // Only success or failure of the run is kept, collapsed to 0 or 1, and not the program's real
  // exit code.
  outcome.exitCode = platform::runForOutput(command, ignored) ? 0 : 1;
  outcome.state = readJson(exportjobtest::statePath(jobPath));
  outcome.log = readFile(exportjobtest::logPath(jobPath));
  return outcome;
}

// With /usr/bin/ffmpeg replaced by /dev/null no candidate qualifies.
const char* const kHideFfmpeg = "mount --bind /dev/null /usr/bin/ffmpeg";

TEST(VideoExportJob, WithoutFfmpegOnlyPngSequencesExport) {
  if (!privateMountsAvailable()) GTEST_SKIP() << "no user namespaces here";
  VideoJobFixture fixture;
  // With ffmpeg hidden, the default video format fails with the "unavailable" stage and leaves no
  // output.
  expectFailure(runJobAfterMounts(fixture.write(), kHideFfmpeg), "视频导出组件不可用");
  EXPECT_TRUE(fixture.outputEntries().empty());
  fixture.job["format"] = 0;
  // A PNG sequence needs no encoder, so the same job as format 0 succeeds.
  expectSuccess(runJobAfterMounts(fixture.write("png.json"), kHideFfmpeg));
}

TEST(VideoExportJob, CancelDuringTheFramesRemovesTheStagingFolder) {
  // 240 frames, with the fixture's per-frame callback returning false for every index.
  VideoJobFixture fixture(240, [](int) { return false; });
  fixture.job["format"] = 0;
  fixture.job["width"] = 640;
  fixture.job["height"] = 480;
  const fs::path jobPath = fixture.write();
  JobProcess process(jobPath);
  ASSERT_TRUE(process.started());

  // Running states as they come: stages in order, progress never falling back.
  std::vector<std::string> stages;
  double lastProgress = 0.0;
  bool cancelled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 2 ms until the cancel file is written, the process ends, or 60 s pass.
  while (!cancelled && process.running() && std::chrono::steady_clock::now() < deadline) {
    const json state = readJson(exportjobtest::statePath(jobPath));
    // A state caught mid-write or not yet written is not an object and is skipped; finished states
    // are not running states.
    if (state.is_object() && !state.value("finished", false)) {
      EXPECT_FALSE(state.contains("success"));
      const double progress = state.value("progress", 0.0);
      EXPECT_GE(progress, lastProgress);
      lastProgress = progress;
      const std::string stage = state.value("stage", "");
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      int done = 0;
      // While frames are exported, progress is 0.30 plus 0.65 times the done fraction: e.g. 120 of
      // 240 gives 0.30 + 0.325 = 0.625.
      if (std::sscanf(stage.c_str(), "导出 %d / 240 帧", &done) == 1) {
        EXPECT_EQ(stage, "导出 " + std::to_string(done) + " / 240 帧");
        EXPECT_GE(done, 1);
        EXPECT_NEAR(progress, 0.30 + 0.65 * done / 240.0, 1e-9);
      }
      // The cancel file is written at the first frame stage after "1 / 240", so cancelling is
      // tried while frames are flowing.
      if (stage.rfind("导出 ", 0) == 0 && stage != "导出 1 / 240 帧") {
        writeFile(exportjobtest::cancelPath(jobPath), "");
        cancelled = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(cancelled) << "the job never reported a frame";
  // A canceled job exits with 1, like other failures.
  EXPECT_EQ(process.wait(), 1);
  ASSERT_GE(stages.size(), 2u);
  // The first running stage is the check of source and version.
  EXPECT_EQ(stages.front(), "检查素材与版本");
  const json state = readJson(exportjobtest::statePath(jobPath));
  EXPECT_EQ(state["stage"], "已取消");
  EXPECT_EQ(state["canceled"], true);
  EXPECT_EQ(state["success"], false);
  EXPECT_EQ(state["output"], "");
  EXPECT_TRUE(fixture.outputEntries().empty());
  EXPECT_FALSE(fs::exists(fixture.folder / "source" / "take_projects.json"));
}

// A cancel file stops the job within a moment even when its encoder is stuck, while frames flow
// or while it should be finishing its file: the encoder is stopped, never drained. The program is
// run from a copy beside a stand-in "ffmpeg", which it prefers to the installed one.
TEST(VideoExportJob, CancelStopsAStuckEncoderAtOnce) {
  struct Stuck {
    const char* name;
    const char* encoding;
    int frames;
  };
  // The first blocks the writes of frames; the second takes every frame and is then waited for.
  const std::vector<Stuck> encoders = {{"never reads", "exec sleep 1000.161803", 240},
                                       {"never ends", "cat >/dev/null; exec sleep 1000.161803", 4}};
  // The pattern "slee[p]" matches the command "sleep 1000.161803" but not the text of the pgrep
  // command itself, which holds "slee[p]" literally.
  const auto encoderWaiting = [] {
    return !exportjobtest::shellOutput("pgrep -f 'slee[p] 1000.161803' >/dev/null && echo running").empty();
  };
  for (const Stuck& encoder : encoders) {
    SCOPED_TRACE(encoder.name);
    VideoJobFixture fixture(encoder.frames);
    // Frames larger than a pipe holds.
    fixture.job["width"] = 640;
    fixture.job["height"] = 480;
    const fs::path bin = fixture.folder / "bin";
    fs::create_directories(bin);
    fs::copy_file(TESSALINE_EXECUTABLE, bin / "tessaline");
    exportjobtest::writeStandInFfmpeg(bin / "ffmpeg", encoder.encoding);
    const fs::path jobPath = fixture.write();
    JobProcess process(jobPath, (bin / "tessaline").string());
    ASSERT_TRUE(process.started());
    const auto stuck = [&] {
      const json state = readJson(exportjobtest::statePath(jobPath));
      const std::string stage = state.is_object() ? state.value("stage", "") : "";
      return (stage.rfind("导出 ", 0) == 0 || stage == "完成编码") && encoderWaiting();
    };
    // Waits up to 60 s, then requires that the job is stuck rather than merely finished.
    ASSERT_TRUE(testsupport::within(std::chrono::seconds(60), [&] { return stuck() || !process.running(); }) &&
                stuck())
        << readFile(exportjobtest::logPath(jobPath));
    writeFile(exportjobtest::cancelPath(jobPath), "");
    // Cancellation must end the job, with exit code 1, within the wait, despite the hung encoder.
    EXPECT_EQ(process.wait(std::chrono::seconds(60)), 1);
    const json state = readJson(exportjobtest::statePath(jobPath));
    EXPECT_EQ(state["stage"], "已取消");
    EXPECT_EQ(state["canceled"], true);
    EXPECT_TRUE(fixture.outputEntries().empty());
    EXPECT_TRUE(testsupport::within(std::chrono::seconds(5), [&] { return !encoderWaiting(); }));
  }
}

// Many small frames, so that the workers encoding them finish out of order: every frame of the
// range is there under its source index, whole, with exactly the pixels of that frame's render.
TEST(VideoExportJob, PngFramesEncodedTogetherAreCompleteAndNamedBySourceIndex) {
  constexpr int kFrames = 120;
  // 120 frames, with the fixture's callback returning false for every index and true as its third
  // argument.
  VideoJobFixture fixture(kFrames, [](int) { return false; }, true);
  fixture.job["format"] = 0;
  fixture.job["width"] = 41;
  fixture.job["height"] = 25;
  fixture.job["start"] = 7;
  fixture.job["end"] = 118;
  const JobOutcome outcome = runJob(fixture.write());
  expectSuccess(outcome);
  const fs::path folder = outcome.state["output"].get<std::string>();

  // A GL context is needed to render each frame here as a reference.
  std::unique_ptr<platform::OffscreenGlContext> context;
  ASSERT_NO_FATAL_FAILURE(testsupport::makeGlContext(context, true));
  PcvReader reader;
  ASSERT_TRUE(reader.open(fixture.source)) << reader.error();
  ProjectTracks tracks;
  jsonToTracks(fixture.job["parameters"]["tracks"], tracks);
  std::vector<std::string> expectedNames;
  ImageRGB previous;
  for (int i = 7; i <= 118; ++i) {
    SCOPED_TRACE(i);
    char name[32];
    std::snprintf(name, sizeof name, "frame_%08d.png", i);
    expectedNames.push_back(name);
    FrameData frame;
    ASSERT_TRUE(reader.readFrame(static_cast<size_t>(i), frame, false));
    RenderParams params = paramsForFrameIndex(i, frame, reader.baseMetaJson(), tracks);
    // Uses the point size meant for rendering, as the export does, so the pixels can match
    // exactly.
    params.point_size = params.render_point_size;
    const ImageRGB rendered = renderGpuFrameToImage(frame, params, 41, 25, false, false);
    // Consecutive frames must differ; otherwise a swap of two files would go unnoticed.
    EXPECT_NE(rendered.pixels, previous.pixels) << "frames that look alike could swap names unseen";
    const std::optional<ImageRGB> written = testsupport::readRgbPng((folder / name).string());
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->pixels == rendered.pixels);
    previous = rendered;
  }
  // Called while the context made above still exists.
  deleteVideoPointProgram();
  EXPECT_EQ(fileNames(folder), expectedNames);
}

// The output folder is a file system of its own that holds a few frames only: the job fails with
// its message, and neither the staging folder nor a frame stays.
TEST(VideoExportJob, APngSequenceThatDoesNotFitFailsAndLeavesNothing) {
  if (!privateMountsAvailable()) GTEST_SKIP() << "no user namespaces here";
  VideoJobFixture fixture(24);
  fixture.job["format"] = 0;
  fixture.job["width"] = 320;
  fixture.job["height"] = 192;
  const fs::path jobPath = fixture.write();
  // What is left in it is listed before the namespace goes.
  const fs::path left = fixture.folder / "left.txt";
  std::string ignored;
  // Same pattern as the PLY test: a 32 KiB tmpfs over the output folder, with $3 listing what
  // stays in it after the job.
  platform::runForOutput({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", platform::findOnPath("unshare"),
                          "-rm", "sh", "-c",
                          "mount -t tmpfs -o size=32k tmpfs \"$2\" && \"$0\" --media-export-job \"$1\" "
                          ">\"$1.log\" 2>&1; ls -A \"$2\" >\"$3\"",
                          TESSALINE_EXECUTABLE, jobPath.string(), fixture.output.string(), left.string()},
                         ignored);
  const json state = readJson(exportjobtest::statePath(jobPath));
  // Frames of 320 x 192 soon fill 32 KiB, and the stage must be the PNG write failure.
  EXPECT_EQ(state.value("stage", ""), "PNG 序列写入失败") << state.dump();
  EXPECT_EQ(state.value("success", true), false);
  EXPECT_EQ(state.value("canceled", true), false);
  EXPECT_EQ(state.value("output", "?"), "");
  EXPECT_EQ(readFile(left), "") << "the staging folder was removed";
  EXPECT_FALSE(fs::exists(fixture.folder / "source" / "take_projects.json"));
}

// The frames were placed, but recording the version failed. The stage starts with the given prefix
// and must go on to give a reason, the output is named, and it holds every frame.
void expectPlacedButNotRecorded(const JobOutcome& outcome, const std::string& stagePrefix) {
  expectFinishedFailure(outcome);
  const std::string stage = outcome.state.value("stage", "");
  EXPECT_EQ(stage.rfind(stagePrefix, 0), 0u) << outcome.state.dump();
  EXPECT_GT(stage.size(), stagePrefix.size());
  EXPECT_EQ(outcome.state.value("canceled", true), false);
  const std::string output = outcome.state.value("output", "");
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(fileNames(output).size(), static_cast<size_t>(kFrameCount));
}

TEST(VideoExportJob, AVersionThatCannotBeRecordedStillNamesThePlacedOutput) {
  {
    SCOPED_TRACE("unreadable project file");
    VideoJobFixture fixture;
    fixture.job["format"] = 0;
    // A project file whose top level is an array, not an object, cannot be read as a project.
    writeFile(fixture.folder / "source" / "take_projects.json", "[]");
    expectPlacedButNotRecorded(runJob(fixture.write()), "影像已导出，项目文件读取失败：");
  }
  if (!privateMountsAvailable()) GTEST_SKIP() << "no user namespaces here";
  {
    SCOPED_TRACE("read-only source folder");
    VideoJobFixture fixture;
    fixture.job["format"] = 0;
    // Binding the source folder onto itself and remounting that bind read-only blocks writes to it
    // only inside the namespace; $2 is the source folder.
    const JobOutcome outcome = runJobAfterMounts(
        fixture.write(), "mount --bind \"$2\" \"$2\" && mount -o remount,bind,ro \"$2\"",
        (fixture.folder / "source").string());
    expectPlacedButNotRecorded(outcome, "影像已导出，版本保存失败：");
    // The read-only folder keeps any project file from being created.
    EXPECT_FALSE(fs::exists(fixture.folder / "source" / "take_projects.json"));
  }
}

// Jobs of one recording racing to record their versions (the executor would run them one at a time).
TEST(VideoExportJob, ConcurrentJobsEitherRecordTheirVersionOrSayWhyNot) {
  constexpr int kJobs = 4;
  VideoJobFixture fixture;
  fixture.job["format"] = 0;
  std::vector<fs::path> jobs;
  for (int k = 0; k < kJobs; ++k) {
    // Each job gets its own note, so each recorded version can be traced to its job.
    fixture.job["note"] = "job " + std::to_string(k);
    jobs.push_back(fixture.write("job" + std::to_string(k) + ".json"));
  }
  {
    std::vector<std::unique_ptr<JobProcess>> processes;
    for (const fs::path& job : jobs) processes.push_back(std::make_unique<JobProcess>(job));
    // The processes are waited for inside this block, so all have ended before the results are
    // read.
    for (auto& process : processes) EXPECT_GE(process->wait(), 0);
  }

  const json project = fixture.project();
  std::set<std::string> outputs;
  int succeeded = 0;
  for (int k = 0; k < kJobs; ++k) {
    SCOPED_TRACE(k);
    const json state = json::parse(readFile(jobs[static_cast<size_t>(k)].string() + ".state"));
    const std::string output = state.value("output", "");
    // Even a job that could not record its version leaves its own placed output.
    EXPECT_TRUE(fs::is_directory(output));
    outputs.insert(output);
    if (state.value("success", false)) {
      ++succeeded;
      const std::string version = state.value("version", "");
      ASSERT_TRUE(project.contains(version)) << version;
      EXPECT_EQ(project[version]["editor_0930"]["note"], "job " + std::to_string(k));
      EXPECT_EQ(project[version]["editor_0930"]["last_successful_export"]["output"], output);
    } else {
      const std::string stage = state.value("stage", "");
      EXPECT_EQ(stage.rfind("影像已导出，版本保存失败：", 0), 0u) << stage;
      EXPECT_GT(stage.size(), std::string("影像已导出，版本保存失败：").size());
    }
  }
  // At least one job must record its version, and every job must have its own output folder.
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(outputs.size(), static_cast<size_t>(kJobs));
  // No temporary or partial file may be left in the source folder, the output folder or the
  // fixture folder.
  for (const fs::path& folder : {fixture.folder / "source", fixture.output, fixture.folder.path()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    }
  }
}

TEST(VideoExportJob, AJobKilledInItsFrameLoopLeavesNoFinalOutputAndTheNextOneSucceeds) {
  constexpr int kFrames = 240;
  VideoJobFixture fixture(kFrames);
  fixture.job["width"] = 320;
  fixture.job["height"] = 240;
  // A fixed seed makes the kill points the same on every run.
  std::mt19937 random(20261212);
  for (int format : {0, 1, 2}) {
    // Each format is killed after a random frame between 1 and 120.
    const int killAfter = std::uniform_int_distribution<int>(1, kFrames / 2)(random);
    SCOPED_TRACE("format " + std::to_string(format) + ", killed after frame " + std::to_string(killAfter));
    fixture.job["format"] = format;
    const fs::path jobPath = fixture.write("killed" + std::to_string(format) + ".json");
    {
      JobProcess process(jobPath);
      ASSERT_TRUE(process.started());
      const auto reached = [&] {
        int done = 0;
        const json state = readJson(exportjobtest::statePath(jobPath));
        const std::string stage = state.is_object() ? state.value("stage", "") : "";
        // Reached once the stage reports at least killAfter frames done.
        return std::sscanf(stage.c_str(), "导出 %d / ", &done) == 1 && done >= killAfter;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!reached() && process.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The job must still be running when it is killed, so the kill lands inside its frame loop.
      ASSERT_TRUE(process.running()) << "the job ended before it could be killed";
      process.kill();
    }
    // A killed job may leave only .partial entries in the output folder.
    for (const fs::path& entry : fixture.outputEntries()) {
      EXPECT_EQ(entry.extension(), ".partial") << entry;
    }
    // What a killed job leaves behind is never listed among the output folder's subfolders.
    EXPECT_EQ(pcv0930::listDirectory(fixture.output.string(), nullptr).folders, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fixture.folder / "source" / "take_projects.json"));
  }

  // A later job on the same fixture must still succeed and record its version: frames 0 to 11 make
  // the 12 frames checked below.
  fixture.job["format"] = 1;
  fixture.job["start"] = 0;
  fixture.job["end"] = 11;
  const JobOutcome after = runJob(fixture.write("after.json"));
  expectSuccess(after);
  const std::string version = after.state.value("version", "");
  ASSERT_TRUE(fixture.project().contains(version)) << version;
  EXPECT_EQ(describeVideo(fs::path(after.state.value("output", "")) / "take.mp4"),
            "hevc,Main,320,240,12");
}

// A frame with only its index set, which is all the writer tests need.
media::RenderedFrame frameNumber(int64_t index) {
  media::RenderedFrame frame;
  frame.index = index;
  return frame;
}

TEST(FrameWriterThreads, OneWorkerWritesInOrderAndStopsAtTheFirstFailure) {
  std::vector<int64_t> seen;
  // The write callback records each index and fails at frame 5 by returning a non-empty message.
  media::FrameWriterThreads writer([&seen](media::RenderedFrame& frame) -> std::string {
    seen.push_back(frame.index);
    return frame.index == 5 ? "写入失败" : "";
  });
  int64_t pushed = 0;
  // push returns false once the writer has stopped, which ends the loop; pushed counts the frames
  // it accepted.
  for (int64_t i = 0; i < 100 && writer.push(frameNumber(i)); ++i) pushed = i + 1;
  EXPECT_EQ(writer.finish(), "写入失败");
  EXPECT_LE(pushed, 5 + 1 + 2 + 1);  // the failing frame, two waiting, one being handed over
  // With a single worker, frames are written in push order and none after the failing one.
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  // Once finished, the writer accepts no more frames.
  EXPECT_FALSE(writer.push(media::RenderedFrame{}));
}

// Several workers: each frame is written exactly once, the workers write at the same time (the
// first frames wait until every worker holds one), and `finish` runs once, after the last write.
// A failure stops them all the same way as one worker.
TEST(FrameWriterThreads, SeveralWorkersWriteEachFrameOnceTogetherAndFinishAfterTheLast) {
  constexpr size_t kWorkers = 3;
  // -1 runs with no failure; 20 makes frame 20 fail.
  for (const int64_t failing : {int64_t{-1}, int64_t{20}}) {
    SCOPED_TRACE(failing);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> written;
    size_t writing = 0;
    size_t mostAtOnce = 0;
    int finishes = 0;
    size_t writtenAtFinish = 0;
    media::FrameWriterThreads writer(
        [&](media::RenderedFrame& frame) -> std::string {
          // A frame after the failing one is written once the failure is known: otherwise a worker
          // that stalls between its failed write and reporting it lets the others take any number.
          if (failing >= 0 && frame.index > failing) {
            for (int wait = 0; wait < 10000 && writer.error().empty(); ++wait) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
          std::unique_lock<std::mutex> lock(mutex);
          // writing counts the writes under way, and mostAtOnce keeps the highest count reached.
          mostAtOnce = std::max(mostAtOnce, ++writing);
          changed.notify_all();
          // Frames 0 to 2 each wait up to 10 s until all three workers are writing at the same
          // moment, so mostAtOnce reaches kWorkers only if the workers run together.
          if (frame.index < static_cast<int64_t>(kWorkers)) {
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return mostAtOnce == kWorkers; });
          }
          --writing;
          written.push_back(frame.index);
          return frame.index == failing ? "写入失败" : "";
        },
        kWorkers,
        [&] {
          // Under the same mutex, so the count of writes seen at finish is exact.
          std::lock_guard<std::mutex> lock(mutex);
          ++finishes;
          writtenAtFinish = written.size();
        },
        kWorkers);
    int64_t pushed = 0;
    // Pushes up to 60 frames and stops at the first refused push.
    for (int64_t i = 0; i < 60 && writer.push(frameNumber(i)); ++i) pushed = i + 1;
    EXPECT_EQ(writer.finish(), failing < 0 ? "" : "写入失败");
    EXPECT_FALSE(writer.push(frameNumber(60)));
    EXPECT_EQ(mostAtOnce, kWorkers);
    EXPECT_EQ(finishes, 1);
    // Nothing is written after finish has run.
    EXPECT_EQ(writtenAtFinish, written.size());
    std::vector<int64_t> sorted = written;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, two equal neighbours would mean a frame was written twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a frame written twice";
    if (failing < 0) {
      EXPECT_EQ(pushed, 60);
      EXPECT_EQ(sorted.size(), 60u);
    } else {
      // What was taken before the failure is finished; nothing later was handed over.
      EXPECT_LE(pushed, failing + 1 + static_cast<int64_t>(2 * kWorkers) + 1);
      EXPECT_LE(static_cast<int64_t>(sorted.size()), pushed);
      // The failing frame itself is written exactly once.
      EXPECT_EQ(std::count(written.begin(), written.end(), failing), 1);
    }
  }
}

}  // namespace
