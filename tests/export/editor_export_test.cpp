// The video editor's own export, driven through its operations frame by frame on an EGL context
// without a display, with the real ffmpeg (checked with ffprobe) and real project files.
#include "editor_export.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock_index.h"
#include "directory_listing.h"
#include "export_job_support.h"
#include "ffmpeg.h"
#include "file_size_limit.h"
#include "frame_readback.h"
#include "gl_test_support.h"
#include "offscreen_gl.h"
#include "pcv_reader.h"
#include "pcv_writer.h"
#include "ply_reader.h"
#include "png_files.h"
#include "project_file.h"
#include "sample_scene.h"
#include "video_program.h"
#include "video_renderer.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using exportjobtest::fileNames;
using exportjobtest::readFile;
using exportjobtest::shellOutput;
using exportjobtest::writeFile;
using exportjobtest::writeScript;
using media::EditorExport;
using media::EditorExportSource;
using testsupport::ScopedEnv;
using testsupport::TempFolder;

// Size of each fixture frame's depth map; every recording written here has this size.
constexpr uint32_t kDepthWidth = 64;
constexpr uint32_t kDepthHeight = 48;
// Export picture size set by SetUp, so probes and pixel comparisons expect 160 by 96.
constexpr int kWidth = 160;
constexpr int kHeight = 96;
using exportjobtest::kSystemFfmpeg;
// 2026-12-11T10:00:00.123456Z
const media::Clock::time_point kNow{std::chrono::microseconds(1796983200123456LL)};

// How a fixture frame looks: its depth covers the first `coveredColumns` columns (0: no point at
// all), and it may carry an RGB picture.
struct FrameLook {
  // By default a frame covers every column, and so has a point at every depth pixel.
  uint32_t coveredColumns = kDepthWidth;
  bool picture = false;
};

// Frames with a picture are written as Frm3 and carry the same 32 by 24 JPEG of flat value 180;
// the others are Frm1. Every depth pixel in a column below coveredColumns gets 1200 + 5 × column,
// so column 10 holds 1250; the rest hold 0. The recording is written as rec/take and its .pcv path
// is returned.
std::string writeRecording(const fs::path& folder, const std::vector<FrameLook>& looks) {
  std::vector<uint8_t> rgb(32 * 24 * 3, 180);
  const std::vector<uint8_t> picture = samples::encodeJpeg(rgb, 32, 24, 90);
  std::vector<pcvwrite::Frame> frames;
  for (size_t i = 0; i < looks.size(); ++i) {
    pcvwrite::Frame frame;
    frame.kind = looks[i].picture ? pcvwrite::FrameKind::Frm3 : pcvwrite::FrameKind::Frm1;
    char timecode[32];
    // i % 24 keeps the last field at two digits, so frame 3 gets 01:00:00:03, as the PLY test
    // reads back.
    std::snprintf(timecode, sizeof timecode, "01:00:00:%02zu", i % 24);
    frame.metaJson = json{{"capture_index", i}, {"timecode", timecode}, {"depth_width", kDepthWidth},
                          {"depth_height", kDepthHeight}, {"fx", 40.0}, {"fy", 40.0}, {"cx", 32.0}, {"cy", 24.0}}
                         .dump();
    frame.depth.assign(kDepthWidth * kDepthHeight, 0);
    for (size_t k = 0; k < frame.depth.size(); ++k) {
      if (k % kDepthWidth < looks[i].coveredColumns) frame.depth[k] = static_cast<uint16_t>(1200 + (k % kDepthWidth) * 5);
    }
    if (looks[i].picture) frame.rgbJpeg = picture;
    frames.push_back(std::move(frame));
  }
  const std::string base = (folder / "take").string();
  EXPECT_TRUE(pcvwrite::writeRecording(base, frames, 0, pcvwrite::IndexStyle::None));
  return base + ".pcv";
}

// The fingerprint the directory listing gives the file, which an export compares its source
// against; empty when the file is not listed.
std::string listedFingerprint(const std::string& mainPath) {
  for (const pcv0930::MediaItem& item : pcv0930::listDirectory(fs::path(mainPath).parent_path().string(), {}).items) {
    if (item.path == mainPath) return item.fingerprint;
  }
  return {};
}

// "codec,profile,width,height,frames" of the first video stream.
std::string probe(const fs::path& file) {
  // Counting read frames decodes the whole stream, so the last field is the real frame count.
  // Trailing newlines are trimmed so the result compares equal to a plain string.
  std::string text = shellOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=codec_name,profile,width,height,nb_read_frames -of csv=p=0 " +
                                 shellQuote(file.string()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Mean brightness of every frame of a video, in order.
std::vector<double> frameBrightness(const fs::path& file) {
  // Decodes every frame to 8-bit gray, one byte per pixel, on standard output.
  const std::string gray = shellOutput("ffmpeg -v error -i " + shellQuote(file.string()) +
                                       " -f rawvideo -pix_fmt gray - 2>/dev/null");
  std::vector<double> means;
  // Frames are assumed to be kWidth by kHeight, 160 × 96 = 15360 bytes each; a trailing partial
  // frame is ignored.
  const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight;
  for (size_t offset = 0; offset + frameBytes <= gray.size(); offset += frameBytes) {
    const auto begin = gray.begin() + static_cast<std::ptrdiff_t>(offset);
    // Each byte is read as unsigned, so a pixel of 200 adds 200 rather than a negative value.
    const double sum = std::accumulate(begin, begin + static_cast<std::ptrdiff_t>(frameBytes), 0.0,
                                       [](double total, char byte) { return total + static_cast<unsigned char>(byte); });
    means.push_back(sum / static_cast<double>(frameBytes));
  }
  return means;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

void setNote(media::EditorExportSettings& settings, const std::string& note) {
  // Clearing first and copying at most size - 1 bytes keeps a terminating NUL at the end of the
  // array.
  settings.note.fill('\0');
  std::copy_n(note.begin(), std::min(note.size(), settings.note.size() - 1), settings.note.begin());
}

class EditorExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test needs a GL context, and a failure here ends the test before any export starts.
    ASSERT_NO_FATAL_FAILURE(testsupport::makeGlContext(context_, true));
    // The system ffmpeg is restored here for each test, since several tests swap in wrappers.
    setFfmpegPath(kSystemFfmpeg);
    fs::create_directories(temp / "rec");
    fs::create_directories(temp / "cache");
    fs::create_directories(output);
    exporter = std::make_unique<EditorExport>();
    exporter->settings.videoFolder = output.string();
    exporter->settings.stillFolder = output.string();
    exporter->settings.width = kWidth;
    exporter->settings.height = kHeight;
    exporter->settings.stillWidth = kWidth;
    exporter->settings.stillHeight = kHeight;
    exporter->settings.bitrate = 2;
  }
  void TearDown() override {
    // The exporter goes before the video point program is deleted and while context_, a member
    // destroyed after TearDown, still exists.
    exporter.reset();
    deleteVideoPointProgram();
    setFfmpegPath(savedFfmpeg_);
  }

  // Writes the recording and opens it the way the editor does.
  void openRecording(const std::vector<FrameLook>& looks) {
    // The recording is reopened through reader and clock exactly as the editor opens one.
    mainPath = writeRecording(temp / "rec", looks);
    ASSERT_TRUE(reader.open(mainPath)) << reader.error();
    ASSERT_TRUE(clock.build(reader, {}));
    // source keeps pointers to these fixture members, so they must outlive every export the test
    // steps. Through the versionName pointer, a start can rename the version.
    source.reader = &reader;
    source.clock = &clock;
    source.tracks = &tracks;
    source.mainPath = mainPath;
    source.projectPrefix = buildProjectPrefixFromPcv(mainPath);
    source.openedFingerprint = listedFingerprint(mainPath);
    source.versionName = &versionName;
    source.savedBaseline = &baseline;
  }

  // Steps the export as UI frames do until `reached` holds or the export has ended (a minute at
  // most); false when it did not happen.
  bool stepUntil(const std::function<bool()>& reached, std::string& status) {
    // Each round checks `reached`, steps the export once, and stops when it holds or the export
    // has ended. The final reached() turns an export that ended before reaching the state into
    // false.
    return testsupport::within(std::chrono::seconds(60), [&] {
      if (reached()) return true;
      exporter->step(source, kNow, status);
      return reached() || !exporter->exporting();
    }) && reached();
  }
  bool stepToTheEnd(std::string& status) {
    return stepUntil([this] { return !exporter->exporting(); }, status);
  }

  // Starts an export of [first, last] and steps it to its end; returns the final status.
  std::string exportRange(int first, int last) {
    std::string status;
    // A refused start returns its status without stepping.
    if (!exporter->start(source, first, last, kNow, status)) return status;
    stepToTheEnd(status);
    return status;
  }

  json project() const { return json::parse(readFile(temp / "rec" / "take_projects.json")); }
  // The record a successful export leaves under the current version's editor section.
  json lastExport() const { return project()[versionName]["editor_0930"]["last_successful_export"]; }

  TempFolder temp;
  // Anything written under the cache home, cover images included, stays inside the temporary
  // folder.
  ScopedEnv cacheHome{"XDG_CACHE_HOME", (temp / "cache").string()};
  fs::path output = temp / "out";
  PcvReader reader;
  pcv0930::ClockIndex clock;
  ProjectTracks tracks;
  std::string mainPath;
  std::string versionName = kOriginalVersionName;
  std::string baseline;
  EditorExportSource source;
  std::unique_ptr<EditorExport> exporter;

 private:
  std::unique_ptr<platform::OffscreenGlContext> context_;
  // Read while the fixture is built, before SetUp installs the system path, so TearDown puts back
  // what was set before the test.
  std::string savedFfmpeg_ = ffmpegPath();
};

// Default looks: full coverage and no picture.
std::vector<FrameLook> plainFrames(int count) { return std::vector<FrameLook>(static_cast<size_t>(count)); }

TEST_F(EditorExportTest, StartRefusalsLeaveNoOutput) {
  openRecording(plainFrames(6));
  // A folder name holding the byte 0xff, which is not valid UTF-8.
  const fs::path notUtf8Folder = temp / "out\xff";
  fs::create_directories(notUtf8Folder);
  struct Refusal {
    const char* name;
    int first;
    int last;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Refusal> refusals = {
      {"negative start", -1, 2, [] {}, "导出失败：范围无效"},
      {"end before start", 3, 2, [] {}, "导出失败：范围无效"},
      {"end past the last frame", 0, 6, [] {}, "导出失败：范围无效"},
      {"1001 characters", 0, 2, [&] { setNote(exporter->settings, repeated("备", 1001)); },
       "备注最多 1000 字符"},
      {"no ffmpeg", 0, 2, [&] { setFfmpegPath((temp / "missing" / "ffmpeg").string()); }, "导出失败：未找到可用 FFmpeg"},
      {"missing folder", 0, 2, [&] { exporter->settings.videoFolder = (temp / "nowhere").string(); },
       "导出目录不存在或不可写"},
      {"folder is a file", 0, 2,
       [&] {
         writeFile(temp / "file", "x");
         exporter->settings.videoFolder = (temp / "file").string();
       },
       "导出目录不存在或不可写"},
      {"unreadable project", 0, 2, [&] { writeFile(temp / "rec" / "take_projects.json", "{broken"); },
       "版本保存失败："},
      // The version's entry could not keep a folder name that is not UTF-8.
      {"video folder not storable", 0, 2, [&] { exporter->settings.videoFolder = notUtf8Folder.string(); },
       "导出失败：路径不是有效的 UTF-8 文本：" + (temp / "out\\xff").string()},
      {"still folder not storable", 0, 2, [&] { exporter->settings.stillFolder = notUtf8Folder.string(); },
       "导出失败：路径不是有效的 UTF-8 文本：" + (temp / "out\\xff").string()},
  };
  // Each case gets a fresh exporter, the system ffmpeg and no project file, so nothing a previous
  // case set carries over.
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    exporter = std::make_unique<EditorExport>();
    exporter->settings.videoFolder = output.string();
    exporter->settings.format = 1;
    setFfmpegPath(kSystemFfmpeg);
    fs::remove(temp / "rec" / "take_projects.json");
    refusal.arrange();
    std::string status;
    // Besides the refusal itself, each case must leave nothing running, no progress dialog
    // requested and no file in either folder.
    EXPECT_FALSE(exporter->start(source, refusal.first, refusal.last, kNow, status));
    EXPECT_TRUE(startsWith(status, refusal.expected)) << status;
    EXPECT_FALSE(exporter->exporting());
    EXPECT_FALSE(exporter->takeProgressDialogRequest());
    EXPECT_TRUE(fileNames(output).empty());
    EXPECT_TRUE(fileNames(notUtf8Folder).empty());
  }
  // Since no start was accepted, no version was saved, and the name is still the original's.
  EXPECT_EQ(versionName, kOriginalVersionName);
}

TEST_F(EditorExportTest, StartSavesTheVersionWithTheRangeAndTheNote) {
  openRecording(plainFrames(6));
  tracks.fov.addKey(0, 25.0f);
  // At exactly 1000 characters the note is accepted, although it takes 3000 bytes.
  const std::string note = repeated("备", 1000);  // 3000 bytes
  setNote(exporter->settings, note);
  exporter->settings.format = 0;
  exporter->settings.stillFolder = (temp / "stills").string();

  std::string status;
  ASSERT_TRUE(exporter->start(source, 1, 4, kNow, status)) << status;
  EXPECT_EQ(status, "导出中...");
  // The dialog request is handed out once; the second call finds it taken.
  EXPECT_TRUE(exporter->takeProgressDialogRequest());
  EXPECT_FALSE(exporter->takeProgressDialogRequest());
  // The accepted start saved the recording as a new version, named here with the range 1-4, and
  // switched source to it.
  EXPECT_EQ(versionName, "take_1_1-4");
  EXPECT_EQ(exporter->framesDone(), 0);
  // Range 1 to 4 inclusive: 4 - 1 + 1 = 4 frames.
  EXPECT_EQ(exporter->framesTotal(), 4);
  // The note is cached under the key "<source path>|<version>".
  EXPECT_EQ(exporter->settings.noteCache.at(mainPath + "|take_1_1-4"), note);
  const json entry = project()["take_1_1-4"];
  EXPECT_EQ(json::parse(baseline)["tracks"], entry["tracks"]);
  EXPECT_EQ(entry["export_video_dir"], output.string());
  EXPECT_EQ(entry["export_png_dir"], (temp / "stills").string());
  EXPECT_EQ(entry["total_frames"], 6);
  // note_updated_at is kNow in whole seconds: 1796983200123456 µs / 10^6 = 1796983200.
  EXPECT_EQ(entry["editor_0930"],
            (json{{"schema_version", 1}, {"note", note}, {"note_updated_at", 1796983200}}));

  // While it runs, a second start is refused.
  EXPECT_FALSE(exporter->start(source, 0, 1, kNow, status));
  EXPECT_EQ(status, media::kExportRunningStatus);
}

// The video formats, each with the RGB track of the range's pictures.
TEST_F(EditorExportTest, VideoExportsMakeTheRangeAndItsRgbTrack) {
  std::vector<FrameLook> looks = plainFrames(6);
  // Pictures on frames 2, 3 and 5: the range 1 to 4 takes frames 2 and 3, so the RGB track has two
  // frames at the pictures' 32 by 24.
  looks[2].picture = looks[3].picture = looks[5].picture = true;
  openRecording(looks);
  struct Format {
    int format;
    const char* extension;
    const char* probed;
    const char* recorded;
  };
  for (const Format& format : {Format{1, ".mp4", "hevc,Main,160,96,4", "mp4"},
                               Format{2, ".mov", "prores,HQ,160,96,4", "mov"}}) {
    SCOPED_TRACE(format.extension);
    fs::remove_all(output);
    fs::create_directories(output);
    exporter->settings.format = format.format;
    // The stem is "take_" plus kNow in milliseconds: 1796983200123456 µs gives 1796983200123.
    const std::string stem = "take_1796983200123";
    const fs::path video = output / (stem + format.extension);
    EXPECT_EQ(exportRange(1, 4), "导出成功: " + video.string());
    EXPECT_EQ(fileNames(output), (std::vector<std::string>{stem + format.extension, stem + "_rgb.mp4"}));
    EXPECT_EQ(probe(video), format.probed);
    EXPECT_EQ(probe(output / (stem + "_rgb.mp4")), "h264,High,32,24,2");
    EXPECT_EQ(exporter->framesDone(), 4);
    // takeRecorded reports the recorded success once and then clears it.
    EXPECT_TRUE(exporter->takeRecorded());
    EXPECT_FALSE(exporter->takeRecorded());

    const json record = lastExport();
    EXPECT_EQ(record, (json{{"start_frame", 1},
                            {"end_frame", 4},
                            {"frame_index_base", 0},
                            {"range_inclusive", true},
                            {"start_time", clock.text(1)},
                            {"end_time", clock.text(4)},
                            {"start_is_timecode", true},
                            {"end_is_timecode", true},
                            {"format", format.recorded},
                            {"completed_at", "2026-12-11T10:00:00Z"},
                            {"rgb", true},
                            {"rgb_flip_x", false},
                            {"rgb_flip_y", false},
                            {"source_fingerprint", source.openedFingerprint},
                            {"flip_x", false},
                            {"flip_y", false},
                            {"width", kWidth},
                            {"height", kHeight}}));
    const json cover = project()[versionName]["editor_0930"]["cover"];
    // The cover file is named after the fingerprint and kNow in full microseconds.
    const std::string coverName = source.openedFingerprint + "-1796983200123456.png";
    EXPECT_EQ(cover, (json{{"frame_index", 1}, {"source", "export"}, {"renderer_version", 2}, {"cache_file", coverName}}));
    int width = 0;
    int height = 0;
    int channels = 0;
    const fs::path coverFile = fs::path(pcv0930::coverDirectory()) / coverName;
    ASSERT_TRUE(stbi_info(coverFile.c_str(), &width, &height, &channels)) << coverFile;
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    // The start frame exactly as a render of it looks, though it was taken from the export's read-back.
    FrameData frame;
    ASSERT_TRUE(reader.readFrame(1, frame, false));
    RenderParams params = paramsForFrameIndex(1, frame, reader.baseMetaJson(), tracks);
    // The render uses the render point size, as the export does, so the two can match byte for
    // byte.
    params.point_size = params.render_point_size;
    const ImageRGB rendered = renderGpuFrameToImage(frame, params, kWidth, kHeight, false, false);
    unsigned char* pixels = stbi_load(coverFile.c_str(), &width, &height, &channels, 3);
    ASSERT_NE(pixels, nullptr);
    EXPECT_TRUE(std::equal(rendered.pixels.begin(), rendered.pixels.end(), pixels));
    stbi_image_free(pixels);
  }
}

TEST_F(EditorExportTest, PngSequenceFollowsTheNamingRule) {
  std::vector<FrameLook> looks = plainFrames(6);
  looks[2].picture = true;
  openRecording(looks);
  exporter->settings.format = 0;
  // A PNG sequence is named after the folder, and each file after its source index.
  EXPECT_EQ(exportRange(2, 4), "导出成功: " + output.string());
  EXPECT_EQ(fileNames(output), (std::vector<std::string>{"frame_2.png", "frame_3.png", "frame_4.png"}));
  int width = 0;
  int height = 0;
  int channels = 0;
  ASSERT_TRUE(stbi_info((output / "frame_3.png").c_str(), &width, &height, &channels));
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(lastExport()["format"], "png_sequence");
  // A PNG sequence records no RGB track, even with a picture in the range.
  EXPECT_EQ(lastExport()["rgb"], false);
}

// Many small frames, each covering a different share of the picture: with the frames encoded on
// every core, each of the range is there under its own index with exactly its render's pixels.
TEST_F(EditorExportTest, PngFramesEncodedTogetherAreCompleteAndNamedBySourceIndex) {
  std::vector<FrameLook> looks = plainFrames(60);
  // Frame i covers i + 1 columns, so no two frames look the same.
  for (size_t i = 0; i < looks.size(); ++i) looks[i].coveredColumns = static_cast<uint32_t>(i + 1);
  openRecording(looks);
  exporter->settings.format = 0;
  // Frames 3 to 58 inclusive, 56 files.
  EXPECT_EQ(exportRange(3, 58), "导出成功: " + output.string());
  std::vector<std::string> expectedNames;
  for (int i = 3; i <= 58; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "frame_" + std::to_string(i) + ".png";
    expectedNames.push_back(name);
    FrameData frame;
    ASSERT_TRUE(reader.readFrame(static_cast<size_t>(i), frame, false));
    RenderParams params = paramsForFrameIndex(i, frame, reader.baseMetaJson(), tracks);
    params.point_size = params.render_point_size;
    const std::optional<ImageRGB> written = testsupport::readRgbPng((output / name).string());
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->pixels == renderGpuFrameToImage(frame, params, kWidth, kHeight, false, false).pixels);
  }
  // Sorted because the file names sort as text, so frame_10.png comes before frame_3.png.
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(fileNames(output), expectedNames);
}

// No file may grow past 128 bytes, so every frame's write fails part-way: the export
// fails with its message and no cut-short frame stays under a frame's name.
TEST_F(EditorExportTest, AFailingPngWriteFailsTheExportAndLeavesNoFrameCutShort) {
  openRecording(plainFrames(8));
  exporter->settings.format = 0;
  std::string status;
  ASSERT_TRUE(exporter->start(source, 0, 7, kNow, status)) << status;
  {
    // The limit holds only inside this block and is lifted before the second export.
    const testsupport::FileSizeLimit limit(128);
    ASSERT_TRUE(stepToTheEnd(status));
  }
  EXPECT_EQ(status, "导出失败：PNG 写入失败");
  // Neither finished nor cut-short frames are left.
  EXPECT_EQ(fileNames(output), std::vector<std::string>{});
  EXPECT_FALSE(exporter->takeRecorded());

  // The same frames without the limit are larger than it.
  EXPECT_EQ(exportRange(0, 7), "导出成功: " + output.string());
  // Every frame is bigger than 128 bytes, so under the limit every write was cut short.
  for (const std::string& name : fileNames(output)) EXPECT_GT(fs::file_size(output / name), 128u) << name;
}

TEST_F(EditorExportTest, OneFrameRangeWritesExactlyOneFrame) {
  openRecording(plainFrames(12));
  exporter->settings.format = 1;
  std::string status;
  ASSERT_TRUE(exporter->start(source, 10, 10, kNow, status)) << status;
  // The first step renders the only frame, but finishing starts only on the next step.
  exporter->step(source, kNow, status);
  EXPECT_EQ(status, "导出中... 1 / 1");
  EXPECT_EQ(exporter->framesDone(), 1);
  EXPECT_EQ(exporter->framesTotal(), 1);
  EXPECT_FALSE(exporter->finishing());
  exporter->step(source, kNow, status);
  EXPECT_TRUE(exporter->finishing());
  EXPECT_EQ(status, media::kExportFinishingStatus);
  ASSERT_TRUE(stepToTheEnd(status));
  EXPECT_EQ(probe(output / "take_1796983200123.mp4"), "hevc,Main,160,96,1") << status;
}

// Frames without points are black and keep their place between the read-backs still pending.
TEST_F(EditorExportTest, FramesWithoutPointsAreBlackInTheirPlace) {
  std::vector<FrameLook> looks = plainFrames(6);
  // Coverage 0, 16, 32, 0, 64 for frames 0 to 4, so brightness should rise with coverage and be
  // near zero at frames 0 and 3.
  looks[0].coveredColumns = 0;
  looks[1].coveredColumns = 16;
  looks[2].coveredColumns = 32;
  looks[3].coveredColumns = 0;
  looks[4].coveredColumns = 64;
  openRecording(looks);
  exporter->settings.format = 2;
  const std::string status = exportRange(0, 4);
  const fs::path video = output / "take_1796983200123.mov";
  ASSERT_EQ(status, "导出成功: " + video.string());
  // Range 0 to 4 gives five frames, empty ones included.
  EXPECT_EQ(probe(video), "prores,HQ,160,96,5");
  const std::vector<double> brightness = frameBrightness(video);
  ASSERT_EQ(brightness.size(), 5u);
  EXPECT_LT(brightness[0], 1.0);
  EXPECT_LT(brightness[3], 1.0);
  EXPECT_GT(brightness[1], 1.0);
  EXPECT_GT(brightness[2], brightness[1] + 0.5);
  EXPECT_GT(brightness[4], brightness[2] + 0.5);
}

// Without the video point program the export fails; its frames never pass for black ones.
TEST_F(EditorExportTest, WithoutTheVideoProgramTheVideoFails) {
  openRecording(plainFrames(4));
  exporter->settings.format = 1;
  // The program is removed before the start, so rendering fails on the first frame.
  deleteVideoPointProgram();
  const fs::path log = output / "take_1796983200123.mp4.ffmpeg.log";
  EXPECT_EQ(exportRange(0, 3), "导出失败：GPU渲染初始化失败；日志：" + log.string());
  // Only the encoder's log is kept.
  EXPECT_EQ(fileNames(output), std::vector<std::string>{log.filename().string()});
  EXPECT_FALSE(exporter->takeRecorded());
}

TEST_F(EditorExportTest, NoRgbPictureInTheRangeStartsNoRgbEncoder) {
  std::vector<FrameLook> looks = plainFrames(6);
  // The only picture is on frame 5, outside 0 to 3, so no RGB file is made.
  looks[5].picture = true;
  openRecording(looks);
  exporter->settings.format = 1;
  const fs::path video = output / "take_1796983200123.mp4";
  EXPECT_EQ(exportRange(0, 3), "导出成功: " + video.string());
  EXPECT_EQ(fileNames(output), std::vector<std::string>{video.filename().string()});
  EXPECT_EQ(lastExport()["rgb"], false);
}

// An ffmpeg that exits with `status` when it is given `input` and encodes everything else.
void writeRefusingFfmpeg(const fs::path& wrapper, const std::string& input, int status) {
  fs::create_directories(wrapper.parent_path());
  // The argument is compared unquoted, so it must be a single word without shell characters. Any
  // other command line runs the system ffmpeg with the same arguments.
  writeScript(wrapper, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = " + input + " ] && exit " + std::to_string(status) +
                           "; done\nexec " + kSystemFfmpeg + " \"$@\"\n");
}

TEST_F(EditorExportTest, FailingRgbEncoderKeepsTheVideoAndTheLog) {
  std::vector<FrameLook> looks = plainFrames(4);
  looks[1].picture = true;
  openRecording(looks);
  // "mjpeg" appears only in the RGB encoder's arguments here, so only that encoder is refused with
  // status 3.
  writeRefusingFfmpeg(temp / "bin" / "ffmpeg", "mjpeg", 3);
  setFfmpegPath((temp / "bin" / "ffmpeg").string());
  exporter->settings.format = 1;
  const fs::path video = output / "take_1796983200123.mp4";
  const std::string log = video.string() + ".ffmpeg.log";
  // The point video stands, and the status names the log of the failed RGB encoder.
  EXPECT_EQ(exportRange(0, 3), "点云视频导出成功；RGB 视频导出失败；日志：" + log);
  EXPECT_EQ(fileNames(output), (std::vector<std::string>{video.filename().string(), fs::path(log).filename().string()}));
  EXPECT_EQ(probe(video), "hevc,Main,160,96,4");
  EXPECT_EQ(lastExport()["rgb"], false);
}

TEST_F(EditorExportTest, FailingVideoEncoderLeavesOnlyItsLog) {
  std::vector<FrameLook> looks = plainFrames(4);
  looks[0].picture = true;
  openRecording(looks);
  // "rawvideo" appears in the video encoder's arguments, so that encoder exits with status 7
  // before reading anything.
  writeRefusingFfmpeg(temp / "bin" / "ffmpeg", "rawvideo", 7);
  setFfmpegPath((temp / "bin" / "ffmpeg").string());
  exporter->settings.format = 1;
  // A picture larger than the pipe holds, so the first write meets the exited encoder.
  exporter->settings.width = 640;
  exporter->settings.height = 384;
  const std::string log = (output / "take_1796983200123.mp4.ffmpeg.log").string();
  // The encoder's exit code is part of the failure status.
  EXPECT_EQ(exportRange(0, 3), "导出失败：FFmpeg 写入失败（退出码 7）；日志：" + log);
  EXPECT_EQ(fileNames(output), std::vector<std::string>{fs::path(log).filename().string()});
  EXPECT_FALSE(exporter->takeRecorded());
}

TEST_F(EditorExportTest, CancelRemovesPartialVideosAndKeepsWrittenPngFrames) {
  std::vector<FrameLook> looks = plainFrames(6);
  looks[0].picture = looks[1].picture = true;
  openRecording(looks);
  // First a ProRes .mov, whose partial file must go, then PNG frames, which stay.
  for (const int format : {2, 0}) {
    SCOPED_TRACE(format);
    fs::remove_all(output);
    fs::create_directories(output);
    exporter->settings.format = format;
    std::string status;
    ASSERT_TRUE(exporter->start(source, 0, 5, kNow, status)) << status;
    // Stops while two of the six frames have been handed over.
    ASSERT_TRUE(stepUntil([this] { return exporter->framesDone() == 2; }, status));
    EXPECT_EQ(status, "导出中... 2 / 6");
    // The video encoder makes its file once the first picture arrives (the RGB encoder waits for
    // more input than two small pictures before it makes its own); the writer writes the PNG
    // frames handed to it.
    const std::vector<std::string> written =
        format == 2 ? std::vector<std::string>{"take_1796983200123.mov.ffmpeg.log", "take_1796983200123.partial.mov"}
                    : std::vector<std::string>{"frame_0.png", "frame_1.png"};
    EXPECT_TRUE(testsupport::within(std::chrono::seconds(20), [&] { return fileNames(output) == written; }))
        << fileNames(output).size();
    exporter->requestCancel();
    ASSERT_TRUE(stepToTheEnd(status));
    EXPECT_EQ(status, "导出已取消");
    EXPECT_FALSE(exporter->takeRecorded());
    // After the cancel no .mov file, partial file or log remains, while the PNG frames already
    // written stay.
    EXPECT_EQ(fileNames(output), format == 2 ? std::vector<std::string>{} : written);
    if (format == 0) {
      for (const std::string& name : written) EXPECT_TRUE(testsupport::readRgbPng((output / name).string())) << name;
    }
  }
}

// An encoder that falls behind, or one that never ends once its input is closed: no step waits
// for it (a step that did would hang here), and a cancel stops it at once instead of letting it
// drain, leaving nothing behind.
TEST_F(EditorExportTest, StepsNeverWaitForTheEncoderAndCancelStopsItAtOnce) {
  openRecording(plainFrames(6));
  exporter->settings.format = 1;
  // Pictures larger than a pipe holds.
  exporter->settings.width = 640;
  exporter->settings.height = 384;
  struct Stuck {
    const char* name;
    const char* encoding;
    bool takesEveryFrame;
  };
  const std::vector<Stuck> encoders = {{"never reads", "exec sleep 1000.314159", false},
                                       {"never ends", "cat >/dev/null; exec sleep 1000.314159", true}};
  const auto encoderRunning = [] {
    // The bracket in "slee[p]" keeps the pattern from matching the command line of the shell that
    // runs pgrep.
    return !shellOutput("pgrep -f 'slee[p] 1000.314159' >/dev/null && echo running").empty();
  };
  for (const Stuck& encoder : encoders) {
    SCOPED_TRACE(encoder.name);
    const fs::path wrapper = temp / "bin" / "ffmpeg";
    exportjobtest::writeStandInFfmpeg(wrapper, encoder.encoding);
    setFfmpegPath(wrapper.string());
    std::string status;
    ASSERT_TRUE(exporter->start(source, 0, 5, kNow, status)) << status;
    if (encoder.takesEveryFrame) {
      ASSERT_TRUE(stepUntil([this] { return exporter->finishing(); }, status));
      EXPECT_EQ(status, media::kExportFinishingStatus);
    } else {
      // One picture being written, one waiting, one in the read-back buffers: then steps pass.
      ASSERT_TRUE(stepUntil([this] { return exporter->framesDone() == 3; }, status));
    }
    // Fifty more steps must return promptly and change nothing: neither the frame count nor the
    // finishing state moves.
    for (int frame = 0; frame < 50; ++frame) exporter->step(source, kNow, status);
    EXPECT_EQ(exporter->finishing(), encoder.takesEveryFrame);
    EXPECT_EQ(exporter->framesDone(), encoder.takesEveryFrame ? 6 : 3);
    EXPECT_TRUE(encoderRunning());

    exporter->requestCancel();
    ASSERT_TRUE(stepToTheEnd(status));
    EXPECT_EQ(status, "导出已取消");
    EXPECT_TRUE(fileNames(output).empty());
    EXPECT_TRUE(testsupport::within(std::chrono::seconds(5), [&] { return !encoderRunning(); }));
  }
}

// After a success the record is kept only for the version and the files that were exported.
TEST_F(EditorExportTest, SuccessIsNotRecordedOverChangesMadeElsewhere) {
  openRecording(plainFrames(4));
  exporter->settings.format = 0;
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::string appended;
  };
  const std::vector<Change> changes = {
      {"version edited",
       [&] {
         json changed = project();
         // Changes the saved version's tracks while the export runs.
         changed[versionName]["tracks"] = {{"fov", {{"0", {{"v", 33.0}}}}}};
         writeFile(temp / "rec" / "take_projects.json", changed.dump());
       },
       "；版本已被外部修改，成功区间未保存"},
      {"version removed",
       [&] {
         json changed = project();
         changed.erase(versionName);
         writeFile(temp / "rec" / "take_projects.json", changed.dump());
       },
       "；版本已被外部修改，成功区间未保存"},
      {"source touched",
       [&] { fs::last_write_time(mainPath, fs::last_write_time(mainPath) + std::chrono::seconds(5)); },
       "；素材已改变，成功区间未保存"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    fs::remove_all(output);
    fs::create_directories(output);
    // Each accepted start renames the version, so each case begins again from the original.
    versionName = kOriginalVersionName;
    setNote(exporter->settings, change.name);
    std::string status;
    ASSERT_TRUE(exporter->start(source, 0, 1, kNow, status)) << status;
    change.apply();
    ASSERT_TRUE(stepToTheEnd(status));
    // The export itself succeeds; only the record is skipped, and the status says why.
    EXPECT_EQ(status, "导出成功: " + output.string() + change.appended);
    EXPECT_FALSE(exporter->takeRecorded());
    EXPECT_FALSE(project().value(versionName, json::object())["editor_0930"].contains("last_successful_export"));
  }
  // No cover is written when the record is skipped.
  EXPECT_FALSE(fs::exists(pcv0930::coverDirectory()) && !fs::is_empty(pcv0930::coverDirectory()));
}

TEST(EditorExportNaming, FramePaths) {
  TempFolder temp;
  const std::string folder = temp.path().string();
  fs::create_directories(temp / "seq_3.png");
  writeFile(temp / "file", "x");
  struct Case {
    std::string path;
    const char* extension;
    int index;
    int frames;
    std::string expected;
  };
  for (const Case& c : {
           // An empty path gives no file name.
           Case{"", ".png", 3, 5, ""},
           Case{folder, ".png", 7, 5, folder + "/frame_7.png"},
           Case{folder + "/", ".jpg", 0, 1, folder + "/frame_0.jpg"},
           Case{folder + "/new/clip.png", ".png", 12, 5, folder + "/new/clip_12.png"},
           Case{folder + "/new2/clip.png", ".png", 12, 1, folder + "/new2/clip.png"},
           Case{folder + "/new3/cloud.ply", ".ply", 12, 5, folder + "/new3/cloud_12.ply"},
           Case{folder, ".ply", 12, 5, folder + "/frame_12.ply"},
           Case{folder + "/a/b/still", ".jpg", 4, 1, folder + "/a/b/still.jpg"},
           Case{folder + "/still.tif", ".jpg", 4, 5, folder + "/still.tif"},
           Case{folder + "/seq.png", ".png", 3, 5, folder + "/seq_3.png/frame_3.png"},
           Case{folder + "/file/x.png", ".png", 1, 1, ""},
       }) {
    SCOPED_TRACE(c.path);
    // A folder gets frame_<index><extension>. A file path gets _<index> before its extension, but
    // only when there are several frames. A single frame, or an extension that differs from the
    // one asked for, keeps the path as given. When the numbered name is already a folder, the
    // frame goes inside it. A path under a regular file gives "".
    EXPECT_EQ(media::exportFramePath(c.path, c.extension, c.index, c.frames), c.expected);
    if (!c.expected.empty()) {
      // Every name returned has a parent folder that exists, so missing folders such as new/ and
      // a/b/ were created.
      EXPECT_TRUE(fs::is_directory(fs::path(c.expected).parent_path()));
    }
  }
}

TEST(EditorExportNote, CountsCodePoints) {
  // Counts code points, not bytes: "备注 ok" is 5, and the four-byte emoji is 1.
  EXPECT_EQ(media::noteCharacters(""), 0u);
  EXPECT_EQ(media::noteCharacters("abc"), 3u);
  EXPECT_EQ(media::noteCharacters("备注 ok"), 5u);
  EXPECT_EQ(media::noteCharacters("😀"), 1u);
}

TEST_F(EditorExportTest, StillsAsJpgAndSvg) {
  openRecording(plainFrames(4));
  source.currentFrame = 2;
  // The still is rendered from currentFrame with currentParams.
  source.currentParams.max_dist = 3.0f;
  std::string status;

  // Into an existing folder, replaced by a second export of the same frame.
  ASSERT_TRUE(exporter->exportStill(source, status)) << status;
  const fs::path jpg = output / "frame_2.jpg";
  EXPECT_EQ(status, "单帧导出成功: " + jpg.string());
  exporter->settings.stillWidth = 200;
  exporter->settings.stillHeight = 120;
  // The second export of the same frame replaces frame_2.jpg at the new size.
  ASSERT_TRUE(exporter->exportStill(source, status)) << status;
  int width = 0;
  int height = 0;
  int channels = 0;
  ASSERT_TRUE(stbi_info(jpg.c_str(), &width, &height, &channels));
  EXPECT_EQ(width, 200);
  EXPECT_EQ(height, 120);
  EXPECT_EQ(channels, 3);

  exporter->settings.stillFormat = 1;
  ASSERT_TRUE(exporter->exportStill(source, status)) << status;
  const std::string svg = readFile(output / "frame_2.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  // Points are drawn as filled shapes carrying a colour.
  EXPECT_NE(svg.find("fill=\"#"), std::string::npos) << svg.substr(0, 400);
  EXPECT_EQ(fileNames(output), (std::vector<std::string>{"frame_2.jpg", "frame_2.svg"}));

  // A folder that does not exist names the file itself.
  exporter->settings.stillFormat = 0;
  exporter->settings.stillFolder = (temp / "new" / "shot").string();
  // When the folder does not exist, its last part becomes the file name, with the still's
  // extension added.
  ASSERT_TRUE(exporter->exportStill(source, status)) << status;
  EXPECT_EQ(status, "单帧导出成功: " + (temp / "new" / "shot.jpg").string());
  EXPECT_EQ(fileNames(temp / "new"), std::vector<std::string>{"shot.jpg"});
}

size_t svgSquares(const std::string& svg) {
  size_t count = 0;
  // Each search starts one character past the last hit, so every "<rect x=" is counted once.
  for (size_t at = svg.find("<rect x="); at != std::string::npos; at = svg.find("<rect x=", at + 1)) ++count;
  return count;
}

// A PLY sequence and a PLY still, read back by Open3D: each file holds the points buildGpuPoints
// gives for its frame's keyframed parameters, and the still as many as its SVG draws squares.
TEST_F(EditorExportTest, PlySequenceAndStillHoldTheFramesPoints) {
  std::vector<FrameLook> looks = plainFrames(6);
  looks[3].coveredColumns = 20;
  openRecording(looks);
  // Sampling ratio 0.5 from frame 0 on, and the max distance keyed to 3.0 at frame 1 and 1.3 at
  // frame 4.
  tracks.samplingRatio.keys[0] = {0.5f, 0};
  tracks.maxDist.keys[1] = {3.0f, 0};
  tracks.maxDist.keys[4] = {1.3f, 0};  // cuts the far columns
  exporter->settings.format = media::kPlySequence;
  // An odd width would be refused for a video, but a PLY sequence never checks it.
  exporter->settings.width = 161;  // not asked for a PLY sequence, so never checked
  EXPECT_EQ(exportRange(1, 4), "导出成功: " + output.string());
  const std::vector<std::string> names{"frame_1.ply", "frame_2.ply", "frame_3.ply", "frame_4.ply"};
  ASSERT_EQ(fileNames(output), names);
  EXPECT_EQ(lastExport()["format"], "ply_sequence");
  const std::string cover = project()[versionName]["editor_0930"]["cover"].value("cache_file", "");
  EXPECT_FALSE(cover.empty());
  // A PLY export still leaves a cover image in the cover directory.
  EXPECT_TRUE(fs::is_regular_file(fs::path(pcv0930::coverDirectory()) / cover)) << cover;

  // The still of frame 2 through a camera far enough back to see every point.
  const fs::path stills = temp / "stills";
  fs::create_directories(stills);
  exporter->settings.stillFolder = stills.string();
  source.currentFrame = 2;
  FrameData frame;
  ASSERT_TRUE(reader.readFrame(2, frame, false));
  source.currentParams = paramsForFrameIndex(2, frame, reader.baseMetaJson(), tracks);
  // A camera 9 back with a 30° field of view, so that every point of the frame falls inside the
  // SVG.
  source.currentParams.camera_pos = {0.0f, 0.0f, 9.0f};
  source.currentParams.fov = 30.0f;
  std::string status;
  exporter->settings.stillFormat = media::kStillPly;
  ASSERT_TRUE(exporter->exportStill(source, status)) << status;
  EXPECT_EQ(status, "单帧导出成功: " + (stills / "frame_2.ply").string());
  exporter->settings.stillFormat = media::kStillSvg;
  ASSERT_TRUE(exporter->exportStill(source, status)) << status;

  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back((output / name).string());
  paths.push_back((stills / "frame_2.ply").string());
  // Every file is read with Open3D in one call, keyed by path.
  const std::map<std::string, plytest::Cloud> clouds = plytest::readWithOpen3d(paths);
  std::vector<size_t> counts;
  for (int index = 1; index <= 4; ++index) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(reader.readFrame(static_cast<size_t>(index), frame, false));
    const RenderParams params = paramsForFrameIndex(index, frame, reader.baseMetaJson(), tracks);
    const plytest::Cloud& cloud = clouds.at((output / names[static_cast<size_t>(index - 1)]).string());
    // Each file holds the points buildGpuPoints gives for that frame's keyed max distance and
    // sampling ratio.
    EXPECT_EQ(cloud.points.size(), buildGpuPoints(frame, params.max_dist, params.sampling_ratio).size());
    // The header comments hold the source at index 0, the frame at 1 and the timecode at 2.
    EXPECT_EQ(cloud.comments.at(1), "frame " + std::to_string(index));
    EXPECT_EQ(cloud.comments.at(2), "timecode 01:00:00:0" + std::to_string(index));
    counts.push_back(cloud.points.size());
  }
  EXPECT_GT(counts[0], 0u);
  EXPECT_EQ(counts[1], counts[0]) << "same points, another distance";
  EXPECT_LT(counts[2], counts[1]) << "frame 3 covers fewer columns";
  EXPECT_LT(counts[3], counts[1]) << "frame 4 is cut at 1.3 m";
  const plytest::Cloud& still = clouds.at((stills / "frame_2.ply").string());
  EXPECT_EQ(still.points.size(), counts[1]);
  // The SVG of the same still draws one square per point.
  EXPECT_EQ(still.points.size(), svgSquares(readFile(stills / "frame_2.svg")));
  EXPECT_EQ(still.comments.at(0), "source take.pcv");
}

// PLY frames replace an earlier export's frames as PNG frames do, but one that cannot be written
// whole fails the export and leaves nothing under its name.
TEST_F(EditorExportTest, PlyFramesReplaceEarlierOnesOnlyWhenWrittenWhole) {
  openRecording(plainFrames(4));
  exporter->settings.format = media::kPlySequence;
  // An earlier frame_1.ply must be replaced, while a folder with contents stands where frame_2.ply
  // should go.
  writeFile(output / "frame_1.ply", "earlier");
  fs::create_directories(output / "frame_2.ply" / "in the way");
  // The export stops at frame 2 with a message naming it, so frame 3 is never written.
  EXPECT_EQ(exportRange(1, 3), "导出失败：无法保存 PLY 文件：" + (output / "frame_2.ply").string());
  // frame_1.ply was replaced with the new frame.
  EXPECT_NE(readFile(output / "frame_1.ply"), "earlier");
  EXPECT_EQ(fileNames(output), (std::vector<std::string>{"frame_1.ply", "frame_2.ply"}));
  EXPECT_TRUE(fs::is_directory(output / "frame_2.ply"));
  // Nothing is recorded for the failed export.
  EXPECT_FALSE(project()[versionName]["editor_0930"].contains("last_successful_export"));
}

TEST_F(EditorExportTest, StillRefusalsLeaveNoFile) {
  openRecording(plainFrames(4));
  source.currentFrame = 1;
  struct Refusal {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Refusal> refusals = {
      {"frame past the end", [&] { source.currentFrame = 4; }, "单帧导出失败：无法读取当前帧"},
      {"zero width", [&] { exporter->settings.stillWidth = 0; }, "单帧导出失败：单帧输出参数无效"},
      {"no folder", [&] { exporter->settings.stillFolder.clear(); }, "单帧导出失败：单帧输出参数无效"},
      {"beyond the texture limit", [&] { exporter->settings.stillWidth = media::maxTextureSize() + 1; },
       "单帧导出失败：JPG 分辨率超过本机支持范围"},
      {"svg into a folder named like the file",
       [&] {
         exporter->settings.stillFormat = 1;
         exporter->settings.stillFolder = (output / "x.svg").string();
         // The still's own path is taken by a folder, so the write fails.
         fs::create_directories(output / "x.svg" / "frame_1.svg");
       },
       "单帧导出失败："},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    fs::remove_all(output);
    fs::create_directories(output);
    // Every case starts from a valid JPG still into an empty output folder.
    exporter->settings.stillFormat = 0;
    exporter->settings.stillFolder = output.string();
    exporter->settings.stillWidth = kWidth;
    exporter->settings.stillHeight = kHeight;
    source.currentFrame = 1;
    refusal.arrange();
    std::string status;
    EXPECT_FALSE(exporter->exportStill(source, status));
    EXPECT_TRUE(startsWith(status, refusal.expected)) << status;
    // Only folders may remain, the one a case made itself included; a file of any kind means the
    // refusal wrote something.
    for (const auto& entry : fs::recursive_directory_iterator(output)) {
      EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
  }
}

}  // namespace
