// The in-editor export end to end: the real editor under Xvfb, clicked with xdotool, exports a
// recording with RGB pictures to a video with its RGB video (checked with ffprobe and in the
// project file) and a still; "<< 返回" during an export keeps the editor, and cancelling removes
// the partial files.
#include <stb_image.h>

#include "gui_smoke_support.h"
#include "sample_scene.h"

namespace {

constexpr int kFrames = 12;
constexpr int kLongFrames = 480;
constexpr int kExportVideoX = 642;
constexpr int kExportStillX = 752;
// The video dialog of a recording with pictures, centred on the viewport.
constexpr int kVideoDialogTitleX = 1050;
constexpr int kVideoDialogTitleY = 287;
constexpr int kVideoWidthX = 562;
constexpr int kVideoWidthY = 414;
constexpr int kExportAllX = 672;
constexpr int kDialogButtonsRowY = 686;
// The progress dialog.
constexpr int kProgressTitleX = 980;
constexpr int kProgressTitleY = 458;
constexpr int kProgressCancelX = 652;
constexpr int kProgressCancelY = 538;
// The still dialog.
constexpr int kStillDialogTitleX = 1040;
constexpr int kStillDialogTitleY = 420;
constexpr int kStillWidthX = 612;
constexpr int kStillWidthY = 524;
constexpr int kStillExportX = 602;
constexpr int kStillExportY = 577;

// Frames of the fixture recording, each with a 64 x 48 JPEG picture, their timecodes from 02:00:00:00.
std::vector<pcvwrite::Frame> framesWithPictures(int count) {
  std::vector<uint8_t> rgb(64 * 48 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> picture = samples::encodeJpeg(rgb, 64, 48, 90);
  std::vector<pcvwrite::Frame> frames;
  for (int i = 0; i < count; ++i) {
    pcvwrite::Frame frame;
    char timecode[32];
    std::snprintf(timecode, sizeof timecode, "02:00:%02d:%02d", i / 24 % 60, i % 24);
    frame.metaJson = nlohmann::json{{"depth_width", 64}, {"depth_height", 48}, {"fx", 60}, {"fy", 60}, {"cx", 32},
                                    {"cy", 24}, {"capture_index", i}, {"timecode", timecode}}
                         .dump();
    frame.depth.assign(64 * 48, static_cast<uint16_t>(1200 + i % 24));
    frame.kind = pcvwrite::FrameKind::Frm3;
    frame.rgbJpeg = picture;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string shellOutput(const std::string& command) {
  std::string output = testsupport::commandOutput(command);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// "codec,width,height,frames" of the first video stream.
std::string probe(const std::string& file) {
  return shellOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + file + "'");
}

// A number field's text entry through Ctrl and a press, then the text and Enter.
bool typeIntoNumber(int x, int y, const std::string& text) {
  const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                              " sleep 0.3 keydown ctrl sleep 0.2 mousedown 1 sleep 0.3 mouseup 1 sleep 0.2 keyup ctrl"
                              " sleep 0.3 type --delay 60 '" + text + "' && xdotool sleep 0.2 key Return >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A dialog's title bar: the active title colour of the dark style.
bool titleBarAt(const Screenshot& shot, int x, int y) {
  const uint32_t pixel = shot.pixel(x, y);
  return blue(pixel) > 100 && blue(pixel) > red(pixel) + 50;
}

class GuiExport : public GuiVideoEditor {
 protected:
  void SetUp() override {
    GuiVideoEditor::SetUp();
    ASSERT_TRUE(pcvwrite::writeRecording(samples + "/clip", framesWithPictures(kFrames), 0, pcvwrite::IndexStyle::Embedded));
  }

  std::string stderrText() const { return apptest::readText(temp / "stderr.txt"); }

  // The files of the samples folder whose names contain part.
  std::vector<std::string> filesWith(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(samples)) {
      const std::string name = entry.path().filename().string();
      if (name.find(part) != std::string::npos) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  bool dialogShown(int x, int y) { return titleBarAt(shoot(), x, y); }
  bool progressShown() { return dialogShown(kProgressTitleX, kProgressTitleY); }

  void openVideoDialog() {
    ASSERT_FALSE(dialogShown(kVideoDialogTitleX, kVideoDialogTitleY));
    ASSERT_TRUE(clickAt(kExportVideoX, kControlRowY, 0.3));
    ASSERT_TRUE(waitFor([&] { return dialogShown(kVideoDialogTitleX, kVideoDialogTitleY); }, 60s)) << stderrText();
  }

  // The version entry holding the success record, or null.
  nlohmann::json recordedExport() const {
    const nlohmann::json project = nlohmann::json::parse(projectText(), nullptr, false);
    if (!project.is_object()) return nullptr;
    for (const auto& [name, entry] : project.items()) {
      if (!entry.is_object()) continue;
      const nlohmann::json editorRecord = entry.value("editor_0930", nlohmann::json::object());
      if (editorRecord.is_object() && editorRecord.contains("last_successful_export")) {
        return editorRecord["last_successful_export"];
      }
    }
    return nullptr;
  }
};

TEST_F(GuiExport, VideoWithItsRgbVideoThenAStill) {
  openClip();
  openVideoDialog();
  savePng(shoot(), "app_gui_smoke_export_video_dialog.png");
  ASSERT_TRUE(typeIntoNumber(kVideoWidthX, kVideoWidthY, "160"));
  ASSERT_TRUE(clickAt(kExportAllX, kDialogButtonsRowY, 0.3));

  const auto finished = [&] {
    return !recordedExport().is_null() && filesWith(".partial").empty() && filesWith("_rgb.mp4").size() == 1;
  };
  ASSERT_TRUE(waitFor(finished, 120s)) << projectText() << stderrText();
  const nlohmann::json record = recordedExport();
  EXPECT_EQ(record.value("start_frame", -1), 0);
  EXPECT_EQ(record.value("end_frame", -1), kFrames - 1);
  EXPECT_EQ(record.value("format", ""), "mov");
  EXPECT_EQ(record.value("width", 0), 160);
  EXPECT_EQ(record.value("height", 0), 96);
  EXPECT_TRUE(record.value("rgb", false));

  const std::vector<std::string> rgbVideos = filesWith("_rgb.mp4");
  const std::string video = rgbVideos.front().substr(0, rgbVideos.front().size() - 8) + ".mov";
  ASSERT_TRUE(fs::exists(video)) << video;
  const std::string videoProbe = probe(video);
  EXPECT_NE(videoProbe.find(",160,96," + std::to_string(kFrames)), std::string::npos) << videoProbe;
  const std::string rgbProbe = probe(rgbVideos.front());
  EXPECT_NE(rgbProbe.find("," + std::to_string(kFrames)), std::string::npos) << rgbProbe;
  EXPECT_EQ(rgbProbe.rfind("h264,", 0), 0u) << rgbProbe;

  // The still of the current frame, 500 wide.
  ASSERT_FALSE(dialogShown(kStillDialogTitleX, kStillDialogTitleY));
  ASSERT_TRUE(clickAt(kExportStillX, kControlRowY, 0.3));
  ASSERT_TRUE(waitFor([&] { return dialogShown(kStillDialogTitleX, kStillDialogTitleY); }, 60s)) << stderrText();
  savePng(shoot(), "app_gui_smoke_export_still_dialog.png");
  ASSERT_TRUE(typeIntoNumber(kStillWidthX, kStillWidthY, "500"));
  ASSERT_TRUE(clickAt(kStillExportX, kStillExportY, 0.3));
  const std::string still = samples + "/frame_0.jpg";
  ASSERT_TRUE(waitFor([&] { return fs::exists(still) && filesWith(".partial-").empty(); }, 60s)) << stderrText();
  int width = 0;
  int height = 0;
  int channels = 0;
  ASSERT_TRUE(stbi_info(still.c_str(), &width, &height, &channels));
  EXPECT_EQ(width, 500);
  EXPECT_EQ(height, 300);
  EXPECT_TRUE(waitFor([&] { return !dialogShown(kStillDialogTitleX, kStillDialogTitleY); }, 60s));

  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(60s), 0) << stderrText();
}

TEST_F(GuiExport, CancelRemovesThePartialFilesAndBackOrCloseDuringAnExportKeepItRunning) {
  // Long enough at 960 x 576 to be interrupted.
  ASSERT_TRUE(pcvwrite::writeRecording(samples + "/clip", framesWithPictures(kLongFrames), 0,
                                       pcvwrite::IndexStyle::Embedded));
  openClip();
  const auto startSlowExport = [&] {
    openVideoDialog();
    ASSERT_TRUE(typeIntoNumber(kVideoWidthX, kVideoWidthY, "960"));
    ASSERT_TRUE(clickAt(kExportAllX, kDialogButtonsRowY, 0.3));
    ASSERT_TRUE(waitFor([&] { return progressShown() && filesWith(".partial.mov").size() == 1; }, 60s))
        << stderrText();
  };
  const auto cleanedUp = [&] {
    return !progressShown() && filesWith(".partial").empty() && filesWith(".ffmpeg.log").empty();
  };

  ASSERT_NO_FATAL_FAILURE(startSlowExport());
  savePng(shoot(), "app_gui_smoke_export_progress.png");
  ASSERT_TRUE(clickAt(kProgressCancelX, kProgressCancelY, 1.5));
  EXPECT_TRUE(waitFor(cleanedUp, 120s)) << stderrText();
  EXPECT_TRUE(filesWith(".mov").empty());
  EXPECT_TRUE(recordedExport().is_null());

  // "<< 返回" lies behind the progress dialog: the editor stays and the export goes on.
  ASSERT_NO_FATAL_FAILURE(startSlowExport());
  ASSERT_TRUE(clickAt(kBackX, kBackY, 1.5));
  ASSERT_EQ(filesWith(".partial.mov").size(), 1u) << "the export ended before the test could interrupt it";
  EXPECT_TRUE(progressShown());
  EXPECT_TRUE(recordedExport().is_null());

  // Closing the window cancels the export, and the program ends once it has stopped.
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(120s), 0) << stderrText();
  EXPECT_TRUE(filesWith(".partial").empty());
  EXPECT_TRUE(filesWith(".ffmpeg.log").empty());
  EXPECT_TRUE(filesWith(".mov").empty());
  EXPECT_TRUE(recordedExport().is_null());
}

}  // namespace
