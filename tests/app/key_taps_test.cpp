#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "key_taps.h"

namespace tessaline {
namespace {

constexpr int kKey = 32;

// The key's events read between two frames ('p' press, 'r' release), which the back-end writes into
// the held-key table as they come, then what the frame sees once the taps are applied.
struct Poll {
  const char* events;
  bool frameSees;
};

TEST(KeyTaps, ATapBetweenTwoFramesIsSeenForOneFrameAndHeldKeysAreLeftAlone) {
  const std::vector<std::pair<const char*, std::vector<Poll>>> cases = {
      {"tap", {{"pr", true}, {"", false}, {"", false}}},
      {"held over frames", {{"p", true}, {"", true}, {"r", false}}},
      {"tapped twice", {{"pr", true}, {"pr", true}, {"", false}}},
      {"tapped, then pressed and held", {{"pr", true}, {"p", true}, {"", true}, {"r", false}}},
      {"held, let go and tapped", {{"p", true}, {"rpr", true}, {"", false}}},
      {"never pressed", {{"", false}}},
  };
  for (const auto& [name, polls] : cases) {
    SCOPED_TRACE(name);
    KeyTaps taps;
    bool down[KeyTaps::kKeyCount] = {};
    for (size_t i = 0; i < polls.size(); ++i) {
      for (const char* event = polls[i].events; *event; ++event) {
        if (*event == 'p') taps.press(kKey);
        down[kKey] = *event == 'p';
      }
      taps.apply(down);
      EXPECT_EQ(down[kKey], polls[i].frameSees) << "frame " << i;
    }
  }
}

TEST(KeyTaps, KeysOutsideTheTableAreIgnored) {
  KeyTaps taps;
  bool down[KeyTaps::kKeyCount] = {};
  taps.press(-1);
  taps.press(KeyTaps::kKeyCount);
  taps.apply(down);
  for (const bool key : down) EXPECT_FALSE(key);
}

}  // namespace
}  // namespace tessaline
