#pragma once
// The GUI library reads each key once a frame, as held or not: a key pressed and released between
// two frames (a quick tap, or a tool that types) would go unseen. A key tapped that quickly is shown
// held for one frame instead. No GUI library here.
#include <bitset>

namespace tessaline {

class KeyTaps {
 public:
  // As many keys as the GUI library's held-key table.
  static constexpr int kKeyCount = 512;

  // Every key press of every window, as the window library reports it.
  void press(int key);
  // Before a GUI frame, on the held-key table as the window library's events left it: the keys
  // tapped since the last frame are shown held, and those shown for a tap the frame before are let go.
  void apply(bool (&down)[kKeyCount]);

 private:
  std::bitset<kKeyCount> tapped_;
  std::bitset<kKeyCount> shown_;
};

}  // namespace tessaline
