// The batch export of the real editor under xvfb-run: two recordings and a photo marked in the
// browser's selection mode and exported by child processes of the program; a run cancelled with
// "取消剩余任务"; a close refused while a run is being cancelled.
#include "gui_smoke_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "pcp_writer.h"

namespace {

// Screen positions on the 1600 x 1000 window: the first three cards of the grid with their marks,
// the browser's bar, and the task window (960 x 690, centred) with its list and bottom bar.
constexpr int kCardX[] = {610, 890, 1169};
constexpr int kCardY = 155;
constexpr int kMarkX[] = {499, 779, 1059};
constexpr int kMarkY = 99;
constexpr int kBatchButtonX = 136;
constexpr int kExportSettingsX = 295;
constexpr int kLeaveX = 404;
constexpr int kTitleBarX = 800;
constexpr int kTitleBarY = 167;
constexpr int kFirstTaskX = 380;
constexpr int kFirstTaskY = 233;
constexpr int kVideoNoteX = 968;
constexpr int kVideoNoteY = 585;
constexpr int kTaskBarY = 809;
constexpr int kStartX = 369;
constexpr int kCancelRestX = 750;
constexpr int kBackToSelectionX = 609;
// The cards' second line, where "已保存 N 个版本" is right-aligned.
constexpr int kVersionsLineY = 270;

// A press held long enough to span a frame even on a loaded machine: a press and release within
// one frame may not reach the GUI library as a click.
bool near(uint32_t pixel, int r, int g, int b) {
  return std::abs(red(pixel) - r) < 12 && std::abs(static_cast<int>((pixel >> 8) & 0xff) - g) < 12 &&
         std::abs(blue(pixel) - b) < 12;
}

std::vector<pcvwrite::Frame> longTakeFrames(int count) {
  std::vector<pcvwrite::Frame> frames;
  for (int i = 0; i < count; ++i) {
    pcvwrite::Frame frame;
    frame.metaJson = R"({"depth_width":64,"depth_height":48,"fx":60,"fy":60,"cx":32,"cy":24,"capture_index":)" +
                     std::to_string(i) + "}";
    frame.depth.assign(64 * 48, static_cast<uint16_t>(900 + i % 400));
    frames.push_back(frame);
  }
  return frames;
}

// ffprobe's "codec_type,width,height" of the first stream.
std::string probe(const std::string& file) {
  const std::string command = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_type,width,height "
                              "-of csv=p=0 '" + file + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

class GuiBatch : public GuiSmoke {
 protected:
  void SetUp() override {
    GuiSmoke::SetUp();
    fs::create_directories(folder);
    // Long enough for a run to be cancelled while it exports at a large size.
    ASSERT_TRUE(pcvwrite::writeRecording(folder + "/clip_a", longTakeFrames(400), 0, pcvwrite::IndexStyle::Embedded));
    ASSERT_TRUE(pcvwrite::writeRecording(folder + "/clip_b", takeFrames(2), 0, pcvwrite::IndexStyle::Embedded));
    pcpwrite::Photo photo;
    photo.metaJson = R"({"depth_width":8,"depth_height":6,"fx":10,"fy":10,"cx":4,"cy":3,"fov_half_deg":20})";
    photo.depth.assign(48, 1500);
    ASSERT_TRUE(pcpwrite::writePcp(folder + "/shot.pcp", photo));
  }
  void TearDown() override {
    if (editor && window) {
      sendDeleteWindow(display, window);
      editor->waitForExit(5s);
    }
    GuiSmoke::TearDown();
  }

  void writeSettings(int concurrency, int videoWidth, int videoHeight) {
    fs::create_directories(settings);
    const nlohmann::json document = {
        {"schema_version", 1}, {"concurrency", concurrency}, {"version", 0},           {"output", 0},
        {"photo_format", 0},   {"video_format", 1},          {"range", 0},             {"rgb", 0},
        {"photo_width", 170},  {"photo_height", 102},        {"video_width", videoWidth}, {"video_height", videoHeight},
        {"bitrate", 2},        {"directory", ""}};
    std::ofstream(settings + "/batch-settings.json") << document.dump();
  }
  void start() {
    editor = std::make_unique<Editor>(std::vector<std::string>{folder}, home, temp / "stderr.txt");
    ASSERT_TRUE(editor->started());
    window = waitForWindow(display, 20s);
    ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
    // The cards are in once the third card's background shows.
    ASSERT_TRUE(waitFor([&] { return near(shoot().pixel(kCardX[2], 290), 25, 31, 39); }, 60s)) << stderrText();
  }
  Screenshot shoot() { return capture(display, window, 1600, 1000); }
  // Kept in the build folder for a look after a failure.
  void savePng(const std::string& name) {
    const Screenshot shot = shoot();
    const char* buildDir = std::getenv("TESSALINE_BUILD_DIR");
    const std::string png = std::string(buildDir ? buildDir : ".") + "/" + name;
    stbi_write_png(png.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3);
  }
  std::string stderrText() const { return apptest::readText(temp / "stderr.txt"); }
  bool taskWindowShown() { return near(shoot().pixel(kTitleBarX, kTitleBarY), 41, 74, 122); }

  // Presses at (x, y) until `done` holds: a press that a busy frame loop missed is repeated.
  void pressUntil(int x, int y, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      ASSERT_TRUE(clickAt(x, y));
      if (waitFor(done, 15s)) return;
    }
    savePng("app_gui_smoke_batch_failure.png");
    FAIL() << "pressing at " << x << ", " << y << " had no effect";
  }
  // True once the pixel at (x, y) differs from what it is now.
  std::function<bool()> changes(int x, int y) {
    const uint32_t before = shoot().pixel(x, y);
    return [this, x, y, before] { return shoot().pixel(x, y) != before; };
  }

  // "批量导出", the three cards, "导出设置": the task window lists them.
  void markAllAndOpenTasks() {
    ASSERT_NO_FATAL_FAILURE(pressUntil(kBatchButtonX, kBarY, changes(kLeaveX, kBarY)));
    for (int card = 0; card < 3; ++card) {
      ASSERT_NO_FATAL_FAILURE(pressUntil(kCardX[card], kCardY, [&] {
        return near(shoot().pixel(kMarkX[card], kMarkY), 150, 205, 255);
      }));
    }
    ASSERT_NO_FATAL_FAILURE(pressUntil(kExportSettingsX, kBarY, [&] { return taskWindowShown(); }));
  }

  // The state documents of the children started so far.
  std::vector<nlohmann::json> jobStates() const {
    std::vector<nlohmann::json> states;
    if (!fs::exists(settings + "/jobs")) return states;
    for (const auto& entry : fs::directory_iterator(settings + "/jobs")) {
      if (entry.path().extension() != ".state") continue;
      states.push_back(nlohmann::json::parse(apptest::readText(entry.path().string()), nullptr, false));
    }
    return states;
  }
  size_t jobFiles() const {
    if (!fs::exists(settings + "/jobs")) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(settings + "/jobs"), fs::directory_iterator()));
  }
  size_t cancelFiles() const {
    size_t count = 0;
    if (!fs::exists(settings + "/jobs")) return count;
    for (const auto& entry : fs::directory_iterator(settings + "/jobs")) count += entry.path().extension() == ".cancel";
    return count;
  }
  size_t finishedJobs() const {
    size_t finished = 0;
    for (const nlohmann::json& state : jobStates()) finished += state.is_object() && state.value("finished", false);
    return finished;
  }
  bool exporting() const {
    for (const nlohmann::json& state : jobStates()) {
      if (state.is_object() && state.value("stage", std::string()).rfind("导出 ", 0) == 0) return true;
    }
    return false;
  }
  size_t versionTextPixels() {
    const Screenshot shot = shoot();
    size_t count = 0;
    for (int y = kVersionsLineY - 9; y < kVersionsLineY + 9; ++y) {
      for (int x = 470; x < 1310; ++x) {
        const uint32_t p = shot.pixel(x, y);
        count += blue(p) > 180 && red(p) < 150;  // the light blue of the text, anti-aliased
      }
    }
    return count;
  }
  std::vector<fs::path> outputs(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.find("projects") == std::string::npos &&
          entry.path().extension() != ".pcv" && entry.path().extension() != ".idx") {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  const std::string folder = temp / "batch";
  const std::string settings = home + "/.config/tessaline/1002";
  std::unique_ptr<Editor> editor;
  Window window = 0;
};

TEST_F(GuiBatch, MarkedCapturesAreExportedBesideThem) {
  writeSettings(2, 170, 102);
  start();
  EXPECT_EQ(versionTextPixels(), 0u);
  ASSERT_NO_FATAL_FAILURE(markAllAndOpenTasks());
  // A note on the first recording makes its export a new version.
  // The row is pressed again with every try, since the settings stay disabled while a task is still
  // being read; the typed note is seen as light text inside the note's box.
  const auto noteShown = [&] {
    const Screenshot shot = shoot();
    size_t light = 0;
    for (int y = kVideoNoteY - 40; y < kVideoNoteY + 40; ++y) {
      for (int x = kVideoNoteX - 280; x < kVideoNoteX + 280; ++x) light += red(shot.pixel(x, y)) > 180;
    }
    return light > 30;
  };
  bool taken = false;
  for (int attempt = 0; attempt < 4 && !taken; ++attempt) {
    ASSERT_TRUE(clickAt(kFirstTaskX, kFirstTaskY, 1.0));
    ASSERT_EQ(std::system("xdotool mousemove 5 5 sleep 1 >/dev/null 2>&1"), 0);
    ASSERT_TRUE(clickAt(kVideoNoteX, kVideoNoteY, 1.0));
    ASSERT_EQ(std::system("xdotool sleep 0.4 type --delay 60 'batch note' >/dev/null 2>&1"), 0);
    taken = waitFor(noteShown, 10s);
  }
  if (!taken) savePng("app_gui_smoke_batch_failure.png");
  ASSERT_TRUE(taken) << "the first task's note never took the text";
  std::this_thread::sleep_for(500ms);
  ASSERT_NO_FATAL_FAILURE(pressUntil(kStartX, kTaskBarY, [&] { return !jobStates().empty(); }));

  ASSERT_TRUE(waitFor([&] { return finishedJobs() == 3; }, 300s)) << stderrText();
  for (const nlohmann::json& state : jobStates()) EXPECT_TRUE(state.value("success", false)) << state.dump();

  for (const char* clip : {"clip_a", "clip_b"}) {
    const std::vector<fs::path> folders = outputs(std::string(clip) + "_");
    ASSERT_EQ(folders.size(), 1u) << clip;
    const fs::path video = folders[0] / (std::string(clip) + ".mp4");
    ASSERT_TRUE(fs::exists(video)) << video;
    EXPECT_EQ(probe(video.string()), "video,170,102\n") << video;
  }
  const std::vector<fs::path> pictures = outputs("shot_");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].filename(), "shot_original.jpg");
  const nlohmann::json project = nlohmann::json::parse(apptest::readText(folder + "/clip_a_projects.json"));
  ASSERT_TRUE(project.contains("clip_a_1")) << project.dump();
  EXPECT_EQ(project["clip_a_1"]["editor_0930"]["note"], "batch note");

  // Back in the browser, the reloaded listing shows the new version.
  ASSERT_NO_FATAL_FAILURE(pressUntil(kBackToSelectionX, kTaskBarY, [&] { return !taskWindowShown(); }));
  const bool versionShown = waitFor([&] { return versionTextPixels() > 20; }, 60s);
  if (!versionShown) savePng("app_gui_smoke_batch_failure.png");
  EXPECT_TRUE(versionShown);
}

TEST_F(GuiBatch, CancellingTheRestAndClosingDuringARun) {
  writeSettings(1, 1280, 768);
  start();
  ASSERT_NO_FATAL_FAILURE(markAllAndOpenTasks());
  ASSERT_NO_FATAL_FAILURE(pressUntil(kStartX, kTaskBarY, [&] { return !jobStates().empty(); }));
  ASSERT_TRUE(waitFor([&] { return exporting(); }, 120s)) << stderrText();
  ASSERT_NO_FATAL_FAILURE(pressUntil(kCancelRestX, kTaskBarY, [&] { return cancelFiles() == 1; }));
  ASSERT_TRUE(waitFor([&] { return finishedJobs() == 1; }, 120s));
  // Only the first task ever started, and it stopped without leaving an output behind.
  const std::vector<nlohmann::json> states = jobStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].value("canceled", false)) << states[0].dump();
  EXPECT_TRUE(outputs("clip_a_").empty());
  EXPECT_TRUE(outputs("shot_").empty());

  // Leaving the selection clears the task list, and the cleared tasks' job files go with it.
  ASSERT_NO_FATAL_FAILURE(pressUntil(kBackToSelectionX, kTaskBarY, [&] { return !taskWindowShown(); }));
  EXPECT_EQ(jobFiles(), 4u);  // job, state, cancel and log of the cancelled task
  ASSERT_NO_FATAL_FAILURE(pressUntil(kLeaveX, kBarY, changes(kLeaveX, kBarY)));
  EXPECT_TRUE(waitFor([&] { return jobFiles() == 0; }, 10s));

  // A new run, from a fresh selection: closing the window cancels it and the window stays.
  ASSERT_NO_FATAL_FAILURE(markAllAndOpenTasks());
  ASSERT_NO_FATAL_FAILURE(pressUntil(kStartX, kTaskBarY, [&] { return jobStates().size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return exporting(); }, 120s)) << stderrText();
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(3s), -1) << "the window closed during a run";
  ASSERT_TRUE(waitFor([&] { return finishedJobs() == 1; }, 120s));
  ASSERT_EQ(jobStates().size(), 1u);
  EXPECT_TRUE(jobStates()[0].value("canceled", false));
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.map_state, IsViewable);

  // Once the run has stopped, a second close quits, and the tasks' job files go with the program.
  std::this_thread::sleep_for(1s);
  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(30s), 0) << stderrText();
  window = 0;
  EXPECT_EQ(jobFiles(), 0u);
}

}  // namespace
