/*
 * Tests the window helpers at two levels. monitorForFullScreen is tested with pure rectangle
 * arithmetic, and null windows are checked to be ignored. A RealWindow fixture opens a GLFW window
 * on a private Xvfb server with no window manager. On it, borderless full screen must cover the
 * 1280x720 screen and exit must restore position, size, decoration and floating. geometry() lets
 * pending events settle before reading the window, so every comparison sees applied requests.
 * kNormal is the state SetUp leaves.
 */
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <tuple>
#include <vector>

#include "macos_utils.h"
#include "platform_test_support.h"
#include "screen_geometry.h"

namespace {

using platform_test::ScopedEnv;

TEST(WindowFunctions, NullWindowIsIgnored) {
  EXPECT_FALSE(macos_enter_borderless_fullscreen(nullptr));
  macos_exit_borderless_fullscreen(nullptr);
  macos_set_window_floating(nullptr, true);
}

struct MonitorChoiceCase {
  const char* name;
  platform::ScreenArea window;
  size_t expected;
};

// The expected indices treat a monitor as including its left and top edges but not its right and
// bottom ones. Window {1180,100,200,100} has centre (1280,150), which falls in the second monitor.
// Window {-100,100,200,100} has centre (0,150), which falls in the primary, not the third. A
// centre outside every monitor gives 0.
TEST(FullScreenMonitor, IsTheOneHoldingTheWindowCentreElseThePrimary) {
  // Primary first, a larger monitor to its right, a smaller one to its left.
  const std::vector<platform::ScreenArea> monitors = {
      {0, 0, 1280, 720}, {1280, 0, 1920, 1080}, {-800, 0, 800, 600}};
  const std::vector<MonitorChoiceCase> cases = {
      {"inside the primary", {100, 100, 320, 240}, 0},
      {"inside the second", {1500, 200, 400, 300}, 1},
      {"centre on the primary, most of the window on the second", {1000, 600, 500, 200}, 0},
      {"centre on the third, most of the window on the primary", {-400, 400, 700, 398}, 2},
      {"centre on the border between primary and second", {1180, 100, 200, 100}, 1},
      {"centre on the border between third and primary", {-100, 100, 200, 100}, 0},
      {"negative coordinates", {-700, 100, 200, 100}, 2},
      {"centre below the primary, left of the second", {100, 650, 200, 200}, 0},
      {"centre below the third", {-700, 550, 100, 200}, 0},
      {"far away", {100000, -100000, 10, 10}, 0},
  };
  for (const MonitorChoiceCase& c : cases) {
    EXPECT_EQ(platform::monitorForFullScreen(monitors, c.window), c.expected) << c.name;
  }
  // An empty monitor list still answers index 0.
  EXPECT_EQ(platform::monitorForFullScreen({}, {0, 0, 10, 10}), 0u) << "no monitors";
}

struct Geometry {
  int x, y, width, height;
  bool decorated, floating;
  bool operator==(const Geometry& other) const {
    return std::tie(x, y, width, height, decorated, floating) ==
           std::tie(other.x, other.y, other.width, other.height, other.decorated, other.floating);
  }
};

// Lets gtest print a mismatch as, e.g., "320x240+50+60 decorated".
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y << (g.decorated ? " decorated" : "")
             << (g.floating ? " floating" : "");
}

// A real window on a private X server with no window manager, so geometry requests apply as made.
class RealWindow : public ::testing::Test {
 protected:
  // DISPLAY is set before glfwInit so GLFW connects to the private server. GLFW_NO_API creates the
  // window without a graphics context.
  void SetUp() override {
    if (server_.display().empty()) GTEST_SKIP() << "Xvfb could not start";
    display_.emplace("DISPLAY", server_.display());
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    window_ = glfwCreateWindow(320, 240, "platform test", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    glfwSetWindowPos(window_, 50, 60);
    settle();
  }
  // TearDown also runs after a skipped SetUp, so it checks the window and the display before
  // calling GLFW.
  void TearDown() override {
    if (window_ != nullptr) glfwDestroyWindow(window_);
    if (!server_.display().empty()) glfwTerminate();
  }

  // Geometry requests are asynchronous on X; a short event loop lets the server apply them.
  void settle() {
    // Five rounds of up to 20 ms each bound a settle to about 0.1 s.
    for (int round = 0; round < 5; ++round) {
      glfwWaitEventsTimeout(0.02);
    }
  }
  Geometry geometry() {
    settle();
    Geometry g{};
    glfwGetWindowPos(window_, &g.x, &g.y);
    glfwGetWindowSize(window_, &g.width, &g.height);
    g.decorated = glfwGetWindowAttrib(window_, GLFW_DECORATED) == GLFW_TRUE;
    g.floating = glfwGetWindowAttrib(window_, GLFW_FLOATING) == GLFW_TRUE;
    return g;
  }

  platform_test::XvfbServer server_;
  std::optional<ScopedEnv> display_;
  GLFWwindow* window_ = nullptr;
};

// kNormal matches SetUp's 320x240 window at (50, 60). kFullScreen is the whole 1280x720 Xvfb
// screen, undecorated and floating.
const Geometry kNormal{50, 60, 320, 240, true, false};
const Geometry kFullScreen{0, 0, 1280, 720, false, true};

TEST_F(RealWindow, FloatingFollowsTheRequest) {
  macos_set_window_floating(window_, true);
  EXPECT_TRUE(geometry().floating);
  macos_set_window_floating(window_, false);
  EXPECT_FALSE(geometry().floating);
}

TEST_F(RealWindow, BorderlessFullScreenCoversTheMonitorAndExitRestores) {
  // Asserting the starting state first keeps later mismatches from being blamed on the helpers.
  ASSERT_EQ(geometry(), kNormal);
  EXPECT_TRUE(macos_enter_borderless_fullscreen(window_));
  EXPECT_EQ(geometry(), kFullScreen);
  macos_exit_borderless_fullscreen(window_);
  EXPECT_EQ(geometry(), kNormal);
  // Leaving again without entering changes nothing.
  macos_exit_borderless_fullscreen(window_);
  EXPECT_EQ(geometry(), kNormal);
}

TEST_F(RealWindow, ExitRestoresDecorationAndFloatingAsTheyWere) {
  // The four decorated/floating combinations run on one window, and each round first asserts its
  // own starting state.
  for (const bool decorated : {true, false}) {
    for (const bool floating : {true, false}) {
      SCOPED_TRACE(testing::Message() << "decorated " << decorated << " floating " << floating);
      glfwSetWindowAttrib(window_, GLFW_DECORATED, decorated ? GLFW_TRUE : GLFW_FALSE);
      glfwSetWindowAttrib(window_, GLFW_FLOATING, floating ? GLFW_TRUE : GLFW_FALSE);
      const Geometry before{50, 60, 320, 240, decorated, floating};
      ASSERT_EQ(geometry(), before);
      ASSERT_TRUE(macos_enter_borderless_fullscreen(window_));
      EXPECT_EQ(geometry(), kFullScreen);
      macos_exit_borderless_fullscreen(window_);
      EXPECT_EQ(geometry(), before);
    }
  }
}

TEST_F(RealWindow, CentreOffEveryMonitorFallsBackToThePrimary) {
  // A corner of the window is on the only monitor, but its centre (1360, 720) is not.
  glfwSetWindowPos(window_, 1200, 600);
  const Geometry offCentre{1200, 600, 320, 240, true, false};
  ASSERT_EQ(geometry(), offCentre);
  // With the centre off the only monitor, the primary is filled, and exit must return the window
  // to (1200, 600) rather than the monitor origin.
  ASSERT_TRUE(macos_enter_borderless_fullscreen(window_));
  EXPECT_EQ(geometry(), kFullScreen);
  macos_exit_borderless_fullscreen(window_);
  EXPECT_EQ(geometry(), offCentre);
}

// The second entry saves the full-screen geometry as the state to restore, so exit leaves the
// window full screen.
TEST_F(RealWindow, SecondEntryOverwritesTheSavedState) {
  ASSERT_TRUE(macos_enter_borderless_fullscreen(window_));
  ASSERT_TRUE(macos_enter_borderless_fullscreen(window_));
  macos_exit_borderless_fullscreen(window_);
  EXPECT_EQ(geometry(), kFullScreen);
}

}  // namespace
