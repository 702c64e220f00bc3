// The detached viewer of the real editor under the X server of xvfb-run: a window of its own that
// answers the editor's keys.
#include <array>

#include "gui_smoke_support.h"

namespace {

// The detached viewer is a window of its own: the first viewable top-level window besides `main`.
Window otherWindow(Display* display, Window main) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (children[i] != main && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

bool typeInto(Window window, const std::string& keys) {
  const std::string command = "xdotool windowfocus --sync " + std::to_string(window) + " sleep 0.2 key " + keys +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

constexpr int kDetachX = 20;
constexpr int kDetachY = 78;
// Inside the play button, where the play triangle is drawn and the pause bars leave a gap.
constexpr int kPlayIconX = 26;
// The detached viewer's full-screen button, right of its caption in the bar.
constexpr int kViewerFullScreenX = 450 + 82;
constexpr int kViewerFullScreenY = 12;

// Detached, the viewer answers the editor's keys as the main window does: Ctrl+Z typed into it
// undoes, Space presses the focused play button; Escape typed into the main window leaves the
// viewer's full screen.
TEST_F(GuiVideoEditor, TheDetachedViewerTakesTheEditorsKeys) {
  openClip();
  ASSERT_TRUE(clickAt(kDiamondX, kPointSizeDiamondY));
  ASSERT_TRUE(waitFor([&] { return diamondFilled(kPointSizeDiamondY); }, 60s));

  ASSERT_TRUE(clickAt(kDetachX, kDetachY));
  Window viewer = 0;
  ASSERT_TRUE(waitFor([&] { return (viewer = otherWindow(display, window)) != 0; }, 60s));
  const auto rect = [&] {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, viewer, &attributes);
    return std::array<int, 4>{attributes.x, attributes.y, attributes.width, attributes.height};
  };
  EXPECT_EQ(rect(), (std::array<int, 4>{450, 0, 1150, 900}));
  savePng(capture(display, viewer, 1150, 900), "app_gui_smoke_detached_viewer.png");

  ASSERT_TRUE(typeInto(viewer, "ctrl+z"));
  EXPECT_TRUE(waitFor([&] { return !diamondFilled(kPointSizeDiamondY); }, 60s)) << "Ctrl+Z into the viewer";

  const auto paused = [&] { return red(shoot().pixel(kPlayIconX, kControlRowY)) > 200; };
  ASSERT_TRUE(paused());
  ASSERT_TRUE(clickAt(kPlayIconX, kControlRowY));
  ASSERT_TRUE(waitFor([&] { return !paused(); }, 60s));
  ASSERT_TRUE(typeInto(viewer, "space"));
  EXPECT_TRUE(waitFor(paused, 60s)) << "Space into the viewer";

  ASSERT_TRUE(clickAt(kViewerFullScreenX, kViewerFullScreenY));
  ASSERT_TRUE(waitFor([&] { return rect() == std::array<int, 4>{0, 0, 1920, 1200}; }, 60s));
  ASSERT_TRUE(typeInto(window, "Escape"));
  EXPECT_TRUE(waitFor([&] { return rect() == std::array<int, 4>{450, 0, 1150, 900}; }, 60s))
      << "Escape into the main window";

  sendDeleteWindow(display, window);
  EXPECT_EQ(editor->waitForExit(60s), 0) << apptest::readText(temp / "stderr.txt");
}

}  // namespace
