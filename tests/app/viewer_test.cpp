#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gl_test_support.h"
#include "gui_harness.h"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl2.h"
#include "keyboard.h"
#include "nudge.h"
#include "offscreen_gl.h"
#include "opening_fixture.h"
#include "picture_fixture.h"
#include "platform_test_support.h"
#include "video_program.h"
#include "viewer.h"
#include "screens_draw.h"
#include "viewer_draw.h"
#include "viewer_window.h"

#include <GLFW/glfw3.h>
// Last: Xlib defines macros such as None and Bool that clash with the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace tessaline {
namespace {

using guitest::GuiHarness;

TEST(ViewerGeometry, TargetIs864HighAndAsWideAsTheExportAspect) {
  struct Case {
    int exportWidth, exportHeight, targetWidth;
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, 1536}, {4800, 2880, 1440}, {1080, 1920, 486}, {640, 0, 1152},
                                         {1000, 1000, 864}}) {
    const PixelSize size = viewerTargetSize(exportAspect(c.exportWidth, c.exportHeight));
    EXPECT_EQ(size.width, c.targetWidth) << c.exportWidth << " x " << c.exportHeight;
    EXPECT_EQ(size.height, 864);
  }
}

TEST(ViewerGeometry, ImageIsFittedAndCentredAlongTheFreeDirection) {
  const Box letterboxed = fitAspect(Box{100, 50, 800, 800}, 16.0f / 9.0f);
  EXPECT_FLOAT_EQ(letterboxed.x, 100);
  EXPECT_FLOAT_EQ(letterboxed.width, 800);
  EXPECT_FLOAT_EQ(letterboxed.height, 450);
  EXPECT_FLOAT_EQ(letterboxed.y, 50 + 175);
  const Box pillarboxed = fitAspect(Box{0, 0, 1000, 300}, 5.0f / 3.0f);
  EXPECT_FLOAT_EQ(pillarboxed.width, 500);
  EXPECT_FLOAT_EQ(pillarboxed.x, 250);
  const Box tiny = fitAspect(Box{0, 0, 0, 0}, 2.0f);
  EXPECT_GE(tiny.width, 1.0f);
  EXPECT_GE(tiny.height, 1.0f);
}

TEST(ViewerGeometry, SafeFramesDarkenOnlyTheSidesOutsideTheirAspect) {
  const Box viewer{10, 20, 500, 300};  // 5:3
  EXPECT_FALSE(safeFrame(viewer, 0).shown);
  EXPECT_FALSE(safeFrame(viewer, 7).shown);

  // 1:1 and 4:3 are narrower than 5:3: a band left and right, reaching 1 pixel past the image.
  for (const int index : {3, 1}) {
    const SafeFrame frame = safeFrame(viewer, index);
    ASSERT_TRUE(frame.shown);
    ASSERT_EQ(frame.bands.size(), 2u) << index;
    const Box& left = frame.bands[0];
    const Box& right = frame.bands[1];
    EXPECT_FLOAT_EQ(left.x, viewer.x - 1);
    EXPECT_FLOAT_EQ(left.right(), frame.safe.x);
    EXPECT_FLOAT_EQ(right.x, frame.safe.right());
    EXPECT_FLOAT_EQ(right.right(), viewer.right() + 1);
    EXPECT_FLOAT_EQ(frame.safe.height, viewer.height);
  }
  EXPECT_FLOAT_EQ(safeFrame(viewer, 3).safe.width, 300);

  // 16:9 is wider: a band above and below.
  const SafeFrame wide = safeFrame(viewer, 2);
  ASSERT_EQ(wide.bands.size(), 2u);
  EXPECT_FLOAT_EQ(wide.bands[0].bottom(), wide.safe.y);
  EXPECT_FLOAT_EQ(wide.bands[1].y, wide.safe.bottom());
  EXPECT_FLOAT_EQ(wide.safe.width, viewer.width);
}

TEST(KeySheetArithmetic, WheelZoomIsClampedAndKeepsTheTimeUnderTheMouse) {
  // A 600-pixel time area after a 100-pixel label column, in a canvas that shows 706 pixels.
  const KeySheetWidths widths{100.0f, 600.0f, 706.0f};
  // 500 frames allow a zoom of 10; a short recording none.
  StripView view;
  for (int i = 0; i < 100; ++i) view = zoomKeySheet(view, 1.0f, 500, widths, 300.0f);
  EXPECT_FLOAT_EQ(view.zoom, 10.0f);
  EXPECT_FLOAT_EQ(zoomKeySheet(StripView{}, 1.0f, 40, widths, 300.0f).zoom, 1.0f);
  EXPECT_FLOAT_EQ(zoomKeySheet(StripView{}, -1.0f, 500, widths, 300.0f).zoom, 1.0f);

  const StripView before{2.0f, 150.0f};
  const int underMouse = keySheetFrameAt(before.scrollX, 200.0f, widths.zoomed(before.zoom), 500);
  const StripView after = zoomKeySheet(before, 1.0f, 500, widths, 200.0f);
  EXPECT_FLOAT_EQ(after.zoom, 2.2f);
  EXPECT_EQ(keySheetFrameAt(after.scrollX, 200.0f, widths.zoomed(after.zoom), 500), underMouse);
  // Zooming out at the left edge never scrolls before the start. Scrolled to the far right, the
  // canvas shows a margin past the last frame; with the mouse on the last frame, zooming in keeps
  // it there, which takes the scroll to the very end of the canvas's content.
  EXPECT_FLOAT_EQ(zoomKeySheet(StripView{1.1f, 0.0f}, -1.0f, 500, widths, 0.0f).scrollX, 0.0f);
  const StripView farRight{3.0f, widths.content(3.0f) - widths.canvas};
  const float lastFrameOffset = widths.zoomed(farRight.zoom) - farRight.scrollX;
  const StripView atEnd = zoomKeySheet(farRight, 1.0f, 500, widths, lastFrameOffset);
  EXPECT_NEAR(atEnd.scrollX + lastFrameOffset, widths.zoomed(atEnd.zoom), 1e-3f);
}

TEST(KeySheetArithmetic, ScrubbingAndCentringStayInsideTheRecording) {
  EXPECT_EQ(keySheetFrameAt(0.0f, 300.0f, 600.0f, 100), 50);
  EXPECT_EQ(keySheetFrameAt(0.0f, -20.0f, 600.0f, 100), 0);
  EXPECT_EQ(keySheetFrameAt(600.0f, 300.0f, 1200.0f, 100), 75);
  EXPECT_EQ(keySheetFrameAt(900.0f, 900.0f, 1200.0f, 100), 100);
  EXPECT_EQ(keySheetFrameAt(0.0f, 300.0f, 600.0f, 0), 0);
  EXPECT_FLOAT_EQ(keySheetCentredScroll(50, 100, 1200.0f, 600.0f), 300.0f);
  EXPECT_FLOAT_EQ(keySheetCentredScroll(2, 100, 1200.0f, 600.0f), 0.0f);
  EXPECT_FLOAT_EQ(keySheetCentredScroll(99, 100, 1200.0f, 600.0f), 600.0f);
}

// A recording of `count` frames with a patch of depth on the left of the picture; frames listed in
// `withRgb` carry a real 2 x 1 JPEG, red on the left and blue on the right.
std::vector<pcvwrite::Frame> patchFrames(int count, std::vector<int> withRgb = {}, bool fullWidth = false) {
  const std::vector<uint8_t> jpeg = apptest::twoPixelJpeg();
  std::vector<pcvwrite::Frame> frames;
  for (int i = 0; i < count; ++i) {
    pcvwrite::Frame frame;
    frame.metaJson = nlohmann::json{{"capture_index", i}, {"depth_width", 64}, {"depth_height", 48}, {"fx", 60},
                                    {"fy", 60}, {"cx", 32}, {"cy", 24},
                                    {"timecode", "01:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i)}}
                         .dump();
    frame.depth.assign(64 * 48, 0);
    for (int v = 14; v < 34; ++v) {
      for (int u = fullWidth ? 0 : 2; u < (fullWidth ? 64 : 20); ++u) frame.depth[static_cast<size_t>(v * 64 + u)] = 2000;
    }
    if (std::find(withRgb.begin(), withRgb.end(), i) != withRgb.end()) {
      frame.kind = pcvwrite::FrameKind::Frm3;
      frame.rgbJpeg = jpeg;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The editor on an EGL context with the point program and the viewer's vertex buffer, drawn through
// the headless harness in the frame loop's order.
class ViewerScreen : public ::testing::Test, public apptest::OpeningFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testsupport::makeGlContext(context_, true));
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    state->viewerPointBuffer = buffer;
    harness = std::make_unique<GuiHarness>();
  }
  void TearDown() override {
    if (screen_) ImGui_ImplOpenGL2_Shutdown();
    screen_.reset();
    harness.reset();
    viewer.releaseGpu();
    GLuint buffer = state->viewerPointBuffer;
    glDeleteBuffers(1, &buffer);
    deleteVideoPointProgram();
  }

  void open(const std::vector<pcvwrite::Frame>& frames) {
    ASSERT_TRUE(pcvwrite::writeRecording(path("take"), frames, 0, pcvwrite::IndexStyle::Embedded));
    settle();
    openListedPath(*state, path("take.pcv"));
    if (state->screen == Screen::VersionSelect) startEditing(*state, kOriginalVersionName);
    finishLoading();
    ASSERT_EQ(state->screen, Screen::VideoEditor) << state->status;
  }

  VideoEditorState& editor() { return state->videoEditor; }

  // One frame drawn and rendered by the GUI library's GL back-end: 1600 x 1000 RGB, top row first.
  std::vector<uint8_t> screenshot() {
    std::string error;
    if (!screen_) {
      EXPECT_TRUE(ImGui_ImplOpenGL2_Init());
      ImGui_ImplOpenGL2_NewFrame();
      screen_ = platform::GlFramebuffer::create(1600, 1000, error);
      EXPECT_TRUE(screen_) << error;
      platform::GlFramebuffer::unbind();
    }
    harness->frame(draw);
    screen_->bind();
    glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(screen_->readRgb(pixels));
    platform::GlFramebuffer::unbind();
    return pixels;
  }

  // The target's pixels: the mean column of the lit ones, -1 when none is lit.
  double litColumn() {
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(viewer.target->framebuffer().readRgb(pixels));
    const int width = viewer.target->size().width;
    double sum = 0;
    size_t lit = 0;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
      if (pixels[i] + pixels[i + 1] + pixels[i + 2] == 0) continue;
      sum += static_cast<double>((i / 3) % static_cast<size_t>(width));
      ++lit;
    }
    return lit == 0 ? -1.0 : sum / static_cast<double>(lit);
  }

  std::unique_ptr<GuiHarness> harness;
  ViewerState viewer;
  ViewerOptions options;
  GuiHarness::Draw draw = [this] {
    refreshEditorViewer(*state, viewer, options);
    drawViewerAndSheets(*state, viewer, options);
  };

 private:
  std::unique_ptr<platform::OffscreenGlContext> context_;
  std::unique_ptr<platform::GlFramebuffer> screen_;
};

TEST_F(ViewerScreen, RendersOnlyWhenARefreshOrANewTargetAsksAndFollowsTheViewFlips) {
  ASSERT_NO_FATAL_FAILURE(open(patchFrames(3)));
  harness->frames(60, draw);
  ASSERT_TRUE(viewer.target) << viewer.targetError;
  EXPECT_EQ(viewer.renders, 1);
  EXPECT_EQ(viewer.target->size(), (PixelSize{1440, 864}));
  const double unflipped = litColumn();
  ASSERT_GE(unflipped, 0.0) << "the patch should be visible";
  EXPECT_LT(unflipped, 720.0);

  toggleFlip(editor(), Flip::ViewX);
  harness->frames(30, draw);
  EXPECT_EQ(viewer.renders, 2);
  EXPECT_GT(litColumn(), 720.0);

  // Another export aspect makes a new target, rendered once.
  options.exportWidth = 1920;
  options.exportHeight = 1080;
  harness->frames(30, draw);
  EXPECT_EQ(viewer.target->size(), (PixelSize{1536, 864}));
  EXPECT_EQ(viewer.renders, 3);

  // UI frames slower than the 1/24 s frame interval, as when each render takes 0.2 s or 0.5 s:
  // in the frame loop's order, playback renders once per UI frame that stepped and never steps more
  // than 8 frames at once, however far behind the clock it falls.
  for (const double uiFrameSeconds : {0.2, 0.5}) {
    SCOPED_TRACE(uiFrameSeconds);
    togglePlayback(editor(), 0.0);
    ASSERT_TRUE(editor().playing);
    int stepped = 0;
    for (int i = 1; i <= 40; ++i) {
      const int rendersBefore = viewer.renders;
      const int frameBefore = editor().currentFrame;
      const int steps = advancePlayback(editor(), i * uiFrameSeconds);
      harness->frame(draw);
      ASSERT_GE(steps, 1) << "UI frame " << i;
      ASSERT_LE(steps, kMaxPlaybackStepsPerFrame) << "UI frame " << i;
      ASSERT_EQ(viewer.renders - rendersBefore, 1) << "UI frame " << i;
      ASSERT_EQ(editor().currentFrame, (frameBefore + steps) % frameCount(editor()));
      stepped += steps;
    }
    // At 0.2 s the 4.8 frames due each UI frame are all played (192 in 8 s, give or take the
    // rounding of the last one); at 0.5 s the cap holds every time.
    if (uiFrameSeconds < 0.3) EXPECT_NEAR(stepped, 192, 1);
    else EXPECT_EQ(stepped, 40 * kMaxPlaybackStepsPerFrame);
    togglePlayback(editor(), 40 * uiFrameSeconds);
    ASSERT_FALSE(editor().playing);
  }
}

TEST_F(ViewerScreen, EmbeddedViewerSitsRightOfThePanelAboveTheTimelineLetterboxed) {
  ASSERT_NO_FATAL_FAILURE(open(patchFrames(2)));
  options.exportWidth = 1920;
  options.exportHeight = 1080;
  harness->frames(3, draw);
  ImGuiWindow* window = GuiHarness::window(kEmbeddedViewerTitle);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->Active);
  EXPECT_EQ(window->Pos.x, 450);
  EXPECT_EQ(window->Pos.y, 0);
  EXPECT_EQ(window->Size.x, 1150);
  EXPECT_EQ(window->Size.y, 900);
  EXPECT_FALSE(GuiHarness::window(kKeySheetTitle) && GuiHarness::window(kKeySheetTitle)->Active);
  // The texture is drawn 16:9 inside the window's content area.
  const ImDrawList* list = window->DrawList;
  bool found = false;
  for (const ImDrawCmd& command : list->CmdBuffer) {
    if (command.TextureId == reinterpret_cast<ImTextureID>(static_cast<intptr_t>(viewer.target->texture()))) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ViewerScreen, SafeFrameOneToOneDarkensOnlyTheLeftAndRightOfAFiveToThreeImage) {
  ASSERT_NO_FATAL_FAILURE(open(patchFrames(1, {}, true)));
  harness->frames(3, draw);
  const std::vector<uint8_t> plain = screenshot();
  options.safeArea = 3;
  const std::vector<uint8_t> framed = screenshot();

  const ImRect region = GuiHarness::window(kEmbeddedViewerTitle)->ContentRegionRect;
  const Box image = fitAspect(Box{region.Min.x, region.Min.y, region.GetWidth(), region.GetHeight()}, 5.0f / 3.0f);
  const Box safe = safeFrame(image, 3).safe;
  const auto near = [](float a, float b) { return std::fabs(a - b) <= 1.5f; };
  const auto onOutline = [&](int x, int y) {
    const bool inColumns = x >= safe.x - 2 && x <= safe.right() + 1;
    const bool inRows = y >= safe.y - 2 && y <= safe.bottom() + 1;
    return (inRows && (near(x, safe.x) || near(x + 1, safe.right()))) ||
           (inColumns && (near(y, safe.y) || near(y + 1, safe.bottom())));
  };
  size_t darkenedLeft = 0, darkenedRight = 0, changedElsewhere = 0;
  for (int y = 0; y < 1000; ++y) {
    for (int x = 0; x < 1600; ++x) {
      const size_t at = (static_cast<size_t>(y) * 1600 + static_cast<size_t>(x)) * 3;
      if (plain[at] == framed[at] && plain[at + 1] == framed[at + 1] && plain[at + 2] == framed[at + 2]) continue;
      const bool darker = framed[at] < plain[at];
      const bool insideRows = y >= image.y - 1 && y < image.bottom() + 1;
      if (darker && insideRows && x < safe.x - 1) {
        ++darkenedLeft;
      } else if (darker && insideRows && x >= safe.right() + 1) {
        ++darkenedRight;
      } else if (!onOutline(x, y)) {
        ++changedElsewhere;
      }
    }
  }
  EXPECT_GT(darkenedLeft, 100u);
  EXPECT_GT(darkenedRight, 100u);
  EXPECT_EQ(changedElsewhere, 0u);
}

TEST_F(ViewerScreen, RecordingWithoutRgbNeverShowsTheRgbWindow) {
  ASSERT_NO_FATAL_FAILURE(open(patchFrames(4)));
  for (int i = 0; i < 4; ++i) {
    scrubToFrame(editor(), i, ScrubSource::Timeline);
    harness->frames(2, draw);
    ImGuiWindow* rgb = GuiHarness::window(kRgbWindowTitle);
    EXPECT_FALSE(rgb && rgb->Active) << "frame " << i;
  }
}

TEST_F(ViewerScreen, RgbWindowShowsThePictureAndItsFlipsRedecodeIt) {
  ASSERT_NO_FATAL_FAILURE(open(patchFrames(2, {0, 1})));
  harness->frames(3, draw);
  ImGuiWindow* rgb = GuiHarness::window(kRgbWindowTitle);
  ASSERT_TRUE(rgb && rgb->Active);
  EXPECT_EQ(rgb->Pos.x, 450);
  EXPECT_EQ(rgb->Pos.y, 20);
  EXPECT_EQ(viewer.rgb.width(), 2);
  EXPECT_GT(editor().rgbImage.pixels[0], 200);  // red on the left

  const ImVec2 box = harness->locate(GuiHarness::itemId(rgb, "X##rgb"), rgb->DC.CursorMaxPos.y - 10.0f, rgb->Pos.x,
                                     rgb->Pos.x + rgb->Size.x, draw, 2.0f);
  ASSERT_GE(box.x, 0.0f);
  harness->click(box, draw);
  harness->frame(draw);
  EXPECT_TRUE(editor().rgbFlipX);
  EXPECT_FALSE(editor().rgbFlipY);
  EXPECT_GT(editor().rgbImage.pixels[2], 200);  // blue now on the left
  EXPECT_LT(editor().rgbImage.pixels[0], 60);
}

TEST_F(ViewerScreen, DetachedViewerLeavesItsPlaceToTheKeySheetWhichScrubsAndZooms) {
  std::vector<pcvwrite::Frame> frames = patchFrames(101);
  ASSERT_NO_FATAL_FAILURE(open(frames));
  selectTrack(editor(), "fov");
  options.detached = true;
  harness->frames(3, draw);
  ImGuiWindow* sheet = GuiHarness::window(kKeySheetTitle);
  ASSERT_TRUE(sheet && sheet->Active);
  EXPECT_EQ(sheet->Pos.x, 450);
  EXPECT_EQ(sheet->Pos.y, 0);
  ImGuiWindow* embedded = GuiHarness::window(kEmbeddedViewerTitle);
  EXPECT_FALSE(embedded && embedded->Active);
  for (const KeySheetRow& row : keySheetRows()) EXPECT_TRUE(harness->shows(row.label)) << row.label;

  ImGuiWindow* canvas = GuiHarness::windowNamed("DopeSheetCanvas");
  ASSERT_TRUE(canvas);
  // The time area starts at the widest label + 15 and ends 20 pixels short of the window's width;
  // with zoom 1 it spans frames 0..100.
  float labelWidth = 0.0f;
  for (const KeySheetRow& row : keySheetRows()) labelWidth = std::max(labelWidth, ImGui::CalcTextSize(row.label).x);
  const float areaLeft = canvas->Pos.x + labelWidth + 15.0f;
  const float areaWidth = sheet->Size.x - labelWidth - 15.0f - 20.0f;
  const float y = canvas->Pos.y + 5 * kKeySheetRowHeight + 12.0f;
  harness->click(ImVec2(areaLeft + areaWidth * 0.75f + 1.0f, y), draw);
  harness->frame(draw);
  EXPECT_EQ(editor().currentFrame, 75);
  EXPECT_TRUE(editor().scrollTimeline);
  EXPECT_FALSE(editor().playing);

  // The arrow keys now move the sheet's cursor a frame at a time.
  harness->pressKey(ImGuiKey_LeftArrow, draw);
  harness->frame(draw);
  EXPECT_EQ(editor().currentFrame, 74);

  // Wheel zoom over the sheet is its own and outlives the recording.
  harness->moveTo(ImVec2(areaLeft + 100.0f, y), draw);
  for (int i = 0; i < 40; ++i) {
    ImGui::GetIO().MouseWheel = 1.0f;
    harness->frame(draw);
  }
  EXPECT_FLOAT_EQ(viewer.sheet.zoom, 2.0f);  // 100 frames: at most 2
  closeRecording(editor());
  EXPECT_FLOAT_EQ(viewer.sheet.zoom, 2.0f);
}

TEST_F(ViewerScreen, KeySheetDotsSitInTheirTrackRowAtTheirFrame) {
  ASSERT_NO_FATAL_FAILURE(open(patchFrames(101)));
  findTrack(editor().tracks, "fov")->addKey(50, 25.0f);
  findTrack(editor().tracks, "sampling_ratio")->addKey(0, 0.5f);
  options.detached = true;
  harness->frames(3, draw);
  const std::vector<uint8_t> pixels = screenshot();

  ImGuiWindow* sheet = GuiHarness::window(kKeySheetTitle);
  ImGuiWindow* canvas = GuiHarness::windowNamed("DopeSheetCanvas");
  ASSERT_TRUE(sheet && canvas);
  float labelWidth = 0.0f;
  for (const KeySheetRow& row : keySheetRows()) labelWidth = std::max(labelWidth, ImGui::CalcTextSize(row.label).x);
  const float areaLeft = canvas->Pos.x + labelWidth + 15.0f;
  const float areaWidth = sheet->Size.x - labelWidth - 15.0f - 20.0f;
  // Yellow pixels by row of the sheet, and where they lie.
  std::map<int, std::vector<int>> yellowColumnsByRow;
  for (int y = 0; y < 1000; ++y) {
    for (int x = 0; x < 1600; ++x) {
      const size_t at = (static_cast<size_t>(y) * 1600 + static_cast<size_t>(x)) * 3;
      if (pixels[at] > 200 && pixels[at + 1] > 200 && pixels[at + 2] < 80) {
        yellowColumnsByRow[static_cast<int>((static_cast<float>(y) - canvas->Pos.y) / kKeySheetRowHeight)].push_back(x);
      }
    }
  }
  ASSERT_EQ(yellowColumnsByRow.size(), 2u);
  ASSERT_EQ(yellowColumnsByRow.count(3), 1u);   // "  采样比例"
  ASSERT_EQ(yellowColumnsByRow.count(13), 1u);  // "  FOV"
  for (const auto& [row, columns] : yellowColumnsByRow) {
    const auto [least, most] = std::minmax_element(columns.begin(), columns.end());
    const float expected = areaLeft + (row == 13 ? 0.5f : 0.0f) * areaWidth;
    // A dot at the area's left edge is clipped to its right half.
    EXPECT_NEAR((*least + *most) / 2.0f, row == 13 ? expected : expected + 2.0f, 2.5f) << row;
    EXPECT_LE(*most - *least, 9) << row;
  }
}

// The centre column of the yellow key dots that a screenshot shows in a row of the keyframe sheet;
// -1 when the row shows none.
float keyDotColumn(const std::vector<uint8_t>& pixels, float rowTop) {
  int least = 1600;
  int most = -1;
  for (int y = static_cast<int>(rowTop) + 2; y < static_cast<int>(rowTop + kKeySheetRowHeight) - 2; ++y) {
    for (int x = 0; x < 1600; ++x) {
      const size_t at = (static_cast<size_t>(y) * 1600 + static_cast<size_t>(x)) * 3;
      if (pixels[at] > 200 && pixels[at + 1] > 200 && pixels[at + 2] < 80) {
        least = std::min(least, x);
        most = std::max(most, x);
      }
    }
  }
  return most < 0 ? -1.0f : (static_cast<float>(least) + static_cast<float>(most) + 1.0f) / 2.0f;
}

TEST_F(ViewerScreen, KeySheetWheelZoomKeepsTheKeyUnderThePointerInPlace) {
  ASSERT_NO_FATAL_FAILURE(open(patchFrames(301)));
  findTrack(editor().tracks, "fov")->addKey(200, 25.0f);
  options.detached = true;
  harness->frames(3, draw);
  ImGuiWindow* canvas = GuiHarness::windowNamed("DopeSheetCanvas");
  ASSERT_TRUE(canvas);
  const float fovRowTop = canvas->Pos.y + 13 * kKeySheetRowHeight;
  const float key = keyDotColumn(screenshot(), fovRowTop);
  ASSERT_GT(key, 0.0f);
  // The pointer on the key, in the middle of its row; each notch is one frame's wheel turn.
  harness->moveTo(ImVec2(key, fovRowTop + kKeySheetRowHeight / 2), draw);
  for (const float wheel : {1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f}) {
    ImGui::GetIO().MouseWheel = wheel;
    harness->frame(draw);
    harness->frame(draw);
    EXPECT_NEAR(keyDotColumn(screenshot(), fovRowTop), key, 1.0f) << "zoom " << viewer.sheet.zoom;
  }
  EXPECT_FLOAT_EQ(viewer.sheet.zoom, 1.0f);
}

struct WindowRect {
  int x, y, width, height;
  bool operator==(const WindowRect& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

std::ostream& operator<<(std::ostream& out, const WindowRect& r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

WindowRect rectOf(GLFWwindow* window) {
  glfwPollEvents();
  WindowRect rect{};
  glfwGetWindowPos(window, &rect.x, &rect.y);
  glfwGetWindowSize(window, &rect.width, &rect.height);
  return rect;
}

bool floating(GLFWwindow* window) { return glfwGetWindowAttrib(window, GLFW_FLOATING) == GLFW_TRUE; }

// What the X server shows of a window, 0xRRGGBB by pixel, top row first.
struct WindowPixels {
  int width = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(float x, float y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

WindowPixels windowPixels(GLFWwindow* window) {
  WindowPixels shot;
  const WindowRect rect = rectOf(window);
  XImage* image = XGetImage(glfwGetX11Display(), glfwGetX11Window(window), 0, 0, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.width = rect.width;
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) shot.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff));
  }
  XDestroyImage(image);
  return shot;
}

int grey(uint32_t pixel) { return static_cast<int>(pixel & 0xff); }

// Real windows on a private 1280 x 720 X server without a window manager, the main window's GL
// context current as in the program, and the headless harness for the main window's content.
class DetachedViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_.display().empty()) GTEST_SKIP() << "Xvfb could not start";
#ifdef TESSALINE_MESA_SWRAST
    // Mesa unloads its driver when the window library terminates, and LeakSanitizer can then no
    // longer name the library that kept its allocations; kept mapped, the GL suppressions apply.
    dlopen(TESSALINE_MESA_SWRAST, RTLD_NOW | RTLD_NODELETE);
#endif
    display_.emplace("DISPLAY", server_.display());
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
    mainWindow_ = glfwCreateWindow(1000, 700, "Tessaline", nullptr, nullptr);
    ASSERT_TRUE(mainWindow_);
    glfwSetWindowPos(mainWindow_, 0, 0);
    glfwMakeContextCurrent(mainWindow_);
    std::string status;
    ASSERT_TRUE(initVideoPointProgram(status)) << status;
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    state_ = std::make_unique<AppState>(RecentFiles(temp_.path() / "recent.json", ""));
    state_->viewerPointBuffer = buffer;
    options.mainWindow = mainWindow_;
    harness = std::make_unique<GuiHarness>();
    // The program's keyboard, and the font texture that the detached window's caption shares with
    // the main window.
    ASSERT_TRUE(initWindowInput(mainWindow_));
    ASSERT_TRUE(ImGui_ImplOpenGL2_Init());
    ImGui_ImplOpenGL2_NewFrame();
  }
  void TearDown() override {
    if (!mainWindow_) return;
    detached.reset();
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    harness.reset();
    viewer.releaseGpu();
    GLuint buffer = state_->viewerPointBuffer;
    glDeleteBuffers(1, &buffer);
    deleteVideoPointProgram();
    glfwDestroyWindow(mainWindow_);
    glfwTerminate();
  }

  // Frames with the window library's events, as the frame loop runs them, until `done` (at most 200).
  bool runUntil(const std::function<bool()>& done) { return runUntil(done, draw); }
  bool runUntil(const std::function<bool()>& done, const GuiHarness::Draw& frame) {
    for (int i = 0; i < 200; ++i) {
      glfwPollEvents();
      beginKeyboardFrame();
      harness->frame(frame);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool embeddedShown() const {
    ImGuiWindow* window = GuiHarness::window(kEmbeddedViewerTitle);
    return window && window->Active;
  }

  std::unique_ptr<GuiHarness> harness;
  ViewerState viewer;
  ViewerOptions options;
  std::unique_ptr<DetachedViewerWindow> detached;
  GuiHarness::Draw draw = [this] {
    refreshEditorViewer(*state_, viewer, options);
    drawViewerAndSheets(*state_, viewer, options, &detached);
  };

 private:
  platform_test::XvfbServer server_;
  std::optional<platform_test::ScopedEnv> display_;
  testsupport::TempFolder temp_;

 protected:
  GLFWwindow* mainWindow_ = nullptr;
  std::unique_ptr<AppState> state_;
};

TEST_F(DetachedViewer, OpensBesideThePanelFloatsAndReturnsFromFullScreenToItsRectangle) {
  harness->frames(2, draw);
  EXPECT_TRUE(embeddedShown());
  EXPECT_FALSE(detached);

  options.detached = true;
  harness->frames(2, draw);
  ASSERT_TRUE(detached);
  EXPECT_FALSE(embeddedShown());
  EXPECT_TRUE(GuiHarness::window(kKeySheetTitle)->Active);
  EXPECT_EQ(glfwGetCurrentContext(), options.mainWindow) << "the main context comes back after presenting";
  GLFWwindow* window = detached->window();
  const WindowRect placed{450, 0, 550, 600};
  EXPECT_EQ(rectOf(window), placed);
  EXPECT_TRUE(floating(window));

  // The full-screen button in the bar, clicked on the X server.
  const Box button = detachedViewerBar().button;
  const std::string click = "xdotool mousemove " + std::to_string(450 + static_cast<int>(button.x + button.width / 2)) +
                            " " + std::to_string(static_cast<int>(button.y + button.height / 2)) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  ASSERT_TRUE(runUntil([&] { return detached->fullScreen(); }));
  EXPECT_EQ(rectOf(window), (WindowRect{0, 0, 1280, 720}));

  // Escape typed on the X server into the focused viewer window.
  glfwFocusWindow(window);
  glfwPollEvents();
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  EXPECT_TRUE(runUntil([&] { return !detached->fullScreen(); }));
  EXPECT_EQ(rectOf(window), placed);
  EXPECT_TRUE(floating(window));
}

// The bar as the X server shows it: "点云预览" in the program's CJK font (four full-width glyphs, not
// narrow "?" stand-ins), then the button, whose colour follows the pointer like any button's.
TEST_F(DetachedViewer, BarShowsItsCaptionInTheProgramFontAndItsButtonAnswersThePointer) {
  options.detached = true;
  harness->frames(2, draw);
  ASSERT_TRUE(detached);
  GLFWwindow* window = detached->window();
  const DetachedBar bar = detachedViewerBar();
  EXPECT_FLOAT_EQ(bar.height, ImGui::GetFrameHeight());
  EXPECT_FLOAT_EQ(bar.button.x, bar.caption.x + ImGui::CalcTextSize(kDetachedViewerTitle).x + 12.0f);
  EXPECT_FLOAT_EQ(bar.button.width, bar.height - 4.0f);
  float fullWidth = 0.0f;
  for (const ImWchar codepoint : {0x70b9, 0x4e91, 0x9884, 0x89c8}) {  // 点云预览
    const ImFontGlyph* glyph = ImGui::GetFont()->FindGlyphNoFallback(codepoint);
    ASSERT_TRUE(glyph) << codepoint;
    fullWidth = glyph->AdvanceX;
  }

  ASSERT_EQ(std::system("xdotool mousemove 200 300"), 0);
  WindowPixels shot;
  ASSERT_TRUE(runUntil([&] {
    shot = windowPixels(window);
    return !shot.pixels.empty();
  }));
  int inkLeft = 10000, inkRight = -1, ink = 0;
  for (int y = 0; y < static_cast<int>(bar.height); ++y) {
    for (int x = 0; x < static_cast<int>(bar.button.x); ++x) {
      if (grey(shot.at(static_cast<float>(x), static_cast<float>(y))) < 180) continue;
      inkLeft = std::min(inkLeft, x);
      inkRight = std::max(inkRight, x);
      ++ink;
    }
  }
  EXPECT_NEAR(inkLeft, bar.caption.x, 2.0f);
  EXPECT_GT(inkRight - inkLeft, 3.3f * fullWidth);
  EXPECT_GT(ink, 80);

  // The button's colours at alpha 180 over the bar's, beside the icon.
  const int barGrey = static_cast<int>(ImGui::GetStyleColorVec4(ImGuiCol_MenuBarBg).x * 255.0f + 0.5f);
  const auto overBar = [barGrey](int button) { return (button * 180 + barGrey * 75) / 255; };
  const float sampleX = bar.button.x + 2.0f;
  const float sampleY = bar.button.y + bar.button.height / 2;
  const auto buttonShows = [&](int button) {
    return runUntil([&] { return std::abs(grey(windowPixels(window).at(sampleX, sampleY)) - overBar(button)) <= 3; });
  };
  EXPECT_TRUE(buttonShows(70));
  const std::string onButton = "xdotool mousemove " + std::to_string(450 + static_cast<int>(bar.button.x + bar.button.width / 2)) +
                               " " + std::to_string(static_cast<int>(sampleY));
  ASSERT_EQ(std::system(onButton.c_str()), 0);
  EXPECT_TRUE(buttonShows(110)) << "hovered";
  ASSERT_EQ(std::system("xdotool mousedown 1"), 0);
  EXPECT_TRUE(buttonShows(150)) << "held";
  // Held but left: no longer active; released away from it: no click.
  ASSERT_EQ(std::system("xdotool mousemove 200 300"), 0);
  EXPECT_TRUE(buttonShows(70));
  ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
  harness->frames(3, draw);
  EXPECT_FALSE(detached->fullScreen());
}

// Keys typed on the X server, taps shorter than a frame included, reach the GUI library's input
// whichever of the two windows has the focus: Space (which presses the focused play button), Ctrl+Z,
// the arrow-key nudge and Escape, which leaves full screen.
TEST_F(DetachedViewer, KeysTypedIntoEitherWindowReachTheEditorsInput) {
  options.detached = true;
  harness->frames(2, draw);
  ASSERT_TRUE(detached);
  std::set<std::string> seen;
  const GuiHarness::Draw watchKeys = [&] {
    draw();
    const ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false)) seen.insert("space");
    if (io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Z), false)) seen.insert("ctrl+z");
    if (mediaui::direction == 1) seen.insert("right");
  };
  const std::set<std::string> typed{"space", "ctrl+z", "right"};
  for (GLFWwindow* focused : {detached->window(), mainWindow_}) {
    SCOPED_TRACE(focused == mainWindow_ ? "main window" : "viewer window");
    glfwFocusWindow(focused);
    ASSERT_TRUE(runUntil([&] { return glfwGetWindowAttrib(focused, GLFW_FOCUSED) == GLFW_TRUE; }));
    seen.clear();
    // Right in a frame of its own: with Ctrl still held it would be no nudge.
    ASSERT_EQ(std::system("xdotool key space ctrl+z"), 0);
    EXPECT_TRUE(runUntil([&] { return seen.size() == 2; }, watchKeys));
    ASSERT_EQ(std::system("xdotool key Right"), 0);
    EXPECT_TRUE(runUntil([&] { return seen == typed; }, watchKeys));
    EXPECT_EQ(seen, typed);

    ASSERT_TRUE(detached->enterFullScreen());
    glfwFocusWindow(focused);
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    EXPECT_TRUE(runUntil([&] { return !detached->fullScreen(); }));
  }
}

TEST_F(DetachedViewer, UntickingInFullScreenLeavesItAndBringsTheEmbeddedViewerBack) {
  options.detached = true;
  harness->frames(2, draw);
  ASSERT_TRUE(detached && detached->enterFullScreen());
  harness->frames(2, draw);

  options.detached = false;
  harness->frames(2, draw);
  EXPECT_FALSE(detached);
  EXPECT_TRUE(embeddedShown());
  EXPECT_EQ(glfwGetCurrentContext(), options.mainWindow);

  // Detaching again starts from the viewer's place, not from the full-screen rectangle.
  options.detached = true;
  harness->frames(2, draw);
  ASSERT_TRUE(detached);
  EXPECT_EQ(rectOf(detached->window()), (WindowRect{450, 0, 550, 600}));
  EXPECT_FALSE(detached->fullScreen());
}

TEST_F(DetachedViewer, LeavingTheEditorScreenClosesTheDetachedWindow) {
  const GuiHarness::Draw editorFrame = [this] {
    refreshEditorViewerFrame(*state_, true, 0);
    drawEditorViewer(*state_);
  };
  harness->frames(2, editorFrame);
  ASSERT_TRUE(editorViewer().detached);
  state_->screen = Screen::Browser;
  harness->frame([this] { drawCurrentScreen(*state_, ImVec2(0, 0), ImVec2(1600, 1000)); });
  EXPECT_FALSE(editorViewer().detached);
  releaseEditorViewer();
}

}  // namespace
}  // namespace tessaline
