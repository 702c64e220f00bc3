/*
 * Writes the sample library once for the whole suite and checks it in three ways: against the
 * plans in `samples::libraryPlan()` and `samples::photoPlan()`, by reading every recording back
 * with `PcvReader` and every photo with the `pcp` loaders, and by writing it again and comparing
 * bytes. The fixture's static members hold the folder, the list of written lines and whether
 * writing succeeded, so each test reads the same files. The `SamplesTool` tests run the built
 * `tessaline-samples` program through a shell and check its exit status, its output and that it
 * leaves folders as they were.
 */
#include "sample_library.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "pcp_capture.h"
#include "pcv_reader.h"

namespace fs = std::filesystem;

namespace {

// Each recording must report this many frames, and the readers check its first and last frame, 0
// and kFrames - 1.
constexpr size_t kFrames = 12;  // enough for three segments of four frames

// `mkdtemp` replaces the trailing XXXXXX in place, so `pattern` becomes the new folder's path; an
// empty path means no folder could be made.
fs::path freshFolder(const std::string& label) {
  std::string pattern = (fs::temp_directory_path() / ("tessaline-" + label + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::vector<uint8_t> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any kind other than Frm1 or Frm2 is named FRM3, matching the strings the reader reports in
// `FrameData::kind`.
std::string kindName(pcvwrite::FrameKind kind) {
  return kind == pcvwrite::FrameKind::Frm1 ? "FRM1" : kind == pcvwrite::FrameKind::Frm2 ? "FRM2" : "FRM3";
}

// Turns an 11-character "HH:MM:SS:FF" timecode into a count of frames at 24 per second (86400 =
// 3600 × 24, 1440 = 60 × 24), e.g. "01:00:00:10" gives 86400 + 10 = 86410; any other length gives
// -1, and `std::stoll` throws on fields that are not numbers.
int64_t clockOf(const std::string& timecode) {
  if (timecode.size() != 11) return -1;
  return std::stoll(timecode.substr(0, 2)) * 86400 + std::stoll(timecode.substr(3, 2)) * 1440 +
         std::stoll(timecode.substr(6, 2)) * 24 + std::stoll(timecode.substr(9, 2));
}

// The library is written once per suite rather than per test; the static pointers live from
// `SetUpTestSuite` to `TearDownTestSuite`, and tests that need the files first assert `written_`.
class SampleLibrary : public ::testing::Test {
 protected:
  // Writes the library with the options' default thread count; `RepeatedRunsWriteIdenticalBytes`
  // writes it again with one thread and compares against `lines_` and these files.
  static void SetUpTestSuite() {
    folder_ = new fs::path(freshFolder("samples"));
    samples::LibraryOptions options;
    options.maxFramesPerRecording = kFrames;
    std::vector<std::string> written;
    std::string error;
    written_ = samples::writeLibrary(folder_->string(), options, written, error);
    lines_ = new std::vector<std::string>(written);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*folder_, ignored);
    delete folder_;
    delete lines_;
  }
  // A recording's file is its plan name plus ".pcv" in the suite folder; a sidecar index, when
  // planned, is that path plus ".idx".
  static fs::path recordingPath(const samples::RecordingPlan& plan) { return *folder_ / (plan.name + ".pcv"); }

  static fs::path* folder_;
  static std::vector<std::string>* lines_;
  static bool written_;
};

fs::path* SampleLibrary::folder_ = nullptr;
std::vector<std::string>* SampleLibrary::lines_ = nullptr;
bool SampleLibrary::written_ = false;

TEST_F(SampleLibrary, PlanCoversEveryKindIndexStyleAndLayout) {
  std::set<std::string> kinds;
  std::set<int> indexStyles;
  bool segmented = false, fullSize = false;
  for (const samples::RecordingPlan& plan : samples::libraryPlan()) {
    kinds.insert(kindName(plan.kind));
    indexStyles.insert(static_cast<int>(plan.index));
    // At least one plan must have three or more segments, which kFrames = 12 allows at four frames
    // each.
    segmented |= plan.segmentCount >= 3;
    fullSize |= plan.width == 640 && plan.height == 576;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"FRM1", "FRM2", "FRM3"}));
  EXPECT_EQ(indexStyles.size(), 3u);
  EXPECT_TRUE(segmented);
  EXPECT_TRUE(fullSize);
}

// Checks each recording through `PcvReader` against its plan, then looks at the raw bytes for the
// index style, which the reader does not expose.
TEST_F(SampleLibrary, EveryRecordingOpensAndDecodesAsPlanned) {
  ASSERT_TRUE(written_);
  EXPECT_EQ(lines_->size(), samples::libraryPlan().size() + samples::photoPlan().size());
  for (const samples::RecordingPlan& plan : samples::libraryPlan()) {
    SCOPED_TRACE(plan.name);
    const fs::path path = recordingPath(plan);
    PcvReader reader;
    ASSERT_TRUE(reader.open(path.string())) << reader.error();
    EXPECT_EQ(reader.frameCount(), kFrames);
    EXPECT_EQ(reader.segmentCount(), plan.segmentCount);

    // The index style is visible only in the files: a sidecar, a KVIDX2 trailer, or neither.
    const std::vector<uint8_t> bytes = fileBytes(path);
    ASSERT_GE(bytes.size(), 24u);
    // The embedded index is recognised by the six bytes "KVIDX2" starting 24 bytes before the end
    // of the file; the size check above keeps `bytes.end() - 24` inside the buffer.
    const bool trailer = std::string(bytes.end() - 24, bytes.end() - 18) == "KVIDX2";
    EXPECT_EQ(trailer, plan.index == pcvwrite::IndexStyle::Embedded);
    EXPECT_EQ(fs::exists(path.string() + ".idx"), plan.index == pcvwrite::IndexStyle::Sidecar);

    // Only the first and last frame are decoded, which is enough to cover the start and end of a
    // segmented recording.
    for (size_t index : {size_t{0}, kFrames - 1}) {
      SCOPED_TRACE(index);
      FrameData frame;
      ASSERT_TRUE(reader.readFrame(index, frame, true));
      EXPECT_EQ(frame.kind, kindName(plan.kind));
      EXPECT_EQ(frame.width, plan.width);
      EXPECT_EQ(frame.height, plan.height);
      ASSERT_EQ(frame.depth.size(), size_t{plan.width} * plan.height);
      // Intrinsics scale with the depth size, e.g. a 320-pixel-wide plan expects fx = 504.2 × 320
      // / 640 = 252.1.
      EXPECT_NEAR(frame.fx, 504.2 * plan.width / 640, 1e-3);
      EXPECT_NEAR(frame.cy, 290.4 * plan.height / 576, 1e-3);

      const size_t holes = static_cast<size_t>(std::count(frame.depth.begin(), frame.depth.end(), 0));
      EXPECT_GT(holes, frame.depth.size() / 100);      // edges, far corridor, dropouts
      EXPECT_LT(holes, frame.depth.size() * 6 / 10);   // but mostly measured
      // A zero sample is a hole and is allowed; any other sample must lie in 200..5400.
      const auto implausible = std::find_if(frame.depth.begin(), frame.depth.end(),
                                            [](uint16_t sample) { return sample != 0 && (sample < 200 || sample > 5400); });
      // gtest evaluates the streamed message only when the check fails, so `*implausible` is read
      // only when it points at a real sample.
      EXPECT_TRUE(implausible == frame.depth.end()) << *implausible;

      EXPECT_EQ(reader.hasRgb(index), plan.kind == pcvwrite::FrameKind::Frm3);
      if (plan.kind != pcvwrite::FrameKind::Frm3) {
        EXPECT_TRUE(frame.rgbJpeg.empty());
        continue;
      }
      // Frm3 frames carry a JPEG picture, which must decode as 640 × 360 whatever the depth size;
      // `channels` reports the file's own channel count, not the 3 requested.
      int width = 0, height = 0, channels = 0;
      stbi_uc* pixels = stbi_load_from_memory(frame.rgbJpeg.data(), static_cast<int>(frame.rgbJpeg.size()), &width,
                                              &height, &channels, 3);
      ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
      EXPECT_EQ(width, 640);
      EXPECT_EQ(height, 360);
      EXPECT_EQ(channels, 3);
      stbi_image_free(pixels);
    }
  }
}

TEST_F(SampleLibrary, PhotoPlanHasColourPicturesAndALegacyPair) {
  size_t pcp = 0, legacy = 0, colour = 0;
  bool fullSizePicture = false;
  for (const samples::PhotoPlan& plan : samples::photoPlan()) {
    (plan.form == samples::PhotoForm::Pcp ? pcp : legacy) += 1;
    // Adding a bool adds 0 or 1, so only PCP plans in colour mode are counted.
    colour += plan.colorMode && plan.form == samples::PhotoForm::Pcp;
    fullSizePicture |= plan.width == 640 && plan.height == 576 && plan.pictureWidth == 1280 && plan.pictureHeight == 1152;
  }
  EXPECT_GE(pcp, 2u);
  EXPECT_EQ(legacy, 1u);
  EXPECT_GE(colour, 1u);
  EXPECT_TRUE(fullSizePicture);
}

TEST_F(SampleLibrary, EveryPhotoLoadsWithColouredPointsInRange) {
  ASSERT_TRUE(written_);
  for (const samples::PhotoPlan& plan : samples::photoPlan()) {
    SCOPED_TRACE(plan.name);
    const samples::PhotoFiles files = samples::photoFiles(folder_->string(), plan);
    pcp::CaptureData capture;
    const bool isPcp = plan.form == samples::PhotoForm::Pcp;
    ASSERT_TRUE(isPcp ? pcp::loadPcp(files.capture, "", capture) : pcp::loadLegacy(files.capture, files.json, capture))
        << capture.error;
    EXPECT_TRUE(capture.error.empty()) << capture.error;
    EXPECT_EQ(capture.isPcp, isPcp);
    EXPECT_EQ(capture.hasViewFov, isPcp);  // PCP samples use the newer camera model, legacy the older
    EXPECT_EQ(capture.depthWidth, plan.width);
    EXPECT_EQ(capture.depthHeight, plan.height);
    EXPECT_EQ(capture.metadata["color_mode"], plan.colorMode);
    EXPECT_NEAR(pcp::jsonFloat(capture.metadata, "fx", 0), 504.2 * plan.width / 640, 1e-3);

    const size_t pixels = size_t{plan.width} * plan.height;
    // Between 40% and 99% of the depth pixels become points, e.g. for 640 × 576 = 368640 pixels,
    // more than 147456 and fewer than 364953.
    EXPECT_GT(capture.points.size(), pixels * 4 / 10);  // mostly measured, as the recordings are
    EXPECT_LT(capture.points.size(), pixels * 99 / 100);
    ASSERT_EQ(capture.pixelIndices.size(), capture.points.size());
    EXPECT_TRUE(std::is_sorted(capture.pixelIndices.begin(), capture.pixelIndices.end()));
    for (const pcp::Vec3& point : capture.points) {
      ASSERT_GE(point.z, 0.2f);
      ASSERT_LE(point.z, 5.4f);
      ASSERT_LT(std::fabs(point.x), point.z * 1.5f);  // inside the camera's field of view
      ASSERT_LT(std::fabs(point.y), point.z * 1.5f);
    }

    // The legacy texture is read only in colour mode; PCP pictures always give colours.
    if (!isPcp && !plan.colorMode) continue;
    // From here only captures that must carry colours are checked: every PCP photo and legacy
    // photos in colour mode.
    ASSERT_EQ(capture.colors.size(), capture.points.size());
    // Compares the channel sums of the brightest and darkest points; darkest starts at 3 so that
    // any real sum below it replaces it.
    double brightest = 0, darkest = 3;
    for (const pcp::Vec3& colour : capture.colors) {
      brightest = std::max<double>(brightest, colour.x + colour.y + colour.z);
      darkest = std::min<double>(darkest, colour.x + colour.y + colour.z);
    }
    EXPECT_GT(brightest - darkest, 0.5);  // a lit, shaded scene, not one flat colour
  }
}

// A loader refuses recordings whose frames disagree with frame 0; the samples must pass.
TEST_F(SampleLibrary, MetadataIsConsecutiveAndConsistentWithFrameZero) {
  ASSERT_TRUE(written_);
  for (const samples::RecordingPlan& plan : samples::libraryPlan()) {
    SCOPED_TRACE(plan.name);
    PcvReader reader;
    ASSERT_TRUE(reader.open(recordingPath(plan).string())) << reader.error();
    // Parsing with exceptions off gives a discarded value instead of throwing, which `is_object()`
    // then rejects.
    const nlohmann::json base = nlohmann::json::parse(reader.baseMetaJson(), nullptr, false);
    ASSERT_TRUE(base.is_object());
    EXPECT_EQ(base["recorded_fps"], 24);
    EXPECT_EQ(base["depth_width"], plan.width);
    EXPECT_EQ(base["depth_height"], plan.height);
    const int64_t firstClock = clockOf(base["timecode"].get<std::string>());
    EXPECT_EQ(firstClock, plan.startClock);
    for (size_t i = 0; i < reader.frameCount(); ++i) {
      SCOPED_TRACE(i);
      std::string text;
      ASSERT_TRUE(reader.readMeta(i, text));
      const nlohmann::json meta = nlohmann::json::parse(text, nullptr, false);
      ASSERT_TRUE(meta.is_object());
      // Frame i must carry frame 0's capture_index plus i and a timecode exactly i frames later,
      // e.g. frame 3 of a recording starting at 01:00:00:00 must read 01:00:00:03.
      EXPECT_EQ(meta["capture_index"].get<uint64_t>(), base["capture_index"].get<uint64_t>() + i);
      EXPECT_EQ(clockOf(meta["timecode"].get<std::string>()), firstClock + static_cast<int64_t>(i));
      for (const char* key : {"depth_width", "depth_height", "recorded_fps"}) EXPECT_EQ(meta[key], base[key]) << key;
    }
  }
}

// Also with another thread count: the split of frames between threads must not change a byte.
TEST_F(SampleLibrary, RepeatedRunsWriteIdenticalBytes) {
  ASSERT_TRUE(written_);
  const fs::path again = freshFolder("samples-again");
  samples::LibraryOptions options;
  options.maxFramesPerRecording = kFrames;
  // One thread here, against the suite's default, so a difference in how frames are split between
  // threads would show up as different bytes.
  options.threads = 1;
  std::vector<std::string> written;
  std::string error;
  ASSERT_TRUE(samples::writeLibrary(again.string(), options, written, error)) << error;
  EXPECT_EQ(written, *lines_);

  std::set<std::string> names, namesAgain;
  // The same set of file names in both folders, then each file compared byte for byte; a name
  // missing from the second folder reads as empty and fails the comparison.
  for (const fs::directory_entry& entry : fs::directory_iterator(*folder_)) names.insert(entry.path().filename());
  for (const fs::directory_entry& entry : fs::directory_iterator(again)) namesAgain.insert(entry.path().filename());
  EXPECT_EQ(names, namesAgain);
  for (const std::string& name : names) EXPECT_TRUE(fileBytes(*folder_ / name) == fileBytes(again / name)) << name;
  fs::remove_all(again);
}

struct RunResult {
  int status = -1;
  std::string output;
};

// Run in workingFolder when one is given, so that anything taken for a relative folder lands there.
RunResult runSamplesTool(const std::vector<std::string>& arguments, const fs::path& workingFolder = {}) {
  // The program is found under TESSALINE_BUILD_DIR, or under the current folder when that is
  // unset.
  const char* buildDir = std::getenv("TESSALINE_BUILD_DIR");
  std::string command = std::string(buildDir ? buildDir : ".") + "/tools/tessaline-samples";
  if (!workingFolder.empty()) {
    // The program path is made absolute before the `cd`, since a relative build path would no
    // longer resolve from the working folder.
    command = "cd '" + workingFolder.string() + "' && '" + fs::absolute(command).string() + "'";
  }
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  // Standard error is merged into the pipe so that refusal and usage messages land in `output`.
  command += " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  const int status = pclose(pipe);
  // `pclose` gives a wait status; a normal exit gives its exit code, while a failed `popen` or a
  // death by signal leaves -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Both refusals must exit with status 1 and print their message, and the scratch folder must still
// hold only notes.txt afterwards, so neither run created anything.
TEST(SamplesTool, RefusesBadOutputFoldersWithAMessage) {
  const fs::path scratch = freshFolder("samples-tool");
  std::ofstream(scratch / "notes.txt") << "keep me";

  const RunResult nonEmpty = runSamplesTool({scratch.string()});
  EXPECT_EQ(nonEmpty.status, 1);
  EXPECT_NE(nonEmpty.output.find("not empty"), std::string::npos) << nonEmpty.output;

  // The output path goes through a regular file, so the tool cannot create it.
  const RunResult underAFile = runSamplesTool({(scratch / "notes.txt" / "library").string()});
  EXPECT_EQ(underAFile.status, 1);
  EXPECT_NE(underAFile.output.find("Cannot create"), std::string::npos) << underAFile.output;

  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(scratch), fs::directory_iterator()).size(), 1u);
  fs::remove_all(scratch);
}

// Help, a wrong count of arguments and anything that looks like an option: usage or a refusal, and
// no folder of that name.
TEST(SamplesTool, OptionsAreNeverTakenForTheOutputFolder) {
  const fs::path scratch = freshFolder("samples-options");
  const std::string usage = "Usage: tessaline-samples OUTPUT_FOLDER\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string printed;
  };
  // Help exits with 0 and prints usage; a wrong number of arguments exits with 2 and prints usage;
  // anything starting with "-" exits with 2 as an unknown option.
  const std::vector<Case> cases{
      {{"--help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{}, 2, usage},
      {{"a", "b"}, 2, usage},
      {{"--output"}, 2, "tessaline-samples: unknown option --output"},
      {{"-"}, 2, "tessaline-samples: unknown option -"},
  };
  for (const Case& c : cases) {
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
    // Each run uses the scratch folder as its working folder, so an argument taken as a relative
    // output folder would create it there and fail the `is_empty` check.
    const RunResult run = runSamplesTool(c.arguments, scratch);
    EXPECT_EQ(run.status, c.status) << label;
    // `rfind(printed, 0)` finds a match only at position 0, so this checks that the output starts
    // with the expected text.
    EXPECT_EQ(run.output.rfind(c.printed, 0), 0u) << label << ": " << run.output;
    EXPECT_TRUE(fs::is_empty(scratch)) << label;
  }
  fs::remove_all(scratch);
}

}  // namespace
