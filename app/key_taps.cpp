/*
 * A press sets both the held set and the since-last-frame set, so a key tapped and released
 * between two frames still shows as down for exactly one frame.
 */
#include "key_taps.h"

namespace tessaline {

namespace {

bool inTable(int key) { return key >= 0 && key < KeyTaps::kKeyCount; }

}  // namespace

void KeyTaps::press(int key) {
  if (!inTable(key)) return;
  held_.set(static_cast<size_t>(key));
  downSinceLastFrame_.set(static_cast<size_t>(key));
}

void KeyTaps::release(int key) {
  if (inTable(key)) held_.reset(static_cast<size_t>(key));
}

void KeyTaps::apply(bool (&down)[kKeyCount]) {
  for (size_t key = 0; key < static_cast<size_t>(kKeyCount); ++key) down[key] = downSinceLastFrame_.test(key);
  // Reset to the held keys, not cleared, so a key still held stays down next frame.
  downSinceLastFrame_ = held_;
}

}  // namespace tessaline
