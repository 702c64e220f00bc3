#include "key_taps.h"

namespace tessaline {

void KeyTaps::press(int key) {
  if (key >= 0 && key < kKeyCount) tapped_.set(static_cast<size_t>(key));
}

void KeyTaps::apply(bool (&down)[kKeyCount]) {
  for (size_t key = 0; key < static_cast<size_t>(kKeyCount); ++key) {
    // Up since its tap was shown, unless it was pressed again since.
    if (shown_.test(key) && !tapped_.test(key)) down[key] = false;
  }
  shown_.reset();
  for (size_t key = 0; key < static_cast<size_t>(kKeyCount); ++key) {
    if (tapped_.test(key) && !down[key]) {
      down[key] = true;
      shown_.set(key);
    }
  }
  tapped_.reset();
}

}  // namespace tessaline
