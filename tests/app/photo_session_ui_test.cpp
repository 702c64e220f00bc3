// The photo editor's screen through the headless GUI harness, on the EGL context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "editor_export.h"
#include "gui_harness.h"
#include "photo_fixture.h"
#include "photo_session_draw.h"

namespace media {
namespace {

using apptest::testPhoto;
using apptest::twoNodeVersion;
using guitest::GuiHarness;
using nlohmann::json;

// The panel window's title, used to look up the panel and its items.
constexpr const char* kPanel = "照片参数";

// The harness is created after the GL context and the session and is destroyed before them, so
// each frame draws against a live session.
class PhotoScreen : public apptest::PhotoSessionFixture {
 protected:
  void SetUp() override {
    PhotoSessionFixture::SetUp();
    harness = std::make_unique<GuiHarness>();
  }
  void TearDown() override {
    harness.reset();
    PhotoSessionFixture::TearDown();
  }

  // Where the item `label` of the window can be hovered: rows from the top, a few columns each.
  ImVec2 find(const char* windowName, const char* label) {
    // One frame is drawn first, so the window exists before it is looked up.
    harness->frame(draw);
    ImGuiWindow* window = GuiHarness::window(windowName);
    if (!window) {
      ADD_FAILURE() << "no window " << windowName;
      return {};
    }
    const ImGuiID id = GuiHarness::itemId(window, label);
    const ImRect area = window->Rect();
    // Scans the window's rectangle in rows 4 px apart and columns 40 px apart, moving the mouse
    // until ImGui reports the item as hovered, so an item narrower than about 40 px can be missed.
    for (float y = area.Min.y + 2; y < area.Max.y; y += 4.0f) {
      for (float x = area.Min.x + 20; x < area.Max.x; x += 40.0f) {
        harness->moveTo(ImVec2(x, y), draw);
        if (GImGui->HoveredId == id) return ImVec2(x, y);
      }
    }
    ADD_FAILURE() << "no item " << label << " in " << windowName;
    return {};
  }
  void clickItem(const char* windowName, const char* label) { harness->click(find(windowName, label), draw); }

  // The strip's left end, top and width, from its hovered extent.
  NodeStrip strip() {
    // Starts from a hovered point inside the strip and steps up one pixel at a time until the
    // strip is no longer hovered, which gives its top; left and width come from the window's work
    // rectangle.
    const ImVec2 inside = find(kPanel, "##映射节点");
    NodeStrip found;
    ImGuiWindow* window = GuiHarness::window(kPanel);
    const ImGuiID id = GuiHarness::itemId(window, "##映射节点");
    float top = inside.y;
    while (top > 0) {
      harness->moveTo(ImVec2(inside.x, top - 1), draw);
      if (GImGui->HoveredId != id) break;
      --top;
    }
    found.top = top;
    found.left = window->WorkRect.Min.x;
    found.width = window->WorkRect.GetWidth();
    return found;
  }

  void rightClick(ImVec2 position) {
    harness->moveTo(position, draw);
    // The button is held for one frame and released in the next, so ImGui sees a full right click.
    ImGui::GetIO().MouseDown[1] = true;
    harness->frame(draw);
    ImGui::GetIO().MouseDown[1] = false;
    harness->frame(draw);
  }

  std::unique_ptr<GuiHarness> harness;
  bool left = false;
  // The OR keeps left true once any frame has reported leaving, until a test resets it; the screen
  // is 1600 × 1000 at the origin.
  GuiHarness::Draw draw = [this] { left = drawPhotoSession(*session, ImVec2(0, 0), ImVec2(1600, 1000), queue) || left; };
};

// Holds the loader's thread until opened, so that a load stays pending.
class LoaderGate {
 public:
  // Submits a job that blocks the loader's worker until the gate is destroyed, and busy-waits
  // until that job has started, so the load the test opens next stays pending.
  explicit LoaderGate(pcv0930::Worker<PhotoLoad>& loader) {
    std::shared_future<void> released = release_.get_future().share();
    loader.submit([this, released](const std::function<bool()>&) {
      started_ = true;
      released.wait();
      return PhotoLoad{};
    });
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Releases the blocked job, which then returns an empty PhotoLoad.
  ~LoaderGate() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::atomic<bool> started_{false};
};

TEST_F(PhotoScreen, LoadingWindowIsCentredAndCancelLeavesAnEmptyEditor) {
  const auto file = write("shot.pcp", testPhoto());
  {
    LoaderGate gate(session->loader);
    session->open(apptest::photoItem(file), "原始版本");
    harness->frames(2, draw);
    ImGuiWindow* loading = GuiHarness::window("正在加载点云照片");
    ASSERT_NE(loading, nullptr);
    // The loading window is centred horizontally on the 1600 px screen: (1600 − 500) / 2 = 550.
    EXPECT_FLOAT_EQ(loading->Pos.x, 550.0f);
    EXPECT_FLOAT_EQ(loading->Pos.y, 410.0f);
    EXPECT_FLOAT_EQ(loading->Size.x, 500.0f);
    EXPECT_TRUE(harness->shows("shot.pcp"));
    EXPECT_TRUE(harness->shows("读取照片、参数与颜色"));
    EXPECT_EQ(GuiHarness::window(kPanel), nullptr);
    clickItem("正在加载点云照片", "取消加载");
    EXPECT_FALSE(session->loading);
  }
  // The gate has been released by now; twenty frames give any late result time to arrive, and no
  // renderer must appear.
  harness->frames(20, draw);
  EXPECT_FALSE(session->renderer);
  ImGuiWindow* panel = GuiHarness::window(kPanel);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->Active);
  EXPECT_FALSE(left);
  // Nothing loaded: the controls do not respond, the way back does.
  clickItem(kPanel, "返回文件浏览");
  EXPECT_TRUE(left);
}

// The labels depend on the colour mode and on the version: with node 0 selected, the original gray
// photo shows "灰度: 0.000", while version 3, whose first node has grayscale 0.2, shows "亮度: 0.200".
TEST_F(PhotoScreen, PanelNamesTheVersionAndTheColourModeInItsLabels) {
  struct Case {
    bool colour;
    std::string version;
    std::vector<std::string> shown;
  };
  const json versions = {{"versions", {{"3", twoNodeVersion()}}}};
  const std::vector<Case> cases = {
      {false, "原始版本", {"原始版本", "黑白点云", "64 × 48", "灰度映射", "灰度: 0.000"}},
      {true, "3", {"版本 3", "彩色点云", "亮度映射", "亮度: 0.200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto file = write(c.colour ? "colour.pcp" : "gray.pcp", testPhoto({{"color_mode", c.colour}}, c.colour), versions);
    ASSERT_NO_FATAL_FAILURE(openLoaded(file, c.version));
    harness->frames(2, draw);
    ImGuiWindow* panel = GuiHarness::window(kPanel);
    ASSERT_NE(panel, nullptr);
    // The panel takes 450 px of the full height, and the view fills the remaining 1600 − 450 =
    // 1150 px.
    EXPECT_FLOAT_EQ(panel->Size.x, 450.0f);
    EXPECT_FLOAT_EQ(panel->Size.y, 1000.0f);
    ImGuiWindow* view = GuiHarness::window("照片画面");
    ASSERT_NE(view, nullptr);
    EXPECT_FLOAT_EQ(view->Pos.x, 450.0f);
    EXPECT_FLOAT_EQ(view->Size.x, 1150.0f);
    EXPECT_NE(session->previewTexture, 0u);
    // Selects the first node and draws a frame, so that node's value line is shown.
    session->selectedNode = 0;
    harness->frame(draw);
    for (const std::string& text : c.shown) EXPECT_TRUE(harness->shows(text)) << text << "\n" << harness->shownText();
  }
}

TEST_F(PhotoScreen, StripClicksAddDeleteSelectAndArrowKeysNudgeByAThousandth) {
  ASSERT_NO_FATAL_FAILURE(openLoaded(write("shot.pcp", testPhoto({{"D2", 3}, {"max_display_distance", 6}}))));
  const NodeStrip at = strip();
  // The strip spans the panel's work width, which is 450 px minus the window padding on both
  // sides.
  EXPECT_FLOAT_EQ(at.width, 450.0f - 2 * ImGui::GetStyle().WindowPadding.x);
  const float middle = at.middle();
  EXPECT_TRUE(harness->shows("3 / 32 节点"));

  // Uses the same 12 px margin at each end as the session's strip geometry, with a tolerance of
  // 0.003 for whole-pixel mouse positions.
  harness->click(ImVec2(at.left + 12 + 0.25f * (at.width - 24), middle), draw);  // empty space
  ASSERT_EQ(session->params.nodes.size(), 4u);
  EXPECT_NEAR(session->params.nodes[3].position, 0.25f, 0.003f);
  EXPECT_EQ(session->selectedNode, 3);
  EXPECT_TRUE(harness->shows("4 / 32 节点"));

  rightClick(ImVec2(at.nodeX(session->params.nodes[3].position), middle));
  EXPECT_EQ(session->params.nodes.size(), 3u);
  EXPECT_EQ(session->selectedNode, -1);

  // A click 5 px off in both directions is within reach of the middle node, so it selects that
  // node instead of adding one.
  harness->click(ImVec2(at.nodeX(0.5f) + 5, middle - 5), draw);
  EXPECT_EQ(session->selectedNode, 1);
  const GLuint before = session->previewTexture;
  // Each arrow press moves the selected node by 0.001: 0.5 → 0.501 → 0.5 → 0.499, and each nudge
  // produces a new preview texture.
  harness->pressKey(ImGuiKey_RightArrow, draw);
  EXPECT_FLOAT_EQ(session->params.nodes[1].position, 0.501f);
  harness->pressKey(ImGuiKey_LeftArrow, draw);
  harness->pressKey(ImGuiKey_LeftArrow, draw);
  EXPECT_FLOAT_EQ(session->params.nodes[1].position, 0.499f);
  EXPECT_NE(session->previewTexture, before) << "a nudge renders again";
  EXPECT_TRUE(harness->shows("位置: 0.499"));
  EXPECT_EQ(session->params.nodes.size(), 3u);

  // The "1.0" and "0.0" buttons set the selected node's gray directly.
  clickItem(kPanel, "1.0");
  EXPECT_FLOAT_EQ(session->params.nodes[1].gray, 1.0f);
  clickItem(kPanel, "0.0");
  EXPECT_FLOAT_EQ(session->params.nodes[1].gray, 0.0f);
  EXPECT_TRUE(session->dirty());
}

TEST_F(PhotoScreen, ExportDialogKeepsFiveToThreeAndRefusesLongNotes) {
  ASSERT_NO_FATAL_FAILURE(openLoaded(write("shot.pcp", testPhoto())));
  // While the queue is running, the export button, 20 px above the back button, does not open the
  // dialog.
  queue.running = true;
  const ImVec2 back = find(kPanel, "返回文件浏览");
  harness->click(ImVec2(back.x, back.y - 20), draw);  // on "导出照片", right above
  EXPECT_EQ(GuiHarness::window("导出照片参数"), nullptr);
  queue.running = false;

  clickItem(kPanel, "导出照片");
  harness->frame(draw);
  ImGuiWindow* dialog = GuiHarness::window("导出照片参数");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->Active);
  EXPECT_LE(dialog->Size.x, 520.0f);
  EXPECT_TRUE(harness->shows("输出目录：" + temp.path().string()));
  EXPECT_TRUE(harness->shows("画幅 5:3 · JPG 质量 95%"));

  // A double click enters text editing and Enter commits it; the other side then follows 5:3.
  harness->doubleClick(find("导出照片参数", "宽度"), draw);
  harness->type("1000", draw);
  harness->pressKey(ImGuiKey_Enter, draw);
  EXPECT_EQ(session->exportWidth, 1000);
  EXPECT_EQ(session->exportHeight, 600);
  harness->doubleClick(find("导出照片参数", "高度"), draw);
  harness->type("9830", draw);
  harness->pressKey(ImGuiKey_Enter, draw);
  EXPECT_EQ(session->exportHeight, 9830);
  EXPECT_EQ(session->exportWidth, 16383);

  harness->click(find("导出照片参数", "备注"), draw);
  std::string note;
  for (int i = 0; i < 1001; ++i) note += "注";
  harness->type(note, draw);
  // The counter shows 1001 of 1000 characters, so the start button, 110 px left of Cancel, stays
  // disabled and no task is created.
  EXPECT_TRUE(harness->shows("1001 / 1000"));
  const ImVec2 cancel = find("导出照片参数", "取消");
  harness->click(ImVec2(cancel.x - 110, cancel.y), draw);  // "开始导出", disabled
  EXPECT_TRUE(GuiHarness::window("导出照片参数")->Active);
  EXPECT_EQ(session->exportTask, 0u);
  // A PLY file has no picture size.
  session->exportFormat = 2;
  harness->frame(draw);
  EXPECT_TRUE(harness->shows(media::kPlyFormatText));
  EXPECT_FALSE(harness->shows("画幅 5:3 · JPG 质量 95%"));
  harness->click(find("导出照片参数", "取消"), draw);
  harness->frame(draw);
  EXPECT_FALSE(GuiHarness::window("导出照片参数")->Active);
}

TEST_F(PhotoScreen, LeavingAsksOnlyAfterChangesAndEachAnswerDoesWhatItSays) {
  const auto file = write("shot.pcp", testPhoto());
  const auto sidecar = temp / "shot.json";
  ASSERT_NO_FATAL_FAILURE(openLoaded(file));
  // Without edits, going back leaves at once and no save dialog appears.
  clickItem(kPanel, "返回文件浏览");
  EXPECT_TRUE(left);
  EXPECT_EQ(GuiHarness::window("是否保存修改"), nullptr);

  struct Case {
    const char* answer;
    bool leaves;
    bool writes;
  };
  // Each answer starts from a fresh load with an unsaved point size; the sidecar exists only after
  // "是", which comes last because the file it writes remains on disk.
  for (const Case& c : {Case{"继续编辑", false, false}, Case{"否", true, false}, Case{"是", true, true}}) {
    SCOPED_TRACE(c.answer);
    left = false;
    ASSERT_NO_FATAL_FAILURE(openLoaded(file));
    session->params.renderPointSize = 12.0f;
    session->returnRequest = true;  // the window's close box, as the frame loop relays it
    harness->frames(2, draw);
    EXPECT_FALSE(left);
    ImGuiWindow* dialog = GuiHarness::window("是否保存修改");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->Active);
    EXPECT_TRUE(harness->shows("当前编辑尚未保存。"));
    clickItem("是否保存修改", c.answer);
    harness->frame(draw);
    EXPECT_EQ(left, c.leaves);
    EXPECT_FALSE(dialog->Active);
    // "继续编辑" keeps the editor open, "否" leaves without writing, and "是" writes the sidecar and
    // leaves.
    EXPECT_EQ(std::filesystem::exists(sidecar), c.writes);
  }
  // The "是" answer saved the edit as version "1".
  EXPECT_EQ(json::parse(apptest::readText(sidecar.string()))["versions"]["1"]["render_point_size"], 12.0);
}

}  // namespace
}  // namespace media
