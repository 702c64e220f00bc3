#pragma once
// The real editor under the X server of xvfb-run: starting it, finding its window, screenshots,
// clicks with xdotool, and the fixtures with their capture folders and the screen positions used.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <cstring>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "directory_listing.h"
#include "pcv_writer.h"
#include "preview_cache.h"
#include "preview_jobs.h"
#include "test_support.h"

// Named before Xlib, whose None macro hides the enumerator.
constexpr pcvwrite::IndexStyle kUnindexed = pcvwrite::IndexStyle::None;

// Last: Xlib defines macros such as None and Bool that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The current environment with HOME replaced and the XDG folders (and optionally DISPLAY) removed.
inline std::vector<std::string> childEnvironment(const std::string& home, bool withDisplay) {
  std::vector<std::string> result;
#ifdef TESSALINE_PRELOAD_GL_DRIVER
  // Mesa unloads its driver when the window library terminates, and LeakSanitizer can then no
  // longer name the library that kept its allocations; preloading keeps the driver mapped so the
  // suppressions of the system GL libraries apply.
  std::string asanOptions = "ASAN_OPTIONS=verify_asan_link_order=0";
  result.push_back(std::string("LD_PRELOAD=") + TESSALINE_PRELOAD_GL_DRIVER);
#endif
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_CACHE_HOME") continue;
    if (name == "DISPLAY" && !withDisplay) continue;
#ifdef TESSALINE_PRELOAD_GL_DRIVER
    if (name == "LD_PRELOAD") continue;
    if (name == "ASAN_OPTIONS") {
      asanOptions = text + ":verify_asan_link_order=0";
      continue;
    }
#endif
    result.push_back(text);
  }
#ifdef TESSALINE_PRELOAD_GL_DRIVER
  result.push_back(asanOptions);
#endif
  result.push_back("HOME=" + home);
  return result;
}

// A child process of the editor with its standard error in a file.
class Editor {
 public:
  Editor(const std::vector<std::string>& arguments, const std::string& home, const std::string& stderrPath,
         bool withDisplay = true) {
    std::vector<std::string> argv{TESSALINE_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argPointers;
    for (std::string& argument : argv) argPointers.push_back(argument.data());
    argPointers.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(home, withDisplay);
    std::vector<char*> envPointers;
    for (std::string& entry : env) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started_ = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argPointers.data(), envPointers.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Editor() {
    if (started_ && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  bool started() const { return started_; }
  // The exit code, or -1 when the process did not exit normally within the timeout.
  int waitForExit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
  bool exited_ = false;
};

inline Window findWindowNamed(Display* display, Window parent, const char* name) {
  char* windowName = nullptr;
  if (XFetchName(display, parent, &windowName) && windowName) {
    const bool match = std::strcmp(windowName, name) == 0;
    XFree(windowName);
    if (match) return parent;
  }
  Window root = 0;
  Window parentOfParent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = findWindowNamed(display, children[i], name);
    if (children) XFree(children);
  }
  return found;
}

inline Window waitForWindow(Display* display, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const Window window = findWindowNamed(display, DefaultRootWindow(display), "Tessaline");
    XWindowAttributes attributes;
    if (window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
      return window;
    }
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

inline void sendDeleteWindow(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  uint32_t pixel(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  }
};

inline Screenshot capture(Display* display, Window window, int width, int height) {
  Screenshot shot;
  XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.width = width;
  shot.height = height;
  shot.rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long value = XGetPixel(image, x, y);
      shot.rgb.push_back(static_cast<uint8_t>((value & image->red_mask) >> 16));
      shot.rgb.push_back(static_cast<uint8_t>((value & image->green_mask) >> 8));
      shot.rgb.push_back(static_cast<uint8_t>(value & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return shot;
}

// Clicks like a person: xdotool moves the pointer of the X server and presses the left button.
// The program reads the pointer's place once per frame, so the press is held across frames, and
// the pointer stays put after the release until a frame has seen it there: a release first read
// after the next move (a frame takes 50 ms and more under load) lands elsewhere and is no click.
inline bool clickAt(int x, int y, double holdSeconds = 0.25) {
  const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                              " sleep 0.2 mousedown 1 sleep " + std::to_string(holdSeconds) +
                              " mouseup 1 sleep 0.4 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Frames of a small recording with a timecode, distinct per `seed`.
inline std::vector<pcvwrite::Frame> takeFrames(int seed) {
  std::vector<pcvwrite::Frame> frames;
  for (int i = 0; i < 12; ++i) {
    pcvwrite::Frame frame;
    frame.metaJson = R"({"depth_width":64,"depth_height":48,"fx":60,"fy":60,"cx":32,"cy":24,"capture_index":)" +
                     std::to_string(i) + R"(,"timecode":"02:00:00:)" + (i < 10 ? "0" : "") + std::to_string(i) +
                     R"("})";
    frame.depth.assign(64 * 48, static_cast<uint16_t>(900 + 100 * seed + 10 * i));
    frames.push_back(frame);
  }
  return frames;
}

class GuiSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs an X server (run under xvfb-run)";
    fs::create_directories(samples + "/更多素材");
    pcvwrite::Frame frame;
    frame.metaJson = R"({"width":2,"height":2})";
    frame.depth = {1000, 1200, 0, 1500};
    ASSERT_TRUE(pcvwrite::writeRecording(samples + "/take", {frame, frame}, 1, pcvwrite::IndexStyle::Embedded));
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }

  apptest::TempFolder temp;
  const std::string home = temp / "home";
  const std::string samples = temp / "samples";
  Display* display = nullptr;
};

constexpr int kFirstCardX = 610;
constexpr int kFirstCardY = 160;
constexpr int kEditButtonX = 1544;
constexpr int kBarY = 969;

class GuiBrowser : public GuiSmoke {
 protected:
  std::string recentText() const { return apptest::readText(home + "/.config/tessaline/1002/recent.json"); }
  // Every listed capture's grid preview, and the frame-count summary of `counted` (a recording
  // without index, whose preview cannot know its length), read back through the cache's own
  // validation.
  bool previewsCached(const std::string& counted) const {
    pcv0930::PreviewCache cache(fs::path(home) / ".cache/tessaline/1002/previews-v3");
    const pcv0930::Directory listed = pcv0930::listDirectory(samples, [] { return false; });
    if (listed.items.empty()) return false;
    for (const pcv0930::MediaItem& item : listed.items) {
      pcv0930::CachedPreview preview;
      if (!cache.read(pcv0930::previewCacheKey(item, "", nullptr), preview) || preview.pixels.empty()) return false;
      if (item.path == counted && (!cache.read(pcv0930::summaryCacheKey(pcv0930::previewKey(item, "")), preview) ||
                                   preview.metadata.value("count", 0) != 12)) {
        return false;
      }
    }
    return true;
  }
};

constexpr int kBackX = 225;
constexpr int kBackY = 47;
constexpr int kDiamondX = 430;
constexpr int kPointSizeDiamondY = 154;
constexpr int kRenderSizeDiamondY = 182;
constexpr int kSaveWithComboX = 680;
constexpr int kControlRowY = 919;
// The save dialog is centred on the 1600 x 1000 viewport, 480 wide; "否" is its second button.
constexpr int kDialogTitleX = 800;
constexpr int kDialogTitleY = 465;
constexpr int kDialogNoX = 712;
constexpr int kDialogButtonsY = 522;

inline int red(uint32_t pixel) { return static_cast<int>((pixel >> 16) & 0xff); }
inline int blue(uint32_t pixel) { return static_cast<int>(pixel & 0xff); }

class GuiVideoEditor : public GuiBrowser {
 protected:
  void SetUp() override {
    GuiBrowser::SetUp();
    fs::create_directories(home);
    ASSERT_TRUE(pcvwrite::writeRecording(samples + "/clip", takeFrames(3), 0, pcvwrite::IndexStyle::Embedded));
  }
  std::string projectText() const { return apptest::readText(samples + "/clip_projects.json"); }
  Screenshot shoot() { return capture(display, window, 1600, 1000); }
  void savePng(const Screenshot& shot, const std::string& name) const {
    const char* buildDir = std::getenv("TESSALINE_BUILD_DIR");
    const std::string png = std::string(buildDir ? buildDir : ".") + "/" + name;
    stbi_write_png(png.c_str(), shot.width, shot.height, 3, shot.rgb.data(), shot.width * 3);
  }
  bool diamondFilled(int y) { return red(shoot().pixel(kDiamondX, y)) > 200; }
  // Points of the cloud: grey pixels on the render target's black, right of the edit panel.
  size_t litViewerPixels() {
    const Screenshot shot = shoot();
    size_t black = 0;
    size_t lit = 0;
    for (int y = 130; y < 790; ++y) {
      for (int x = 470; x < 1580; ++x) {
        const uint32_t p = shot.pixel(x, y);
        if (p == 0) ++black;
        if (red(p) > 25) ++lit;
      }
    }
    return black > 100000 ? lit : 0;
  }
  // Opens the recording given on the command line (the samples' clip without one), which loads it
  // straight into the editor, and waits until the viewer shows its cloud: 64 x 48 points, most of
  // them apart.
  void openClip(const std::string& clip = "") {
    editor = std::make_unique<Editor>(std::vector<std::string>{clip.empty() ? samples + "/clip.pcv" : clip}, home,
                                      temp / "stderr.txt");
    ASSERT_TRUE(editor->started());
    window = waitForWindow(display, 20s);
    ASSERT_NE(window, 0u) << apptest::readText(temp / "stderr.txt");
    ASSERT_TRUE(waitFor([&] { return litViewerPixels() > 2000; }, 60s)) << apptest::readText(temp / "stderr.txt");
  }
  // A key at frame 0 through the point size's diamond, then "保存": the new version holds it.
  void addKeyAndSave() {
    ASSERT_FALSE(diamondFilled(kPointSizeDiamondY));
    ASSERT_TRUE(clickAt(kDiamondX, kPointSizeDiamondY));
    ASSERT_TRUE(waitFor([&] { return diamondFilled(kPointSizeDiamondY); }, 60s));
    ASSERT_FALSE(fs::exists(samples + "/clip_projects.json"));
    ASSERT_TRUE(clickAt(kSaveWithComboX, kControlRowY));
    nlohmann::json project;
    const auto written = [&] {
      project = nlohmann::json::parse(projectText(), nullptr, false);
      return project.is_object();
    };
    ASSERT_TRUE(waitFor(written, 60s)) << apptest::readText(temp / "stderr.txt");
    std::vector<std::string> versions;
    for (const auto& [name, entry] : project.items()) {
      if (entry.is_object() && entry.contains("tracks")) versions.push_back(name);
    }
    ASSERT_EQ(versions, std::vector<std::string>{"clip_1"}) << projectText();
    const nlohmann::json& tracks = project.at("clip_1").at("tracks");
    const nlohmann::json pointSize = tracks.value("point_size", nlohmann::json::object());
    ASSERT_TRUE(pointSize.contains("0")) << projectText();
    EXPECT_TRUE(pointSize["0"].value("v", nlohmann::json()).is_number());
    EXPECT_EQ(tracks.value("render_point_size", nlohmann::json::object()), nlohmann::json::object()) << projectText();
  }

  std::unique_ptr<Editor> editor;
  Window window = 0;
};


}  // namespace
