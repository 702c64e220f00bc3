#pragma once
// The GUI library reads each key once a frame, as held or not: a key pressed and released between
// two frames (a quick tap, or a tool that types) would go unseen, and so would a modifier let go
// between two frames together with the key it was held for. Here a frame sees every key that was
// down at any moment since the frame before. No GUI library here.
#include <bitset>

namespace tessaline {

class KeyTaps {
 public:
  // As many keys as the GUI library's held-key table.
  static constexpr int kKeyCount = 512;

  // Every key press and release of every window, as the window library reports them.
  void press(int key);
  void release(int key);
  // Before a GUI frame: the held-key table shows the keys held now and those let go since the
  // last frame after being down.
  void apply(bool (&down)[kKeyCount]);

 private:
  std::bitset<kKeyCount> held_;
  std::bitset<kKeyCount> downSinceLastFrame_;
};

}  // namespace tessaline
