// Batch exports of captures in a folder whose name is not UTF-8: the job and settings documents
// cannot hold such a path, so those tasks and settings are refused with the path named, and
// nothing is written for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "batch_queue.h"
#include "batch_queue_support.h"
#include "common_test_support.h"
#include "export_job.h"
#include "export_job_support.h"

namespace {

namespace fs = std::filesystem;
using media::BatchQueue;
using media::BatchRow;

const std::string kNotUtf8 = "路径不是有效的 UTF-8 文本：";

class ForeignFolderQueue : public ::testing::Test {
 protected:
  ForeignFolderQueue() : config("XDG_CONFIG_HOME", (temp / "config").string()) {
    fs::create_directories(foreign);
    fs::create_directories(plain);
    queue.program = TESSALINE_EXECUTABLE;
  }

  const BatchRow& onlyRow(const std::string& path) const {
    for (const BatchRow& row : queue.rows()) {
      if (row.item.path == path) return row;
    }
    throw std::runtime_error("no task for " + path);
  }
  fs::path jobs() const { return fs::path(BatchQueue::settingsPath()).parent_path() / "jobs"; }

  testsupport::TempFolder temp;
  testsupport::ScopedEnv config;
  const fs::path foreign = temp / "caps_\xff\xfe";
  const fs::path plain = temp / "plain";
  // The foreign folder as messages show it.
  const std::string printable = (temp / "caps_\\xff\\xfe").string();
  BatchQueue queue;
};

TEST_F(ForeignFolderQueue, TasksWhoseJobCouldNotNameThemFailAtOnce) {
  batchtest::writeTake(foreign / "take", 3);
  batchtest::writePhoto(foreign / "shot.pcp");
  batchtest::writePhoto(plain / "ok.pcp");
  const pcv0930::MediaItem take = batchtest::listedItem(foreign / "take.pcv");
  const pcv0930::MediaItem shot = batchtest::listedItem(foreign / "shot.pcp");
  const pcv0930::MediaItem ok = batchtest::listedItem(plain / "ok.pcp");

  // From the browser: the tasks of the foreign folder fail, the others load.
  queue.select({take, shot, ok});
  ASSERT_TRUE(batchtest::pollUntil(queue, [&] { return batchtest::loaded(queue); }));
  EXPECT_EQ(onlyRow(ok.path).state, BatchRow::Waiting);

  // From the photo editor: the photo, or the folder it exports into.
  const std::string parameters = media::PhotoParams{}.json().dump();
  const uint64_t foreignPhoto = queue.addPhoto(shot, parameters, "原始版本", plain.string(), "", 400, 240, 0);
  const uint64_t foreignOutput = queue.addPhoto(ok, parameters, "原始版本", foreign.string(), "", 400, 240, 0);

  struct Case {
    const char* name;
    uint64_t id;  // 0: the browser's task of path
    std::string path;
    std::string named;
  };
  const Case cases[] = {
      {"recording", 0, take.path, printable + "/take.pcv"},
      {"photo", 0, shot.path, printable + "/shot.pcp"},
      {"photo from the photo editor", foreignPhoto, shot.path, printable + "/shot.pcp"},
      {"photo editor's output folder", foreignOutput, ok.path, printable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchRow* row = &onlyRow(c.path);
    for (const BatchRow& candidate : queue.rows()) {
      if (c.id != 0 && candidate.id == c.id) row = &candidate;
    }
    EXPECT_EQ(row->state, BatchRow::Failed);
    EXPECT_EQ(row->message, kNotUtf8 + c.named);
    if (c.id != 0) {
      queue.start(c.id);
      EXPECT_FALSE(queue.running);
    }
  }
  EXPECT_FALSE(fs::exists(jobs()));
}

TEST_F(ForeignFolderQueue, AFolderThatAJobOrTheSettingsCannotHoldIsRefused) {
  batchtest::writePhoto(plain / "ok.pcp");
  queue.select({batchtest::listedItem(plain / "ok.pcp")});
  ASSERT_TRUE(batchtest::pollUntil(queue, [&] { return batchtest::loaded(queue); }));
  queue.currentRow()->directory = foreign.string();
  queue.start(0);
  EXPECT_FALSE(queue.running);
  EXPECT_EQ(queue.message, kNotUtf8 + printable);
  EXPECT_EQ(queue.rows()[0].state, BatchRow::Waiting);
  EXPECT_FALSE(fs::exists(jobs()));

  queue.openGlobals();
  queue.editing.output = 1;
  queue.editing.directory = foreign.string();
  EXPECT_FALSE(queue.confirmGlobals());
  EXPECT_EQ(queue.globalsMessage, kNotUtf8 + printable);
  EXPECT_EQ(queue.globals.output, 0);
  EXPECT_EQ(queue.rows()[0].directory, foreign.string()) << "the settings were not applied to the task";
  EXPECT_FALSE(fs::exists(BatchQueue::settingsPath()));
}

// The writers themselves, should a path still reach them: an ordinary failure naming it.
TEST(ExportDocuments, JobAndStateTextsThatCannotBeWrittenFailAsWrites) {
  testsupport::TempFolder temp;
  const fs::path state = temp / "job.json.state";
  try {
    media::atomicJson(state, {{"output", "/m/caps_\xff\xfe/take"}});
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), kNotUtf8 + "/m/caps_\\xff\\xfe/take");
  }
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
