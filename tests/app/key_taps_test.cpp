#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "key_taps.h"

namespace tessaline {
namespace {

constexpr int kKey = 32;
constexpr int kControl = 341;

// The events read between two frames ('p' press, 'r' release of the key; 'P', 'R' of Control),
// which the back-end writes into the held-key table as they come, then what the frame sees of the
// key and of Control once the taps are applied.
struct Poll {
  const char* events;
  bool keySeen;
  bool controlSeen = false;
};

TEST(KeyTaps, AFrameSeesEveryKeyDownSinceTheFrameBefore) {
  const std::vector<std::pair<const char*, std::vector<Poll>>> cases = {
      {"tap", {{"pr", true}, {"", false}, {"", false}}},
      {"held over frames, let go a frame late", {{"p", true}, {"", true}, {"r", true}, {"", false}}},
      {"tapped twice", {{"pr", true}, {"pr", true}, {"", false}}},
      {"tapped, then pressed and held", {{"pr", true}, {"p", true}, {"", true}, {"r", true}, {"", false}}},
      {"held, let go and tapped", {{"p", true}, {"rpr", true}, {"", false}}},
      {"never pressed", {{"", false}}},
      // Ctrl+Z typed across a frame: Control let go together with the tap it was held for.
      {"chord split by a frame", {{"P", false, true}, {"prR", true, true}, {"", false, false}}},
      {"chord in one frame", {{"PprR", true, true}, {"", false, false}}},
  };
  for (const auto& [name, polls] : cases) {
    SCOPED_TRACE(name);
    KeyTaps taps;
    bool down[KeyTaps::kKeyCount] = {};
    for (size_t i = 0; i < polls.size(); ++i) {
      for (const char* event = polls[i].events; *event; ++event) {
        const int key = (*event == 'P' || *event == 'R') ? kControl : kKey;
        const bool pressed = *event == 'p' || *event == 'P';
        if (pressed) {
          taps.press(key);
        } else {
          taps.release(key);
        }
        down[key] = pressed;
      }
      taps.apply(down);
      EXPECT_EQ(down[kKey], polls[i].keySeen) << "frame " << i;
      EXPECT_EQ(down[kControl], polls[i].controlSeen) << "frame " << i;
    }
  }
}

TEST(KeyTaps, KeysOutsideTheTableAreIgnored) {
  KeyTaps taps;
  bool down[KeyTaps::kKeyCount] = {};
  taps.press(-1);
  taps.press(KeyTaps::kKeyCount);
  taps.release(-1);
  taps.apply(down);
  for (const bool key : down) EXPECT_FALSE(key);
}

}  // namespace
}  // namespace tessaline
