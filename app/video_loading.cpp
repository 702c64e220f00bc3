/*
 * Loads one recording on the video loading worker and returns what the editor needs in a
 * LoadEvent: a reader that has indexed every segment, the clock index and the decoded first frame.
 * The shared LoadProgress moves through stages 1 to 3, and every progress callback returns false
 * once the cancel token fires. Each failure returns at once with error set, so the caller checks
 * error before using reader, clock or frame.
 */
#include "video_loading.h"

#include <algorithm>
#include <cstdint>

#include "project_file.h"

namespace pcv0930 {

const char* loadingStageLabel(int stage) {
  static const char* const labels[] = {"检查文件", "建立帧索引", "读取时间码与 RGB 索引", "准备首帧"};
  // A stage outside the list takes the nearest label: -1 gives the first, 9 the last.
  return labels[std::clamp(stage, 0, 3)];
}

LoadEvent loadRecording(const LoadRequest& request, const Worker<LoadEvent>::CancelToken& cancelled) {
  LoadEvent result;
  result.reader = std::make_unique<PcvReader>();
  PcvReader& reader = *result.reader;
  LoadProgress& progress = *request.progress;

  progress.stage.store(1);
  const auto indexing = [&](uint64_t done, uint64_t total, size_t segment, size_t segmentCount) {
    progress.advance(1, done, total);
    progress.segment.store(segment);
    progress.segmentCount.store(segmentCount);
    return !cancelled();
  };
  const bool opened = request.readablePart ? reader.openReadable(request.mediaPath, result.damage, indexing)
                                           : reader.open(request.mediaPath, indexing);
  if (!opened) {
    result.error = reader.error();
    // rfind at position 0 is a prefix test. A full open refused for a cut-short tail reopens the
    // readable part in a throwaway reader, only to count its frames into readableFrames.
    if (!request.readablePart && result.error.rfind(kPcvCorruptTail, 0) == 0) {
      PcvReader readable;
      PcvDamage damage;
      if (readable.openReadable(request.mediaPath, damage, [&](uint64_t, uint64_t, size_t, size_t) {
            return !cancelled();
          }))
        result.readableFrames = readable.frameCount();
    }
    return result;
  }
  const size_t frameCount = reader.frameCount();
  // The frame count is cast to int below, so 2^31 frames or more are refused here.
  if (frameCount >= (uint64_t{1} << 31)) {
    result.error = kTooManyFrames;
    return result;
  }

  progress.advance(2, 0, 1);
  if (!result.clock.build(reader, [&](size_t done, size_t total) {
        progress.advance(2, done, total);
        return !cancelled();
      })) {
    result.error = kClockIndexFailed;
    return result;
  }

  progress.advance(3, 0, 1);
  int lastExportEnd = 0;
  restoreExportSelection(request.record, request.item, static_cast<int>(frameCount), result.firstFrame,
                         lastExportEnd);
  if (!reader.readFrame(static_cast<size_t>(result.firstFrame), result.frame, true)) {
    result.error = kFirstFrameFailed;
    return result;
  }
  progress.advance(3, 1, 1);
  return result;
}

}  // namespace pcv0930
