/*
 * Drives the batch export queue's ImGui windows through a GuiHarness, one frame at a time, with
 * each frame polling the queue and then drawing it. Widgets are found by moving the mouse over a
 * grid of points in a window until ImGui's hovered id equals the id hashed from the widget's
 * label; they are then clicked or nudged there. The fixture points XDG_CONFIG_HOME at a temporary
 * folder and writes source files into its captures folder. Some tests swap the queue's program for
 * a shell script that writes a state file beside its job path. Tests then check shown text, window
 * placement, row fields and disabled flags.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "batch_queue_draw.h"
#include "batch_queue_support.h"
#include "common_test_support.h"
#include "editor_export.h"
#include "gui_harness.h"

namespace fs = std::filesystem;
using guitest::GuiHarness;
using media::BatchQueue;
using media::BatchRow;

namespace {

using batchtest::listedItem;

// Writes the body after a shebang line, then sets the permissions to owner read, write and execute
// only, so the queue can launch the file as its program.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Title of the task window; GuiHarness::window looks the window up by it, and inTaskWindow sweeps
// it.
constexpr const char* kTaskWindow = "批量导出设置";

// Matches by substring rather than equality, so the bare label is enough even though the stored
// child name holds more than it.
ImGuiWindow* childWindow(const char* name) {
  for (ImGuiWindow* window : GImGui->Windows) {
    if ((window->Flags & ImGuiWindowFlags_ChildWindow) && std::strstr(window->Name, name)) return window;
  }
  // No match gives nullptr, which find turns into a not-found result instead of a crash.
  return nullptr;
}

class BatchQueueWindows : public ::testing::Test {
 protected:
  // Members start in declaration order, so temp exists before config points XDG_CONFIG_HOME at
  // temp/config for the fixture's life; anything written under the config home stays in the
  // temporary folder.
  BatchQueueWindows() : config("XDG_CONFIG_HOME", (temp / "config").string()) {
    fs::create_directories(captures);
    queue = std::make_unique<BatchQueue>();
  }

  // Polled and drawn as the frame loop does.
  void draw() {
    // Polling first means each frame draws the state this poll has just collected.
    queue->poll();
    media::drawBatchQueue(*queue);
  }
  void frames(int count) { harness.frames(count, drawFunction); }
  // Waits on the queue alone until no row is still loading, then draws two frames so the windows
  // show the loaded rows.
  void loadAll() {
    ASSERT_TRUE(batchtest::pollUntil(*queue, [&] { return !queue->anyLoading(); }));
    frames(2);
  }
  // Each round draws a frame, which also polls, then tests `done`; the 5 ms sleep gives child
  // processes time to write their state. Returns false once 120 s have passed without `done`
  // holding.
  bool frameUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      harness.frame(drawFunction);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Where the item `label` (submitted directly in `window`, or under the id `scope`) is hovered,
  // and whether it is disabled there.
  struct Found {
    // A negative x marks "not found", which is what operator bool tests.
    ImVec2 at{-1.0f, -1.0f};
    bool disabled = false;
    explicit operator bool() const { return at.x >= 0.0f; }
  };
  // The id is hashed exactly as ImGui hashes a label pushed under the seed, which is `scope` when
  // given and otherwise the window's own id. The sweep starts 4 px inside the window and steps 24
  // px across and 6 px down, drawing one frame per point; smaller items can fall between points. A
  // 960 by 690 window, for example, costs up to 40 columns by 115 rows, or 4600 frames. The first
  // point whose HoveredId matches is returned, together with ImGui's disabled flag for that item.
  Found find(ImGuiWindow* window, const char* label, const ImGuiID* scope = nullptr) {
    Found found;
    if (!window) return found;
    const ImGuiID id = ImHashStr(label, 0, scope ? *scope : window->ID);
    const ImRect area = window->Rect();
    for (float y = area.Min.y + 4.0f; y < area.Max.y; y += 6.0f) {
      for (float x = area.Min.x + 4.0f; x < area.Max.x; x += 24.0f) {
        harness.moveTo(ImVec2(x, y), drawFunction);
        if (GImGui->HoveredId != id) continue;
        found.at = ImVec2(x, y);
        found.disabled = GImGui->HoveredIdDisabled;
        return found;
      }
    }
    return found;
  }
  Found inTaskWindow(const char* label) { return find(GuiHarness::window(kTaskWindow), label); }
  Found inSettings(const char* label) { return find(childWindow("任务设置"), label); }
  // ASSERT_TRUE ends only this helper, so the calling test goes on with the failure recorded.
  void click(const Found& item) {
    ASSERT_TRUE(item);
    harness.click(item.at, drawFunction);
  }
  // A click on a number field, then the right arrow: one step up when the field takes input.
  void nudgeUp(const Found& item) {
    ASSERT_TRUE(item);
    harness.click(item.at, drawFunction);
    // The click gives the field keyboard focus first, and only then does the key reach it.
    harness.pressKey(ImGuiKey_RightArrow, drawFunction);
  }

  // A stand-in child that reports progress and waits for its cancel file, or ends at once with
  // success and an output named after the job when `succeed` is set.
  void useStandInChild(bool succeed) {
    // "$2", the script's second argument, is the job path: every state is written to "$2.state".
    // The succeeding branch also uses "$2" for the output name and reports version "4", both of
    // which PhotoProgressWindow checks. The waiting branch polls every 20 ms for "$2.cancel", then
    // writes a cancelled state and exits with status 1.
    const std::string body =
        succeed ? "printf '{\"progress\":1,\"stage\":\"完成\",\"finished\":true,\"success\":true,"
                  "\"output\":\"%s.jpg\",\"version\":\"4\"}' \"$2\" > \"$2.state\""
                : "printf '%s' '{\"progress\":0.5,\"stage\":\"导出中\",\"finished\":false}' > \"$2.state\"\n"
                  "while [ ! -e \"$2.cancel\" ]; do sleep 0.02; done\n"
                  "printf '%s' '{\"progress\":0,\"stage\":\"已取消\",\"finished\":true,\"success\":false,"
                  "\"canceled\":true}' > \"$2.state\"; exit 1";
    writeScript(temp / "child", body);
    // From here on the queue launches this script in place of the real export program.
    queue->program = (temp / "child").string();
  }

  testsupport::TempFolder temp;
  testsupport::ScopedEnv config;
  const fs::path captures = temp / "captures";
  std::unique_ptr<BatchQueue> queue;
  GuiHarness harness;
  // Captures this, so it calls draw on whatever queue the fixture holds at the time of the call.
  const GuiHarness::Draw drawFunction = [this] { draw(); };
};

TEST_F(BatchQueueWindows, TaskWindowHeaderListAndCurrentTask) {
  for (const char* name : {"a.pcp", "b.pcp"}) batchtest::writePhoto(captures / name);
  // A copy of a.pcp's listing that points at a file never written, so this task fails to load and
  // is counted as failed.
  pcv0930::MediaItem missing = listedItem(captures / "a.pcp");
  missing.path = (captures / "gone.pcp").string();
  missing.name = "gone.pcp";
  frames(2);
  // Before any selection the task window is not created at all.
  EXPECT_EQ(GuiHarness::window(kTaskWindow), nullptr) << "hidden until tasks come";
  queue->select({listedItem(captures / "a.pcp"), listedItem(captures / "b.pcp"), missing});
  frames(2);  // a popup is measured in its first frame and shown in the next
  EXPECT_TRUE(harness.shows("开始批量导出"));
  loadAll();

  ImGuiWindow* window = GuiHarness::window(kTaskWindow);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->Size.x, 960.0f);
  EXPECT_EQ(window->Size.y, 690.0f);
  EXPECT_EQ(window->Pos.x, 320.0f);
  EXPECT_EQ(window->Pos.y, 155.0f);
  // Three tasks with one failure: the missing file.
  EXPECT_TRUE(harness.shows("3 条任务  ·  完成 0  ·  失败 1"));
  EXPECT_TRUE(harness.shows("同时导出 2 项 · 原始版本 · 文件所在目录"));
  EXPECT_TRUE(harness.shows("照片  a.pcp"));
  EXPECT_TRUE(harness.shows("照片  gone.pcp"));
  EXPECT_TRUE(harness.shows("等待导出"));

  // The failed task is the current one: its settings are locked; it can be retried.
  EXPECT_EQ(queue->selected, 2u);
  EXPECT_TRUE(inSettings("宽度").disabled);
  EXPECT_TRUE(harness.shows("重试此任务"));
  ImGuiWindow* list = childWindow("任务列表");
  ASSERT_NE(list, nullptr);
  // The list pushes each row's numeric id as raw bytes under the list window's id; the hash only
  // matches when the same four-byte int is hashed.
  const int secondId = static_cast<int>(queue->rows()[1].id);
  const ImGuiID secondRow = ImHashData(&secondId, sizeof secondId, list->ID);
  click(find(list, "照片  b.pcp", &secondRow));
  EXPECT_EQ(queue->selected, 1u);
  // The row's output folder shown here is the folder its source file sits in.
  EXPECT_TRUE(harness.shows("输出目录：" + captures.string()));

  // Width and height are tied at 0.6.
  nudgeUp(inSettings("宽度"));
  // Starting from 12000 by 7200, one step gives width 12001 and a tied height of 12001 × 0.6 =
  // 7200.6, rounded to 7201.
  EXPECT_EQ(queue->rows()[1].width, 12001);
  EXPECT_EQ(queue->rows()[1].height, 7201);
  nudgeUp(inSettings("高度"));
  // The step on the height gives 7202; the tied width is 7202 / 0.6 ≈ 12003.3, which becomes
  // 12003.
  EXPECT_EQ(queue->rows()[1].height, 7202);
  EXPECT_EQ(queue->rows()[1].width, 12003);

  // "移除此任务" lists the path for the browser.
  click(inSettings("移除此任务"));
  ASSERT_EQ(queue->rows().size(), 2u);
  // The removed row's source path is recorded in removedPaths.
  EXPECT_EQ(queue->removedPaths, std::vector<std::string>{(captures / "b.pcp").string()});

  // The close box hides the panel.
  click(find(window, "#CLOSE"));
  EXPECT_FALSE(queue->visible);
  frames(2);
  EXPECT_FALSE(harness.shows("开始批量导出"));
}

TEST_F(BatchQueueWindows, VideoRangeRgbAndTheRedHint) {
  // The predicate holds for indices 0 and 1 only, and the header below counts two RGB frames in
  // the range.
  batchtest::writeTake(captures / "take", 6, [](int i) { return i < 2; });
  queue->select({listedItem(captures / "take.pcv")});
  loadAll();
  EXPECT_TRUE(harness.shows("视频  take.pcv"));
  EXPECT_TRUE(harness.shows("包含两端画面 · 6 帧"));
  EXPECT_TRUE(harness.shows("同时导出 RGB"));
  EXPECT_TRUE(harness.shows("区间内 RGB 2 帧"));
  EXPECT_TRUE(harness.shows("码率 Mbps"));
  EXPECT_FALSE(harness.shows(media::kBatchRowHint));

  BatchRow& row = *queue->currentRow();
  // Starting at frame 2 leaves frames 2 to 5, four of them, and leaves out both RGB frames, so the
  // RGB option disappears.
  row.start = 2;
  frames(2);
  EXPECT_TRUE(harness.shows("包含两端画面 · 4 帧"));
  EXPECT_FALSE(harness.shows("同时导出 RGB")) << "no RGB picture in the range";
  click(inSettings("使用整段"));
  // "使用整段" resets the range to every frame of the six-frame take, 0 to 5.
  EXPECT_EQ(row.start, 0);
  EXPECT_EQ(row.end, 5);
  EXPECT_TRUE(harness.shows("区间内 RGB 2 帧"));
  // Format 0 is the PNG sequence, which offers neither an RGB video nor a bit rate.
  row.format = 0;
  frames(2);
  EXPECT_FALSE(harness.shows("同时导出 RGB")) << "a PNG sequence has no RGB video";
  EXPECT_FALSE(harness.shows("码率 Mbps"));

  // An odd size for MP4: the red hint, and the start is refused.
  row.format = 1;
  row.width = 4801;
  frames(2);
  EXPECT_TRUE(harness.shows(media::kBatchRowHint));
  click(inTaskWindow("开始批量导出"));
  // The refused start leaves the queue idle and shows the check message in its place.
  EXPECT_FALSE(queue->running);
  EXPECT_TRUE(harness.shows("请检查任务的时间、分辨率、目录与备注"));
}

// A PLY sequence or photo has neither a picture size nor a bit rate nor an RGB track, in a task and
// in the global settings.
TEST_F(BatchQueueWindows, PlyTasksAskForNoSize) {
  batchtest::writeTake(captures / "take", 6, [](int i) { return i < 2; });
  queue->select({listedItem(captures / "take.pcv")});
  loadAll();
  BatchRow& row = *queue->currentRow();
  // A PLY sequence offers no size fields, so the odd width set next brings up no hint.
  row.format = media::kPlySequence;
  row.width = 4801;  // odd, and not asked for
  frames(2);
  EXPECT_TRUE(harness.shows(media::kPlyFormatText));
  EXPECT_TRUE(harness.shows("包含两端画面 · 6 帧"));
  for (const char* text : {"宽度", "码率 Mbps", "同时导出 RGB", media::kBatchRowHint}) {
    EXPECT_FALSE(harness.shows(text)) << text;
  }

  click(inTaskWindow("全局设置"));
  // The dialog's edits are set directly once it is open; both formats are set to their PLY
  // choices.
  queue->editing.videoFormat = media::kPlySequence;
  queue->editing.photoFormat = 2;
  frames(2);
  ASSERT_NE(GuiHarness::window("全局设置"), nullptr);
  ASSERT_TRUE(GuiHarness::window("全局设置")->Active);
  for (const char* text : {"视频宽度", "图片宽度", "码率 Mbps", "同时导出 RGB", media::kBatchGlobalsHint}) {
    EXPECT_FALSE(harness.shows(text)) << text;
  }
  // The range field still shows, since the range applies to every format.
  EXPECT_TRUE(harness.shows("导出区间"));
}

TEST_F(BatchQueueWindows, BottomBarWhileRunningAndCancelling) {
  for (const char* name : {"a.pcp", "b.pcp", "c.pcp"}) batchtest::writePhoto(captures / name);
  useStandInChild(false);
  queue->select({listedItem(captures / "a.pcp"), listedItem(captures / "b.pcp"), listedItem(captures / "c.pcp")});
  loadAll();
  click(inTaskWindow("开始批量导出"));
  ASSERT_TRUE(queue->running);
  // Row 1 shows the script's stage text once the second child has written its first state.
  ASSERT_TRUE(frameUntil([&] { return queue->rows()[1].message == "导出中"; }));
  frames(1);
  EXPECT_TRUE(harness.shows("正在导出 2 / 2 项"));
  EXPECT_TRUE(harness.shows("取消剩余任务"));
  EXPECT_TRUE(harness.shows("导出中"));
  EXPECT_FALSE(harness.shows("开始批量导出"));
  // Settings of the current (waiting) task are locked while the queue runs; nothing can be removed.
  EXPECT_EQ(queue->selected, 2u);
  EXPECT_TRUE(inSettings("宽度").disabled);
  EXPECT_FALSE(harness.shows("移除此任务"));
  EXPECT_TRUE(inTaskWindow("全局设置").disabled);

  // ImHashStr restarts at the seed when it meets "###", so hashing this full string gives the
  // button's id whatever visible text the button shows in front of it.
  click(inTaskWindow("取消剩余任务###取消剩余任务"));
  // The click sets cancelling at once; running stays true until the children have seen their
  // cancel files and ended.
  EXPECT_TRUE(queue->cancelling);
  frames(1);
  EXPECT_TRUE(harness.shows("正在取消…"));
  ASSERT_TRUE(frameUntil([&] { return !queue->running; }));
  frames(1);
  EXPECT_TRUE(harness.shows("批量导出已取消"));
  // The cancelled tasks count as neither done nor failed.
  EXPECT_TRUE(harness.shows("3 条任务  ·  完成 0  ·  失败 0"));
  EXPECT_TRUE(inTaskWindow("开始批量导出").disabled) << "nothing waits";
  EXPECT_TRUE(harness.shows("重试此任务"));
}

TEST_F(BatchQueueWindows, GlobalSettingsDialog) {
  batchtest::writePhoto(captures / "a.pcp");
  queue->select({listedItem(captures / "a.pcp")});
  loadAll();
  click(inTaskWindow("全局设置"));
  frames(1);
  ImGuiWindow* dialog = GuiHarness::window("全局设置");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->Active);
  EXPECT_TRUE(harness.shows("应用到所有未完成任务，以及之后加入的素材。"));
  EXPECT_TRUE(harness.shows("图片宽度"));
  // The shared-folder button only appears once the output choice is 1.
  EXPECT_FALSE(harness.shows("选择统一目录…"));

  // The video size is tied at 0.6 as well, the width at most 16384.
  nudgeUp(find(dialog, "视频宽度"));
  // 4800 becomes 4801, and the tied height is 4801 × 0.6 = 2880.6, rounded to 2881.
  EXPECT_EQ(queue->editing.videoWidth, 4801);
  EXPECT_EQ(queue->editing.videoHeight, 2881);
  EXPECT_TRUE(harness.shows(media::kBatchGlobalsHint));
  // With the hint showing, apply is disabled.
  EXPECT_TRUE(find(dialog, "应用全局设置").disabled);
  queue->editing.videoWidth = 4800;
  queue->editing.videoHeight = 16384;
  nudgeUp(find(dialog, "视频高度"));
  // From a height of 16384, one step up would call for a width of about 16385 / 0.6 ≈ 27308, which
  // is capped at 16384.
  EXPECT_EQ(queue->editing.videoWidth, 16384);

  // Restores an even 4800 by 2880, so the only problem left is the shared folder that has not been
  // chosen yet.
  queue->editing.videoHeight = 2880;
  queue->editing.videoWidth = 4800;
  queue->editing.output = 1;
  frames(2);  // the dialog grows to its new contents
  EXPECT_TRUE(harness.shows("请选择统一输出目录"));
  EXPECT_TRUE(harness.shows(media::kBatchGlobalsHint));
  queue->editing.directory = (temp / "missing").string();
  // Setting the photo format to 1 brings up the SVG note.
  queue->editing.photoFormat = 1;
  frames(2);
  EXPECT_TRUE(harness.shows("SVG 可任意缩放，细节取决于原始点云。"));
  // With a directory named, the hint goes even though that directory does not exist; the folder is
  // only checked when the settings are applied.
  EXPECT_FALSE(harness.shows(media::kBatchGlobalsHint));
  click(find(dialog, "应用全局设置"));
  frames(2);
  EXPECT_TRUE(harness.shows(media::kBatchDirectoryUnusable));
  // After the unusable-folder refusal the dialog stays open, and nothing has been applied.
  EXPECT_TRUE(dialog->Active);

  queue->editing.directory = temp.path().string();
  click(find(dialog, "应用全局设置"));
  frames(1);
  EXPECT_FALSE(dialog->Active);
  EXPECT_EQ(queue->globals.directory, temp.path().string());
  EXPECT_EQ(queue->rows()[0].directory, temp.path().string());
  // Applying the settings rewrites the unfinished row as well as the globals.
  EXPECT_EQ(queue->rows()[0].format, 1u);
  EXPECT_TRUE(harness.shows("已应用全局设置"));
  EXPECT_TRUE(harness.shows("同时导出 2 项 · 原始版本 · 统一目录"));

  // Reopened, the dialog starts from the settings in force; "取消" drops the edits.
  click(inTaskWindow("全局设置"));
  frames(1);
  EXPECT_EQ(queue->editing.output, 1);
  queue->editing.concurrency = 5;
  click(find(dialog, "取消"));
  frames(1);
  EXPECT_FALSE(dialog->Active);
  // The edit to concurrency was dropped, and globals keep the earlier value.
  EXPECT_EQ(queue->globals.concurrency, 2);
}

TEST_F(BatchQueueWindows, PhotoProgressWindow) {
  batchtest::writePhoto(captures / "shot.pcp");
  useStandInChild(true);
  // This adds a single photo task, without a selection, to be run on its own.
  const uint64_t id = queue->addPhoto(listedItem(captures / "shot.pcp"), "{}", "原始版本", captures.string(), "", 320,
                                      192, 0);
  queue->start(id);
  frames(2);
  ImGuiWindow* window = GuiHarness::window("导出照片进度");
  ASSERT_NE(window, nullptr);
  // A single photo shows its own progress window, not the task window.
  EXPECT_EQ(GuiHarness::window(kTaskWindow), nullptr);
  EXPECT_TRUE(harness.shows("shot.pcp"));
  EXPECT_TRUE(harness.shows("取消导出") || !queue->running);
  ASSERT_TRUE(frameUntil([&] { return !queue->running; }));
  frames(1);
  EXPECT_TRUE(harness.shows("完成"));
  EXPECT_TRUE(harness.shows("保存位置："));
  // The script printed "$2.jpg", and $2 is the job path the executor recorded for the process.
  EXPECT_EQ(queue->rows()[0].output, queue->executor.processes[0].jobPath + ".jpg");
  EXPECT_EQ(queue->rows()[0].reportedVersion, "4");
  click(find(window, "完成"));
  // The finish button hides the queue.
  EXPECT_FALSE(queue->visible);
}

}  // namespace
