// The export job's common part and its photo half, through the real program with no display, and
// the state-writing pieces in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stb_image.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "export_job.h"
#include "export_job_context.h"
#include "export_job_support.h"
#include "pcp_writer.h"
#include "photo_document.h"

namespace {

namespace fs = std::filesystem;
using exportjobtest::fileNames;
using exportjobtest::JobOutcome;
using exportjobtest::readFile;
using exportjobtest::readJson;
using exportjobtest::writeFile;
using nlohmann::json;

// Two grayscale nodes at positions 0 and 1, inside the 2–32 node rule checked below; a job that
// carries these parameters is an edited version.
const json kEditedParameters = {{"current_point_size", 3.0},
                                {"render_point_size", 4.0},
                                {"max_display_distance", 3.0},
                                {"sampling_ratio", 1.0},
                                {"grayscale_sliders",
                                 {{{"position", 0.0}, {"grayscale", 0.2}}, {{"position", 1.0}, {"grayscale", 1.0}}}}};

// 4×3 depth, which the twelve samples of photoDepth fill.
std::string photoMetadata() { return json{{"depth_width", 4}, {"depth_height", 3}, {"fov_half_deg", 20.0}}.dump(); }

std::vector<uint16_t> photoDepth() { return std::vector<uint16_t>(12, 1500); }

// The shape of every failed end: progress 0, finished, not successful, and an output only when a
// file was placed anyway.
json failureState(const std::string& stage, bool canceled = false, const std::string& output = "") {
  return {{"progress", 0},     {"stage", stage},       {"finished", true},
          {"success", false},  {"canceled", canceled}, {"output", output}};
}

// The shape of a successful end, naming the file written and the version it was recorded under.
json successState(const fs::path& output, const std::string& version) {
  return {{"progress", 1.0}, {"stage", "完成"},          {"finished", true},
          {"success", true}, {"output", output.string()}, {"version", version}};
}

class PhotoJobTest : public ::testing::Test {
 protected:
  // The photo lives in its own folder, apart from the output folder, so the sidecar beside it and
  // the exported files can be checked separately.
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fs::create_directories(photos);
    fs::create_directories(out);
    pcpwrite::Photo photo{photoMetadata(), photoDepth(), {}};
    ASSERT_TRUE(pcpwrite::writePcp(source.string(), photo));
  }

  // The same fingerprint the job recomputes from the source, so a job built here matches until the
  // source changes.
  static std::string fingerprintOf(const fs::path& capture) {
    media::PhotoDocument document;
    EXPECT_TRUE(document.load(capture)) << document.error;
    return media::photoFingerprint(document);
  }

  // By default a 64×48 JPG (format 0) with the edited parameters, a note, and an empty version,
  // which asks for a new version.
  json photoJob(int format = 0, int width = 64, int height = 48) const {
    return {{"source", source.string()}, {"photo", true},
            {"width", width},            {"height", height},
            {"format", format},          {"note", "第一版"},
            {"directory", out.string()}, {"fingerprint", fingerprintOf(source)},
            {"parameters", kEditedParameters}, {"version", ""}};
  }

  // Each run writes job.json afresh in the temporary folder and waits for the child process.
  JobOutcome run(const json& job) const { return exportjobtest::runJob(exportjobtest::writeJob(temp.path(), job)); }

  testsupport::TempFolder temp;
  const fs::path photos = temp / "photos";
  const fs::path out = temp / "out";
  const fs::path source = photos / "take.pcp";
};

TEST_F(PhotoJobTest, JpegExportsAreNamedByVersionAndNeverReplaceAFile) {
  json job = photoJob();
  // Null parameters mean the capture's own, the unedited version, which is named "original".
  job["parameters"] = nullptr;  // the capture's own parameters: the unedited version
  job["note"] = "";
  // A file already has the first choice of name, so the export has to take "_export_2" and leave
  // it alone.
  writeFile(out / "take_original.jpg", "keep");

  JobOutcome outcome = run(job);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.log;
  const fs::path original = out / "take_original_export_2.jpg";
  EXPECT_EQ(outcome.state, successState(original, "原始版本"));
  EXPECT_EQ(readFile(out / "take_original.jpg"), "keep");
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load(original.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
  stbi_image_free(pixels);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  json sidecar = readJson(photos / "take.json");
  EXPECT_EQ(sidecar["editor_media"]["original"],
            (json{{"schema_version", 1}, {"note", ""}, {"export_file", original.string()}}));
  // Exporting the original does not create a numbered version.
  EXPECT_FALSE(sidecar.contains("versions") && !sidecar["versions"].empty());

  // Edited parameters become version 1; the same edit and note of version 1 reuse it under free
  // names.
  const std::vector<std::string> expected{"take_1.jpg", "take_1_export_2.jpg", "take_1_export_3.jpg"};
  // The first run, with an empty version, creates version 1 as take_1.jpg; the next two name
  // version "1" with the same parameters and note, so they reuse it and each takes the next free
  // name.
  for (const std::string& name : expected) {
    job = photoJob();
    if (name != expected.front()) job["version"] = "1";
    outcome = run(job);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.log;
    EXPECT_EQ(outcome.state, successState(out / name, "1"));
  }
  sidecar = readJson(photos / "take.json");
  // Three runs but only one version was created.
  EXPECT_EQ(sidecar["render_count"], 1);
  // The version records only its latest export.
  EXPECT_EQ(sidecar["versions"]["1"]["editor_media"]["export_file"], (out / "take_1_export_3.jpg").string());
  EXPECT_EQ(sidecar["versions"]["1"]["editor_media"]["note"], "第一版");

  // A different note is a different version.
  job = photoJob();
  // Naming version 1 but changing the note makes version 2, not an edit of version 1.
  job["version"] = "1";
  job["note"] = "第二版";
  outcome = run(job);
  EXPECT_EQ(outcome.state, successState(out / "take_2.jpg", "2"));
  // All six files are present: nothing was replaced.
  EXPECT_EQ(fileNames(out), (std::vector<std::string>{"take_1.jpg", "take_1_export_2.jpg", "take_1_export_3.jpg",
                                                    "take_2.jpg", "take_original.jpg",
                                                    "take_original_export_2.jpg"}));
}

TEST_F(PhotoJobTest, SvgCanvasesAreNotBoundByTheTextureLimit) {
  // Width 20000 passes as SVG, while a JPG of 100000 fails the size check in the next test.
  const JobOutcome outcome = run(photoJob(1, 20000, 10));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.log;
  EXPECT_EQ(outcome.state, successState(out / "take_1.svg", "1"));
  const std::string svg = readFile(out / "take_1.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("width=\"20000\""), std::string::npos);
  EXPECT_EQ(readJson(photos / "take.json")["versions"]["1"]["editor_media"]["export_file"],
            (out / "take_1.svg").string());
  EXPECT_EQ(fileNames(out), std::vector<std::string>{"take_1.svg"});
}

TEST_F(PhotoJobTest, EveryFailedCheckEndsWithItsTextAndLeavesNoFiles) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string stage;
  };
  // 1001 ASCII characters, one over the limit.
  const std::string tooLong(1001, 'a');
  // Each case changes one thing in an otherwise valid job; missing fields, wrong types and
  // out-of-range sizes each give their own stage text.
  const std::vector<Case> cases{
      {"missing source", [](json& job) { job.erase("source"); }, "导出任务缺少字段：source"},
      {"missing width", [](json& job) { job.erase("width"); }, "导出任务缺少字段：width"},
      {"missing directory", [](json& job) { job.erase("directory"); }, "导出任务缺少字段：directory"},
      {"missing fingerprint", [](json& job) { job.erase("fingerprint"); }, "导出任务缺少字段：fingerprint"},
      {"missing parameters", [](json& job) { job.erase("parameters"); }, "导出任务缺少字段：parameters"},
      {"width as text", [](json& job) { job["width"] = "64"; }, "导出任务字段无效：width"},
      {"photo flag as number", [](json& job) { job["photo"] = 1; }, "导出任务字段无效：photo"},
      {"zero width", [](json& job) { job["width"] = 0; }, "分辨率超过本机支持范围"},
      {"JPG beyond any texture", [](json& job) { job["width"] = 100000; }, "分辨率超过本机支持范围"},
      {"SVG of zero height", [](json& job) { job["format"] = 1; job["height"] = 0; }, "分辨率超过本机支持范围"},
      {"SVG beyond int", [](json& job) { job["format"] = 1; job["width"] = 4294967296LL; }, "分辨率超过本机支持范围"},
      {"photo format 3", [](json& job) { job["format"] = 3; }, "照片导出格式无效"},
      {"note of 1001 characters", [&](json& job) { job["note"] = tooLong; }, "备注最多 1000 字符"},
      {"missing directory folder", [this](json& job) { job["directory"] = (temp / "nowhere").string(); },
       "输出目录不存在或不可写"},
      {"directory under a file", [this](json& job) { job["directory"] = (source / "out").string(); },
       "输出目录不存在或不可写"},
      {"directory is a file", [this](json& job) { job["directory"] = source.string(); }, "输出目录不存在或不可写"},
      {"changed source", [](json& job) { job["fingerprint"] = "0123456789abcdef"; },
       "照片源文件已改变，请重新加入任务"},
      {"one node", [](json& job) { job["parameters"]["grayscale_sliders"].erase(1); },
       "照片映射节点或参数无效（支持 2–32 个节点）"},
      {"node beyond 1", [](json& job) { job["parameters"]["grayscale_sliders"][1]["position"] = 1.2; },
       "照片映射节点或参数无效（支持 2–32 个节点）"},
      {"not an object", [](json& job) { job = json::array({1, 2}); }, "导出任务结构无效"},
  };
  // Every failure must exit with 1, leave the output folder empty, and match the failure shape
  // with its text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json job = photoJob();
    c.change(job);
    const JobOutcome outcome = run(job);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.state, failureState(c.stage));
    EXPECT_TRUE(fileNames(out).empty());
  }
  // None of the failed runs wrote a sidecar beside the photo.
  EXPECT_FALSE(fs::exists(photos / "take.json"));
}

TEST_F(PhotoJobTest, FailuresOfTheFilesThemselvesCarryTheirReason) {
  {
    SCOPED_TRACE("not JSON");
    const fs::path jobPath = temp / "broken.json";
    // A document cut off after its first key.
    writeFile(jobPath, "{\"source\": ");
    const JobOutcome outcome = exportjobtest::runJob(jobPath);
    EXPECT_EQ(outcome.exitCode, 1);
    ASSERT_TRUE(outcome.state.is_object());
    EXPECT_NE(outcome.state.value("stage", "").find("parse error"), std::string::npos) << outcome.state;
    // Compared with its own stage, which leaves every other field to be checked against the
    // failure shape.
    EXPECT_EQ(outcome.state, failureState(outcome.state.value("stage", "")));
  }
  {
    // The state must still be written when the reason names a file that is not valid UTF-8.
    SCOPED_TRACE("missing job file with a byte-string name");
    // No file is written here; the name alone is a byte string.
    const fs::path jobPath = temp / "\xff\xfe.json";
    const JobOutcome outcome = exportjobtest::runJob(jobPath);
    EXPECT_EQ(outcome.exitCode, 1);
    // rfind from position 0 is a starts-with check.
    EXPECT_EQ(outcome.state.value("stage", "").rfind("无法读取 ", 0), 0u) << outcome.state;
    EXPECT_EQ(outcome.state.value("finished", false), true);
  }
  {
    SCOPED_TRACE("missing photo");
    json job = photoJob();
    job["source"] = (photos / "gone.pcp").string();
    const JobOutcome outcome = run(job);
    EXPECT_EQ(outcome.exitCode, 1);
    // Whatever the reason is, it must be given.
    EXPECT_FALSE(outcome.state.value("stage", "").empty());
    EXPECT_EQ(outcome.state, failureState(outcome.state.value("stage", "")));
  }
}

TEST_F(PhotoJobTest, NotesAreCountedInCharactersNotBytes) {
  json job = photoJob();
  std::string note;
  // 1000 characters are 3000 bytes, which would fail a byte count against the 1000 limit.
  for (int i = 0; i < 1000; ++i) note += "字";
  job["note"] = note;
  const JobOutcome outcome = run(job);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.state;
  EXPECT_EQ(readJson(photos / "take.json")["versions"]["1"]["editor_media"]["note"], note);
}

TEST_F(PhotoJobTest, UnwritableOutputFolderIsRefused) {
  // Root writes regardless of permission bits, so the refusal could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  // Read and search only: the folder exists but cannot be written.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
  const JobOutcome outcome = run(photoJob());
  // Restored before any check, so the temporary folder can be removed whatever the result.
  fs::permissions(out, fs::perms::owner_all);
  EXPECT_EQ(outcome.state, failureState("输出目录不存在或不可写"));
}

TEST_F(PhotoJobTest, CancelFileBeforeTheStartCancelsAndWritesNothing) {
  const fs::path jobPath = exportjobtest::writeJob(temp.path(), photoJob());
  // A cancel file beside the job before it starts ends the job before any check or write.
  writeFile(exportjobtest::cancelPath(jobPath), "cancel");
  const JobOutcome outcome = exportjobtest::runJob(jobPath);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.state, failureState("已取消", true));
  EXPECT_TRUE(fileNames(out).empty());
  EXPECT_FALSE(fs::exists(photos / "take.json"));
}

// A legacy capture whose colour picture is a pipe: the job blocks reading it after it has loaded
// the sidecar, which the test then changes, so the commit at the end meets a conflict.
TEST_F(PhotoJobTest, VersionThatCannotBeRecordedStillNamesThePlacedOutput) {
  const fs::path bin = photos / "pointcloud_7.bin";
  const fs::path sidecar = photos / "render_params_7.json";
  json meta = json::parse(photoMetadata());
  meta["color_mode"] = true;
  meta["high_res_texture"] = "texture.png";
  // The legacy format keeps its parameters in a separate render_params_7.json, which the test
  // changes mid-run.
  ASSERT_TRUE(pcpwrite::writeLegacy(bin.string(), sidecar.string(), meta.dump(), photoDepth()));
  // The picture named by high_res_texture is a FIFO, so the job's read of it blocks until a writer
  // opens it.
  ASSERT_EQ(mkfifo((photos / "texture.png").c_str(), 0600), 0);
  json job = photoJob();
  job["source"] = bin.string();
  job["fingerprint"] = fingerprintOf(bin);
  job["parameters"] = nullptr;
  job["note"] = "";
  const fs::path jobPath = exportjobtest::writeJob(temp.path(), job);

  exportjobtest::JobProcess process(jobPath);
  ASSERT_TRUE(process.started());
  int pipe = -1;
  // Opening a FIFO for writing without blocking fails until a reader has it open, so success means
  // the job is now reading the picture and has already loaded the sidecar.
  while (pipe < 0 && process.running()) {
    pipe = open((photos / "texture.png").c_str(), O_WRONLY | O_NONBLOCK);
    if (pipe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(pipe, 0) << readFile(exportjobtest::statePath(jobPath));
  meta["edited_elsewhere"] = true;
  writeFile(sidecar, meta.dump());
  // Blocking again, so the whole PNG is written before the pipe closes.
  fcntl(pipe, F_SETFL, 0);
  // A 4×3 picture, the size of the depth.
  const std::vector<uint8_t> picture = pcpwrite::encodePng(std::vector<uint8_t>(4 * 3 * 3, 200), 4, 3);
  EXPECT_EQ(write(pipe, picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
  close(pipe);
  EXPECT_EQ(process.wait(), 1);

  const json state = readJson(exportjobtest::statePath(jobPath));
  // The JPG was placed before the version commit failed.
  const fs::path placed = out / "pointcloud_capture_7_original.jpg";
  const std::string prefix = "照片已导出，版本保存失败：";
  // The stage gives the prefix followed by some reason.
  EXPECT_EQ(state.value("stage", "").rfind(prefix, 0), 0u) << state;
  EXPECT_GT(state.value("stage", "").size(), prefix.size());
  EXPECT_EQ(state, failureState(state.value("stage", ""), false, placed.string()));
  EXPECT_EQ(fileNames(out), std::vector<std::string>{placed.filename().string()});
  // The sidecar still holds the test's change, not the job's version.
  EXPECT_EQ(readJson(sidecar), meta);
}

// Another program takes the chosen name after the job found it free: the job, run in this process
// so that its staging name is known, writes into a pipe smaller than the picture, so it stays
// between the name check and the placement until the test has taken the name and read the pipe.
TEST_F(PhotoJobTest, NameTakenWhileTheFileIsWrittenIsSkippedNotReplaced) {
  json meta = json::parse(photoMetadata());
  // 40×30 depth makes an SVG larger than the shrunken pipe, so the job cannot finish writing it in
  // one go.
  meta["depth_width"] = 40;
  meta["depth_height"] = 30;
  ASSERT_TRUE(pcpwrite::writePcp(source.string(), {meta.dump(), std::vector<uint16_t>(40 * 30, 1500), {}}));
  const fs::path jobPath = exportjobtest::writeJob(temp.path(), photoJob(1));
  const fs::path chosen = out / "take_1.svg";
  // The staging name ends in the process ID, which is this test's own since the job runs in a
  // thread here.
  const fs::path staging = chosen.string() + ".partial-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(staging.c_str(), 0600), 0);
  // Opening the read end without blocking succeeds even before the job opens the write end.
  const int pipe = open(staging.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(pipe, 0);
  // Linux-specific; it returns the size actually set, which may be larger than asked.
  const int capacity = fcntl(pipe, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);

  int exitCode = -1;
  // The job runs in a thread so that its process ID is getpid() and the staging name above is the
  // one it uses.
  std::thread job([&] { exitCode = media::runExportJob(jobPath.string()); });
  pollfd writing{pipe, POLLIN, 0};
  // Data in the pipe means the job has begun writing the staging file, after it checked the chosen
  // name.
  EXPECT_EQ(poll(&writing, 1, 60000), 1) << "the job never wrote to " << staging;
  writeFile(chosen, "taken");
  // Blocking reads until end of file, which comes when the job closes its end after the last byte.
  fcntl(pipe, F_SETFL, 0);
  std::string picture;
  char buffer[65536];
  for (ssize_t n; (n = read(pipe, buffer, sizeof buffer)) > 0;) picture.append(buffer, static_cast<size_t>(n));
  close(pipe);
  job.join();

  // More bytes than the pipe holds means the job was held mid-write until this read.
  EXPECT_GT(picture.size(), static_cast<size_t>(capacity));
  EXPECT_NE(picture.find("</svg>"), std::string::npos);
  const fs::path placed = out / "take_1_export_2.svg";
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(readJson(exportjobtest::statePath(jobPath)), successState(placed, "1"));
  // The file this test wrote is still a regular file with its text, not something the job moved
  // over it.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(chosen)));
  EXPECT_EQ(readFile(chosen), "taken");
  EXPECT_EQ(fileNames(out), (std::vector<std::string>{"take_1.svg", "take_1_export_2.svg"}));
  EXPECT_EQ(readJson(photos / "take.json")["versions"]["1"]["editor_media"]["export_file"], placed.string());
}

TEST_F(PhotoJobTest, RunningStatesPrecedeOneFinalState) {
  // A 4000×3000 SVG takes long enough for running states to be seen.
  const fs::path jobPath = exportjobtest::writeJob(temp.path(), photoJob(1, 4000, 3000));
  exportjobtest::JobProcess process(jobPath);
  ASSERT_TRUE(process.started());
  const std::vector<json> states = exportjobtest::watchStates(jobPath, process);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), successState(out / "take_1.svg", "1"));
  // Every running state must be one of these stages, with progress that never goes down and stays
  // at or below 0.95.
  const std::vector<std::string> stages{"检查素材与版本", "读取照片与颜色", "生成 SVG 矢量图"};
  double progress = 0.0;
  for (size_t i = 0; i + 1 < states.size(); ++i) {
    SCOPED_TRACE(states[i].dump());
    // Running states hold only progress, stage and finished.
    EXPECT_EQ(states[i].size(), 3u);
    EXPECT_EQ(states[i]["finished"], false);
    EXPECT_NE(std::find(stages.begin(), stages.end(), states[i]["stage"]), stages.end());
    EXPECT_GE(states[i]["progress"].get<double>(), progress);
    progress = states[i]["progress"].get<double>();
    EXPECT_LE(progress, 0.95);
  }
}

// Running writes in process, paced by a clock the test moves.
TEST(ExportJobContextTest, RunningWritesAreAtLeast80MillisecondsApartAndTheLastOneShows) {
  testsupport::TempFolder temp;
  const fs::path job = temp / "job.json";
  std::chrono::steady_clock::time_point now{};
  // The clock is injected, so the 80 ms rule is tested against times the test sets.
  media::ExportJobContext context(job, [&] { return now; });
  EXPECT_EQ(context.statePath(), temp / "job.json.state");
  EXPECT_EQ(context.cancelPath(), temp / "job.json.cancel");
  struct Step {
    int atMilliseconds;
    const char* stage;
    const char* stateAfter;
  };
  // A null stage is a cancel check: the last report held back shows once 80 ms have passed, even
  // when no report follows it (a long wait for an encoder, say).
  const std::vector<Step> steps{{0, "a", "a"},      {50, "b", "a"},  {79, "c", "a"},      {80, "d", "d"},
                                {159, "e", "d"},    {160, "f", "f"}, {170, "g", "f"},     {200, nullptr, "f"},
                                {240, nullptr, "g"}, {400, nullptr, "g"}, {401, "h", "h"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMilliseconds);
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.atMilliseconds);
    if (step.stage != nullptr) {
      context.report(step.stage, 0.5);
    } else {
      context.throwIfCancelled();
    }
    EXPECT_EQ(readJson(context.statePath()), (json{{"progress", 0.5}, {"stage", step.stateAfter}, {"finished", false}}));
  }
  EXPECT_FALSE(context.cancelled());
  // An empty file is enough: only its presence counts.
  writeFile(context.cancelPath(), "");
  EXPECT_TRUE(context.cancelled());
  EXPECT_THROW(context.throwIfCancelled(), std::runtime_error);
}

TEST(AtomicJsonTest, ReplacesTheFileWholeOrThrows) {
  testsupport::TempFolder temp;
  const fs::path target = temp / "state";
  writeFile(target, "old");
  media::atomicJson(target, {{"b", 1}, {"a", "文字"}});
  // Keys come out sorted and compact, with the characters kept as written.
  EXPECT_EQ(readFile(target), R"({"a":"文字","b":1})");
  // The temporary file is the target's name plus ".tmp", and it is renamed away.
  EXPECT_FALSE(fs::exists(temp / "state.tmp"));

  try {
    // With no folder to write into, the error carries the state-writing message.
    media::atomicJson(temp / "missing" / "state", json::object());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "无法写入任务状态");
  }

  // A folder in the way makes the rename fail; the temporary file goes.
  fs::create_directories(temp / "busy" / "inside");
  EXPECT_THROW(media::atomicJson(temp / "busy", json::object()), std::runtime_error);
  // The temporary file is removed even though the rename failed.
  EXPECT_FALSE(fs::exists(temp / "busy.tmp"));
  // The folder in the way is left as it was.
  EXPECT_TRUE(fs::is_directory(temp / "busy" / "inside"));
}

}  // namespace
