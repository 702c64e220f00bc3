#pragma once
// The background load of a recording for the video editor: open and index every segment, build
// the clock index, decode the first frame. Runs on the video loading worker; no GUI.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "clock_index.h"
#include "frame_data.h"
#include "load_progress.h"
#include "media_item.h"
#include "pcv_reader.h"
#include "worker.h"

namespace pcv0930 {

struct LoadEvent {
  uint64_t generation = 0;
  int firstFrame = 0;
  std::string error;  // empty on success
  std::unique_ptr<PcvReader> reader;
  ClockIndex clock;
  FrameData frame;
  PcvDamage damage;           // where an opened readable part ends
  size_t readableFrames = 0;  // a recording refused for its cut-short tail: the frames before the damage
};

using VideoLoadingWorker = Worker<LoadEvent>;

inline constexpr const char* kTooManyFrames = "素材帧数超过编辑器支持范围";
inline constexpr const char* kClockIndexFailed = "读取时间与 RGB 索引失败，或录像分卷不匹配";
inline constexpr const char* kFirstFrameFailed = "首帧解码失败";

// What the job works on; copies, so that the main thread may change its own state meanwhile.
struct LoadRequest {
  std::string mediaPath;
  std::shared_ptr<LoadProgress> progress;
  nlohmann::json record = nlohmann::json::object();  // the chosen version's entry of the project file
  MediaItem item;
  bool readablePart = false;  // open only the frames before a cut-short tail
};

// The loading screen's label of a LoadProgress stage.
const char* loadingStageLabel(int stage);

LoadEvent loadRecording(const LoadRequest& request, const Worker<LoadEvent>::CancelToken& cancelled);

}  // namespace pcv0930
