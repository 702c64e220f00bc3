#pragma once
// Point clouds as binary little-endian PLY files: float x, y, z in metres and uchar red, green,
// blue per vertex, in a right-handed frame with the capture camera at the origin, y up and looking
// down -z, so that the cloud opens upright in common 3D programs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "depth_mapping.h"
#include "pcp_capture.h"
#include "render_params.h"

struct FrameData;

namespace ply_export {

// What the header says besides the points.
struct Comments {
  std::string source;       // the capture's file name
  int64_t frameIndex = -1;  // a video frame's index; negative for a photo
  std::string timecode;     // that frame's clock text
};

// Bytes of one stored vertex: three floats and three bytes, unpadded.
inline constexpr size_t kVertexBytes = 15;

// Vertices in their stored form, ready to be written as the file's body.
class Vertices {
 public:
  Vertices() = default;
  // Room for `capacity` vertices before any allocation.
  explicit Vertices(size_t capacity);
  // A point of capture-camera space (x right, y down, z forward) is stored as (x, -y, -z).
  void addCapturePoint(float x, float y, float z, uint8_t red, uint8_t green, uint8_t blue) {
    if (count_ == capacity_) grow();
    const float position[3] = {x, -y, -z};
    uint8_t* vertex = bytes_.get() + count_ * kVertexBytes;
    std::memcpy(vertex, position, sizeof position);
    vertex[12] = red;
    vertex[13] = green;
    vertex[14] = blue;
    ++count_;
  }
  size_t count() const { return count_; }
  const uint8_t* data() const { return bytes_.get(); }
  size_t byteSize() const { return count_ * kVertexBytes; }

 private:
  void grow();

  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

// The header text, through "end_header\n", of a file of `count` vertices.
std::string header(const Comments& comments, size_t count);

// Creates or truncates `path` and writes the file. False with error set, and nothing left at
// `path`, when it cannot be written whole.
bool write(const std::string& path, const Comments& comments, const Vertices& vertices, std::string& error);

// Writes the file under a temporary name beside `path` and places it there without replacing
// anything: a name already taken fails. On failure nothing is left under either name.
bool place(const std::string& path, const Comments& comments, const Vertices& vertices, std::string& error);

}  // namespace ply_export

// The points buildGpuPoints gives for the frame's max_dist and sampling_ratio, in its order, each
// in the gray the frame's curve gives it.
ply_export::Vertices videoFrameVertices(const FrameData& frame, const RenderParams& params);

namespace pcp {

// The photo's points that its pictures draw (the sampling rule, depths up to maxDistance), in the
// photo's own colours when it has one per point, else in the gray of its curve (at most 32 nodes).
ply_export::Vertices photoVertices(const CaptureData& capture, const std::vector<SliderPoint>& nodes, float maxDistance,
                                   float samplingRatio);

}  // namespace pcp
