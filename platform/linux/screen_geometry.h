#pragma once
// Monitor choice for borderless full screen, kept free of the window library so it can be tested
// with any monitor layout.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

inline bool areaContains(const ScreenArea& area, int64_t x, int64_t y) {
  return x >= area.x && x < int64_t{area.x} + area.width && y >= area.y && y < int64_t{area.y} + area.height;
}

// Index of the monitor holding the window's centre; a centre on the line between two monitors
// belongs to the one right of or below it. monitors[0] must be the primary monitor: it is the
// answer when the centre lies on none. 0 for an empty list too.
inline size_t monitorForFullScreen(const std::vector<ScreenArea>& monitors, const ScreenArea& window) {
  const int64_t centreX = int64_t{window.x} + window.width / 2;
  const int64_t centreY = int64_t{window.y} + window.height / 2;
  for (size_t index = 0; index < monitors.size(); ++index) {
    if (areaContains(monitors[index], centreX, centreY)) return index;
  }
  return 0;
}

}  // namespace platform
