#pragma once

namespace pcv0930 {

// The one rate of display times, playback, exports and the "fps" recorded in version documents.
inline constexpr int kFramesPerSecond = 24;

}  // namespace pcv0930
