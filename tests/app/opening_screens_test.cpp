/*
 * Drives the opening screens through a GUI harness that draws them frame by frame, moves and
 * clicks a simulated pointer, and reads back which text was shown and where Dear ImGui placed its
 * windows. The version choice tests start from the fixture: a three-segment recording with two
 * saved versions, listed and opened, then drawn twice so that the child windows used to aim clicks
 * exist. The loading screen, the readable-part offer and the browser bar are tested on bare or
 * fixture states. Each Draw lambda draws only its own screen, so a click that changes the screen
 * stops that screen from being drawn.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "directory_listing.h"
#include "gui_harness.h"
#include "opening_draw.h"
#include "opening_fixture.h"
#include "screens_draw.h"
#include "version_select.h"

namespace tessaline {
namespace {

using guitest::GuiHarness;
using nlohmann::json;

// Returns the first child window whose name contains `name`, or nullptr. It searches GImGui's
// window list, so it only finds windows that frames drawn so far have created.
ImGuiWindow* childWindow(const char* name) {
  for (ImGuiWindow* window : GImGui->Windows) {
    if ((window->Flags & ImGuiWindowFlags_ChildWindow) && std::strstr(window->Name, name)) return window;
  }
  return nullptr;
}

// Where the item `label` of a top-level window can be hovered, searched for within `area`.
ImVec2 locate(GuiHarness& harness, const GuiHarness::Draw& draw, const char* windowName, const char* label,
              const ImRect& area) {
  ImGuiWindow* window = GuiHarness::window(windowName);
  if (!window) {
    ADD_FAILURE() << "no window " << windowName;
    return {};
  }
  // Hashing the label with the window's ID as seed gives the ID of an item submitted directly in
  // that window's scope. A match in HoveredId then identifies the item without knowing where it
  // sits.
  const ImGuiID id = ImHashStr(label, 0, window->ID);
  // Scans the area on a grid 30 pixels across and 6 down, drawing a frame at each point, and
  // returns the first point that hovers the item. Anything narrower or shorter than a grid step
  // can be missed.
  for (float y = area.Min.y; y < area.Max.y; y += 6.0f) {
    for (float x = area.Min.x; x < area.Max.x; x += 30.0f) {
      harness.moveTo(ImVec2(x, y), draw);
      if (GImGui->HoveredId == id) return ImVec2(x, y);
    }
  }
  // Returns an empty vector after a non-fatal failure, so the test still runs its later checks.
  ADD_FAILURE() << "no item " << label;
  return {};
}

class VersionSelectScreen : public ::testing::Test, public apptest::OpeningFixture {
 protected:
  // Runs after the member initialisers, so the note added to `second` here is the one written into
  // the project file.
  void SetUp() override {
    writeRecording("take", 3, 1);
    second["editor_0930"] = {{"note", std::string("第一行\n第二行\t") + std::string(300, 'x')}};
    writeProject("take", {{"take_1", first}, {"take_2", second}});
    settle();
    // Because the recording has saved versions, opening it stops on the version choice and does
    // not start loading.
    openListedPath(*state, path("take.pcv"));
    ASSERT_EQ(state->screen, Screen::VersionSelect);
    harness.frames(2, draw);
  }

  // The middle of row i of the version list.
  ImVec2 row(int index) {
    ImGuiWindow* list = childWindow(kVersionListChild);
    // Rows are assumed to be 130 pixels tall from the list's content start, and each click aims
    // 300 across and 60 down into a row. Row 0 is the unedited recording, row 1 is take_2 and row
    // 2 is take_1.
    return ImVec2(list->DC.CursorStartPos.x + 300.0f, list->DC.CursorStartPos.y + 130.0f * index + 60.0f);
  }

  ImVec2 button(const char* label) {
    const ImRect list = childWindow(kVersionListChild)->Rect();
    // Buttons are searched in a band 400 pixels wide that runs from the list's bottom-left corner
    // down to the screen's 1000-pixel bottom.
    return locate(harness, draw, kVersionSelectTitle, label, ImRect(list.Min.x, list.Max.y, list.Min.x + 400, 1000));
  }

  json first = apptest::versionEntry("第一版");
  json second = apptest::versionEntry();
  GuiHarness harness;
  // Draws nothing once another screen is current, so after a click that starts loading or goes
  // back, later frames show no version choice.
  GuiHarness::Draw draw = [this] {
    if (state->screen == Screen::VersionSelect) drawVersionSelect(*state, ImVec2(0, 0), ImVec2(1600, 1000));
  };
};

TEST_F(VersionSelectScreen, ShowsEveryVersionWithItsDetails) {
  EXPECT_TRUE(harness.shows("选择编辑版本"));
  EXPECT_TRUE(harness.shows("take.pcv  ·  2 个已保存版本"));
  EXPECT_TRUE(harness.shows("请选择版本"));
  for (const char* title : {"原始版本", "版本 2", "版本 1"}) EXPECT_TRUE(harness.shows(title)) << title;
  EXPECT_TRUE(harness.shows("时间区间"));
  // The time-range line shows its placeholder until the preview has reported times.
  // RowTextsFollowThePreview traces each case.
  EXPECT_TRUE(harness.shows("正在读取…"));
  EXPECT_TRUE(harness.shows(pcv0930::savedCalendarTime(first)));
  EXPECT_TRUE(harness.shows("备注：第一版"));
  // The note's newline and tab were flattened to spaces, and the run of 300 x's was cut to end in
  // an ellipsis, so the full run never appears.
  EXPECT_TRUE(harness.shows("备注：第一行 第二行 xxxx"));
  EXPECT_TRUE(harness.shows("x…"));
  EXPECT_FALSE(harness.shows(std::string(300, 'x')));

  EXPECT_TRUE(harness.shows("当前选择  原始版本"));
  EXPECT_TRUE(harness.shows("素材时长  计算中…"));
  EXPECT_TRUE(harness.shows("录制分卷  3 个文件"));
  EXPECT_TRUE(harness.shows("导出区间：尚未导出"));
  EXPECT_TRUE(harness.shows("总大小  " + pcv0930::sizeText(state->currentItem.size)));
  EXPECT_TRUE(harness.shows("暂无备注"));
  EXPECT_TRUE(harness.shows("< 返回文件浏览"));
  EXPECT_TRUE(harness.shows("进入编辑  >"));

  ImGuiWindow* list = childWindow(kVersionListChild);
  ImGuiWindow* details = childWindow(kVersionDetailsChild);
  ASSERT_TRUE(list && details);
  // The list takes 56% of the 1600-pixel width, which is 896 pixels.
  EXPECT_FLOAT_EQ(list->Size.x, 1600 * 0.56f);
  EXPECT_FLOAT_EQ(details->Rect().Max.y, list->Rect().Max.y);
  EXPECT_LE(list->Rect().Max.y + 32 + 8, 1000.0f);  // the buttons fit below
  EXPECT_FLOAT_EQ(details->Rect().Max.x, GuiHarness::window(kVersionSelectTitle)->InnerRect.Max.x -
                                             GImGui->Style.WindowPadding.x);

  // Every shown row and the selected version asked the browser for a preview.
  for (const std::string& version : state->versions) EXPECT_NE(versionPreview(*state, version), nullptr) << version;

  harness.click(row(2), draw);
  EXPECT_EQ(state->selectedVersion, "take_1");
  EXPECT_EQ(state->screen, Screen::VersionSelect);
  // The click frame drew the details before the selection changed, so one more frame is needed
  // before the new details can be checked.
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("当前选择  版本 1"));
  // take_1 records no last export, so its export-range line differs from the one the unedited
  // recording shows.
  EXPECT_TRUE(harness.shows("导出区间：历史区间未记录"));
  EXPECT_TRUE(harness.shows("第一版"));
}

TEST_F(VersionSelectScreen, DoubleClickOnARowStartsEditingIt) {
  harness.doubleClick(row(1), draw);
  EXPECT_EQ(state->screen, Screen::Loading);
  EXPECT_EQ(state->selectedVersion, "take_2");
  EXPECT_EQ(state->loadingFrom, Screen::VersionSelect);
  finishLoading();
  EXPECT_EQ(state->screen, Screen::VideoEditor);
  // The baseline is the stored entry exactly as written, including its long, multi-line note.
  EXPECT_EQ(json::parse(state->videoEditor.savedBaseline), second);
}

TEST_F(VersionSelectScreen, ButtonsStartEditingOrGoBack) {
  // Both buttons are located before anything is selected, because locate draws many frames while
  // it moves the pointer.
  const ImVec2 start = button(kStartEditingButton);
  const ImVec2 back = button(kBackToBrowserButton);
  harness.click(row(2), draw);
  // Separates the two clicks so that they are not taken together as a double click.
  harness.pause(draw);
  harness.click(start, draw);
  EXPECT_EQ(state->screen, Screen::Loading);
  EXPECT_EQ(state->selectedVersion, "take_1");
  finishLoading();

  // Goes back to the version choice by hand so the back button can be clicked at the position
  // found earlier.
  state->screen = Screen::VersionSelect;
  harness.pause(draw);
  harness.click(back, draw);
  EXPECT_EQ(state->screen, Screen::Browser);
  EXPECT_TRUE(state->browser.loading);
  EXPECT_EQ(state->browser.currentPath, samples.string());
}

TEST_F(VersionSelectScreen, RowTextsFollowThePreview) {
  // Each step fills in more of the preview. With only `requested` set, the placeholder shows. A
  // last time alone pairs with a start of zero. Once both times are set, they show as a range.
  // With the last time cleared and frameCount 3, the end becomes 3 − 1 = 2, written from zero.
  // Once a message is set, both the row and the details report a read failure.
  pcv0930::PreviewTexture preview;
  preview.requested = true;
  EXPECT_EQ(versionRowText(*state, "原始版本", &preview).lines.back(), "正在读取…");
  preview.lastTime = "01:00:00:02";
  EXPECT_EQ(versionRowText(*state, "原始版本", &preview).lines.back(), "00:00:00:00–01:00:00:02");
  preview.firstTime = "01:00:00:00";
  EXPECT_EQ(versionRowText(*state, "原始版本", &preview).lines.back(), "01:00:00:00–01:00:00:02");
  preview.lastTime.clear();
  preview.frameCount = 3;
  EXPECT_EQ(versionRowText(*state, "原始版本", &preview).lines.back(), "01:00:00:00–00:00:00:02");
  preview.message = "预览不可用";
  EXPECT_EQ(versionRowText(*state, "原始版本", &preview).lines.back(), "时间区间读取失败");
  EXPECT_EQ(versionDetails(*state, &preview).facts[0], "素材时长  读取失败");
  EXPECT_TRUE(versionRowText(*state, "take_1", &preview).dimmed);
}

TEST(Ellipsis, CutsWholeCharactersToTheWidth) {
  // Width is measured in bytes. A CJK character is 3 bytes in UTF-8, and the ellipsis is also 3.
  // At width 10, two characters plus the ellipsis (9) fit, but three would not (12). At width 8
  // only one character fits (6). At width 2 the ellipsis alone is returned, even though it is
  // wider than 2.
  const auto bytes = [](const std::string& text) { return static_cast<float>(text.size()); };
  EXPECT_EQ(ellipsize("短", 10, bytes), "短");
  EXPECT_EQ(ellipsize("第一行第二行", 10, bytes), "第一…");  // 3 bytes a character, 3 for "…"
  EXPECT_EQ(ellipsize("第一行第二行", 8, bytes), "第…");
  EXPECT_EQ(ellipsize("第一行第二行", 2, bytes), "…");
}

class LoadingScreen : public ::testing::Test {
 protected:
  // Sets up a bare state in the middle of loading version 3 from the version choice. Progress is
  // counted out of 10000, so 8000 shows as 80%, and it is on segment 2 of 3.
  LoadingScreen() {
    state.currentItem.name = "take.pcv";
    state.projectPrefix = "take";
    state.selectedVersion = "take_3";
    state.screen = Screen::Loading;
    state.loadingFrom = Screen::VersionSelect;
    state.loadProgress->stage = 2;
    state.loadProgress->progress = 8000;
    state.loadProgress->segment = 2;
    state.loadProgress->segmentCount = 3;
  }

  AppState state{RecentFiles("", "")};
  GuiHarness harness;
  GuiHarness::Draw draw = [this] {
    if (state.screen == Screen::Loading) drawLoading(state);
  };
};

TEST_F(LoadingScreen, ShowsTheStageAndCancels) {
  harness.frames(2, draw);
  for (const char* line : {"正在加载点云视频", "take.pcv", "版本 3", "读取时间码与 RGB 索引", "80%", "分卷 2 / 3", "取消加载"}) {
    EXPECT_TRUE(harness.shows(line)) << line;
  }
  ImGuiWindow* window = GuiHarness::window("正在加载点云视频");
  ASSERT_TRUE(window);
  // These figures equal (1600 − 520) / 2 and (1000 − 240) / 2, which places the window at the
  // centre of a 1600 by 1000 display.
  EXPECT_EQ(window->Rect().Min.x, 540);
  EXPECT_EQ(window->Rect().Min.y, 380);
  EXPECT_EQ(window->Rect().GetWidth(), 520);
  EXPECT_EQ(window->Rect().GetHeight(), 240);
  EXPECT_FALSE(window->Flags & ImGuiWindowFlags_NoTitleBar);
  EXPECT_TRUE(window->Flags & ImGuiWindowFlags_NoResize);
  EXPECT_TRUE(window->Flags & ImGuiWindowFlags_NoCollapse);

  // Stages outside 1 to 3 still get a label: -1 shows the file-check label, and 9 shows the same
  // label as stage 3.
  for (const auto& [stage, label] : {std::pair{-1, "检查文件"}, {1, "建立帧索引"}, {3, "准备首帧"}, {9, "准备首帧"}}) {
    state.loadProgress->stage = stage;
    harness.frame(draw);
    EXPECT_TRUE(harness.shows(label)) << stage;
  }

  // Cancelling returns to the screen named by loadingFrom, here the version choice, and sets the
  // cancel status.
  harness.click(locate(harness, draw, "正在加载点云视频", "取消加载", window->Rect()), draw);
  EXPECT_EQ(state.screen, Screen::VersionSelect);
  EXPECT_EQ(state.status, "加载已取消");
}

TEST(ReadablePartOffer, AsksForTheReadableFramesAndAnswersWithItsTwoButtons) {
  AppState state{RecentFiles("", "")};
  GuiHarness harness;
  const GuiHarness::Draw draw = [&] { drawReadablePartOffer(state); };
  // An offer of 0 frames means no offer, so the modal stays closed.
  harness.frames(2, draw);
  EXPECT_FALSE(harness.shows("录像尾部不完整"));

  state.readablePartOffer = 4;
  harness.frames(2, draw);
  for (const char* text : {"录像尾部不完整，可读取前 4 帧", "打开可读部分", "取消"}) EXPECT_TRUE(harness.shows(text)) << text;
  ImGuiWindow* modal = GuiHarness::window("录像尾部不完整");
  ASSERT_TRUE(modal);
  EXPECT_TRUE(modal->Flags & ImGuiWindowFlags_Modal);
  harness.click(locate(harness, draw, "录像尾部不完整", "取消", modal->Rect()), draw);
  // Cancel withdraws the offer without leaving the current screen.
  EXPECT_EQ(state.readablePartOffer, 0u);
  harness.frames(2, draw);
  EXPECT_FALSE(harness.shows("打开可读部分"));

  state.readablePartOffer = 4;
  harness.frames(2, draw);
  harness.click(locate(harness, draw, "录像尾部不完整", "打开可读部分", GuiHarness::window("录像尾部不完整")->Rect()),
                draw);
  EXPECT_EQ(state.readablePartOffer, 0u);
  // Opening the readable part starts a real load, which is cancelled here so that its worker job
  // does not keep running.
  EXPECT_EQ(state.screen, Screen::Loading);
  state.videoLoading.cancel();
}

// Answers that report no failure still reach the browser's bar: a capture that cannot be opened,
// a cancelled load and a close refused while a batch runs. A status set elsewhere does not.
TEST(BrowserBar, ShowsTheAnswersGivenOnTheBrowser) {
  apptest::OpeningFixture opening;
  opening.writeRecording("gap", 3, 1);
  // Removing the middle segment makes opening fail before any load starts, with the
  // missing-segment status.
  std::filesystem::remove(opening.path("gap_1.pcv"));
  opening.settle();
  AppState& state = *opening.state;
  GuiHarness harness;
  const GuiHarness::Draw draw = [&] {
    state.browser.poll();
    drawCurrentScreen(state, ImVec2(0, 0), ImVec2(1600, 1000));
  };
  harness.frames(2, draw);
  EXPECT_FALSE(harness.shows("请先加载PCV"));

  state.browser.selectedPath = opening.path("gap.pcv");
  harness.frame(draw);
  // The edit button is searched for in the bottom-right corner of the 1600 by 1000 screen.
  harness.click(locate(harness, draw, "文件浏览", "编辑  >", ImRect(1300, 900, 1600, 1000)), draw);
  EXPECT_EQ(state.screen, Screen::Browser);
  EXPECT_EQ(state.status, "录像分卷缺失");
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("录像分卷缺失"));

  state.status = kChooseVersionStatus;
  harness.frame(draw);
  EXPECT_FALSE(harness.shows(kChooseVersionStatus));

  // A load cancelled after starting from the browser returns to the browser, and its cancel status
  // reaches the bar.
  state.loadingFrom = Screen::Browser;
  state.screen = Screen::Loading;
  cancelLoading(state);
  harness.frames(2, draw);
  EXPECT_TRUE(harness.shows("加载已取消"));

  // A batch runs while the browser marks cards for it.
  state.browser.selectionMode = true;
  // While a batch is running, a close request is refused, and its answer stays on the bar after
  // the batch stops.
  state.queue.running = true;
  ASSERT_EQ(handleCloseRequest(state), CloseOutcome::KeepOpenSkipFrame);
  state.queue.running = false;
  harness.frame(draw);
  EXPECT_TRUE(harness.shows("正在取消导出，请等待任务结束后关闭"));
}

}  // namespace
}  // namespace tessaline
