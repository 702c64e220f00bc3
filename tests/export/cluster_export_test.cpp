// The batch queue on a real single-node Slurm cluster: tasks submitted with sbatch, videos split
// into pieces joined by a dependent job, the outcome read from the same state files as for tasks of
// this machine, cancels through the cancel files and scancel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_queue.h"
#include "batch_queue_support.h"
#include "export_job_support.h"
#include "slurm_cluster.h"
#include "video_job_fixture.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using exportjobtest::fileNames;
using exportjobtest::readFile;
using exportjobtest::shellOutput;

// A queue that runs its tasks on the test's cluster, a video in three pieces.
class ClusterExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cluster.running()) GTEST_SKIP() << cluster.problem();
    fs::create_directories(jobs);
    queue.program = TESSALINE_EXECUTABLE;
    queue.globals.cluster = 1;
    queue.globals.clusterPieces = 3;
    queue.globals.clusterTasks = 4;
    queue.globals.clusterFolder = jobs.string();
    queue.globals.clusterOptions = "--comment='tessaline test'";
  }

  // The queue's tasks once their versions are read, with the global settings applied.
  void addAndLoad(const std::vector<pcv0930::MediaItem>& items) {
    for (const pcv0930::MediaItem& item : items) queue.add(item);
    ASSERT_TRUE(batchtest::pollUntil(queue, [this] { return batchtest::loaded(queue); }));
  }
  bool runToTheEnd() {
    queue.start(0);
    return batchtest::pollUntil(queue, [this] { return !queue.running; }, 300);
  }
  // Jobs the cluster still lists, of any state.
  std::string queued() const { return shellOutput("squeue --noheader --format=%i"); }

  testsupport::TempFolder folder;
  fs::path jobs = folder / "jobs";
  testsupport::ScopedEnv config{"XDG_CONFIG_HOME", (folder / "config").string()};
  testsupport::SlurmCluster cluster;
  media::BatchQueue queue;
};

// One recording per folder, so that each has its own version document.
fs::path recordingIn(const fs::path& folder, int frames) {
  fs::create_directories(folder);
  return exportjobtest::writeRecording(folder, frames, [](int i) { return i % 3 != 1; }, true);
}

TEST_F(ClusterExport, TwoSplitRecordingsAndAPhotoEqualSingleJobs) {
  const fs::path first = recordingIn(folder / "first", 10);
  const fs::path second = recordingIn(folder / "second", 7);
  const fs::path photo = folder / "still" / "photo.pcp";
  fs::create_directories(photo.parent_path());
  batchtest::writePhoto(photo);
  queue.globals.videoFormat = 2;
  queue.globals.videoWidth = 64;
  queue.globals.videoHeight = 48;
  queue.globals.rgb = 1;
  queue.globals.photoWidth = 200;
  queue.globals.photoHeight = 120;
  ASSERT_NO_FATAL_FAILURE(addAndLoad({batchtest::listedItem(first), batchtest::listedItem(second),
                                      batchtest::listedItem(photo)}));
  std::vector<json> documents;
  for (const media::BatchRow& row : queue.rows()) documents.push_back(row.job());

  ASSERT_TRUE(runToTheEnd());
  EXPECT_EQ(queue.message, "批量导出完成");
  for (size_t i = 0; i < queue.rows().size(); ++i) {
    const media::BatchRow& row = queue.rows()[i];
    SCOPED_TRACE(row.item.path);
    ASSERT_EQ(row.state, media::BatchRow::Finished) << row.message;
    EXPECT_EQ(row.progress, 1.0f);
    EXPECT_EQ(row.message, "完成");
    if (!row.item.photo) {
      // Recorded once, for the whole range, as a single job records it.
      const json project = json::parse(readFile(fs::path(row.item.path).parent_path() / "take_projects.json"));
      const json record = project[row.reportedVersion]["editor_0930"]["last_successful_export"];
      EXPECT_EQ(record.size(), 19u);
      EXPECT_EQ(record["start_frame"], 0);
      EXPECT_EQ(record["end_frame"], row.frameCount() - 1);
      EXPECT_EQ(record["output"], row.output);
    }
    // The same document run as one job of this machine, into a folder of its own.
    json single = documents[i];
    single["directory"] = (folder / ("single-" + std::to_string(i))).string();
    fs::create_directories(single["directory"].get<std::string>());
    const exportjobtest::JobOutcome outcome = exportjobtest::runJob(exportjobtest::writeJob(folder.path(), single, "single.json"));
    ASSERT_EQ(outcome.exitCode, 0) << outcome.log;
    const fs::path alone = outcome.state.value("output", "");
    const fs::path split = row.output;
    if (row.item.photo) {
      EXPECT_EQ(readFile(split), readFile(alone));
      continue;
    }
    EXPECT_TRUE(exportjobtest::jobOutputName(split.filename().string())) << split;
    EXPECT_EQ(fileNames(split), (std::vector<std::string>{"ffmpeg.log", "take.mov", "take_rgb.mp4"}));
    EXPECT_EQ(shellOutput("ffmpeg -v error -i '" + (split / "take.mov").string() + "' -f framemd5 -"),
              shellOutput("ffmpeg -v error -i '" + (alone / "take.mov").string() + "' -f framemd5 -"));
    EXPECT_EQ(shellOutput("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                          (split / "take_rgb.mp4").string() + "'"),
              shellOutput("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                          (alone / "take_rgb.mp4").string() + "'"));
  }
  EXPECT_EQ(queued(), "");
}

// A piece that fails ends its task with the piece's reason and the join is never left waiting; a
// cancel midway stops every job. Either way nothing is placed, nothing recorded, nothing staged.
TEST_F(ClusterExport, AFailingPieceAndACancelLeaveNothing) {
  // The program beside an "ffmpeg" that refuses the second piece.
  const fs::path bin = folder / "bin";
  fs::create_directories(bin);
  fs::copy_file(TESSALINE_EXECUTABLE, bin / "tessaline");
  exportjobtest::writeStandInFfmpeg(bin / "ffmpeg", "case \"$*\" in *piece-001*) exit 3;; esac\nexec " +
                                                        std::string(exportjobtest::kSystemFfmpeg) + " \"$@\"");
  queue.program = (bin / "tessaline").string();
  const fs::path failing = recordingIn(folder / "failing", 9);
  queue.globals.videoFormat = 1;
  queue.globals.videoWidth = 64;
  queue.globals.videoHeight = 48;
  ASSERT_NO_FATAL_FAILURE(addAndLoad({batchtest::listedItem(failing)}));
  ASSERT_TRUE(runToTheEnd());
  const media::BatchRow& failed = queue.rows()[0];
  EXPECT_EQ(failed.state, media::BatchRow::Failed);
  // Which of the two the piece says depends on whether the refusing encoder had ended before the
  // piece's few frames fitted into its pipe.
  EXPECT_TRUE(failed.message == "视频编码失败" || failed.message == "视频编码器未成功结束") << failed.message;
  EXPECT_EQ(queued(), "");

  queue.clear();
  queue.program = TESSALINE_EXECUTABLE;
  queue.globals.videoFormat = 0;
  queue.globals.videoWidth = 640;
  queue.globals.videoHeight = 480;
  const fs::path cancelled = recordingIn(folder / "cancelled", 300);
  ASSERT_NO_FATAL_FAILURE(addAndLoad({batchtest::listedItem(cancelled)}));
  queue.start(0);
  ASSERT_TRUE(batchtest::pollUntil(queue, [this] { return queue.rows()[0].message.rfind("导出 ", 0) == 0; }, 120))
      << queue.rows()[0].message;
  queue.cancelRun();
  ASSERT_TRUE(batchtest::pollUntil(queue, [this] { return !queue.running; }, 120));
  EXPECT_EQ(queue.rows()[0].state, media::BatchRow::Cancelled) << queue.rows()[0].message;
  EXPECT_EQ(queue.message, "批量导出已取消");
  EXPECT_EQ(queued(), "");

  for (const fs::path& recording : {failing, cancelled}) {
    const fs::path source = recording.parent_path();
    EXPECT_EQ(fileNames(source), (std::vector<std::string>{"take.pcv"})) << source;
  }
}

}  // namespace

namespace {

// From a shell, as on a cluster's login node: one job document split into pieces, submitted,
// followed and waited for; and the same pieces on this machine without the cluster.
TEST_F(ClusterExport, TheCommandLineSubmitsAndWaits) {
  exportjobtest::VideoJobFixture fixture(14, [](int) { return false; }, true);
  fixture.job["format"] = 0;
  const exportjobtest::JobOutcome single = exportjobtest::runJob(fixture.write("single.json"));
  ASSERT_EQ(single.exitCode, 0) << single.log;
  const fs::path alone = single.state.value("output", "");

  for (const bool onCluster : {true, false}) {
    SCOPED_TRACE(onCluster ? "cluster" : "this machine");
    json document = fixture.job;
    document["pieces"] = 3;
    if (onCluster) document["cluster"] = {{"partition", cluster.partition()}, {"job_folder", jobs.string()}};
    const fs::path job = fixture.write(onCluster ? "farm.json" : "local.json");
    exportjobtest::writeFile(job, document.dump());
    int status = 0;
    const std::string printed =
        shellOutput("'" + std::string(TESSALINE_EXECUTABLE) + "' --farm-export-job '" + job.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << printed;
    // Progress comes at most once a second, so a short export may show only its first line.
    EXPECT_EQ(printed.rfind("0% ", 0), 0u) << printed;
    const std::string output = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
    const fs::path joined = output.substr(0, output.size() - 1);
    ASSERT_EQ(fileNames(joined), fileNames(alone)) << printed;
    for (const std::string& name : fileNames(alone)) EXPECT_EQ(readFile(joined / name), readFile(alone / name));
  }
  // Its job files go once it succeeded; nothing is left on the cluster.
  EXPECT_TRUE(fileNames(jobs).empty());
  EXPECT_EQ(queued(), "");

  // A document it cannot run: the reason, and status 1.
  json broken = fixture.job;
  broken["pieces"] = 0;
  const fs::path job = fixture.write("broken.json");
  exportjobtest::writeFile(job, broken.dump());
  int status = 0;
  const std::string printed =
      shellOutput("'" + std::string(TESSALINE_EXECUTABLE) + "' --farm-export-job '" + job.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed, "--farm-export-job: 导出任务字段无效：pieces\n");
}

}  // namespace
