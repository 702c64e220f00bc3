#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "frame_data.h"

// "video_" and digits only: the stem of a recording the camera may save as numbered segments
// alone (video_N_0.pcv, video_N_1.pcv, ...); such a recording opens as video_N.pcv.
bool isCameraRecordingStem(const std::string& stem);
// The match of ^(.*)_([0-9]+)$ ("." stops at line breaks): prefix is group 1, digits group 2.
bool splitNumberedStem(const std::string& name, std::string& prefix, std::string& digits);

// The start of the reason a recording cut short is refused with; the damaged segment's path follows.
inline constexpr const char* kPcvCorruptTail = "帧数据损坏或录制尾部不完整：";

// Where a recording that was cut short stops being readable.
struct PcvDamage {
  std::string segmentPath;  // empty when every frame was readable
  uint64_t offset = 0;      // of the first frame that cannot be read, in that segment
  size_t readableFrames = 0;
  uint64_t bytesLost = 0;  // from offset to the end of that segment, plus every later segment
  bool damaged() const { return !segmentPath.empty(); }
};

// An open PCV recording (all of its segment files) with an in-memory index of every frame.
// Movable, not copyable; used by one thread at a time. Failures return false and leave error().
class PcvReader {
 public:
  // (bytes done, total bytes of all segments, 1-based segment number, segment count); false cancels.
  using Progress = std::function<bool(uint64_t done, uint64_t total, size_t segmentNumber, size_t segmentCount)>;
  static constexpr size_t kNoFrameLimit = std::numeric_limits<size_t>::max();

  PcvReader();
  ~PcvReader();
  PcvReader(PcvReader&&) noexcept;
  PcvReader& operator=(PcvReader&&) noexcept;
  PcvReader(const PcvReader&) = delete;
  PcvReader& operator=(const PcvReader&) = delete;

  bool open(const std::string& path, Progress progress = {}, size_t frameLimit = kNoFrameLimit);
  // Like open, but a frame that cannot be parsed or runs past its segment's data end ends the
  // recording instead of failing it: the frames before it open, later segments are not read, and
  // damage says where it stopped. Fails like open when not even the first frame is readable.
  bool openReadable(const std::string& path, PcvDamage& damage, Progress progress = {});
  void reset();

  const std::string& error() const;
  const std::string& path() const;
  size_t segmentCount() const;
  size_t frameCount() const;
  const std::string& baseMetaJson() const;

  bool readFrame(size_t index, FrameData& frame, bool withRgb);
  bool readMeta(size_t index, std::string& text);
  bool hasRgb(size_t index) const;
  // The frame's bytes as stored: header, metadata and payload.
  bool readFrameRecord(size_t index, std::vector<uint8_t>& bytes);
  // The first 16 bytes of the first segment.
  bool readSegmentHeader(std::vector<uint8_t>& bytes);
  // Decodes one frame of the recording at path reading as little as the segment indexes allow.
  // totalFrames and lastMeta may be null; both are cleared on entry.
  bool preview(const std::string& path, size_t index, FrameData& frame, Progress progress, size_t* totalFrames,
               std::string* lastMeta);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
