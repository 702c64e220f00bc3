/*
 * Writes point clouds as binary little-endian PLY files and builds their vertices from video
 * frames and still captures. Vertices is a growable byte buffer of fixed-size records, and
 * header() builds the text head whose vertex count must match them. write() sends head and body
 * with writev and removes a regular file it could not finish. place() writes under a temporary
 * name, then links it to the final name, so an existing file is never overwritten and the final
 * name never shows a half-written file. videoFrameVertices colours points gray by depth through a
 * per-millimetre table, and photoVertices keeps a capture's own colours when there is one per
 * point.
 */
#include "ply_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "photo_program.h"
#include "spatial_ranks.h"
#include "svg_export.h"
#include "video_renderer.h"

// The records are copied to the file byte for byte, so the little-endian order the header declares
// holds only on such hosts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "vertices are stored in the host's byte order");

namespace ply_export {
namespace {

// A header line cannot hold a line break; other control bytes are replaced too.
std::string commentText(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    // For example, a source name with a line break becomes one header line with '?' where the
    // break was.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

std::string systemError(int error) { return std::strerror(error); }

// Every byte of both parts, however the kernel splits the write.
bool writeAll(int fd, const std::string& head, const uint8_t* body, size_t bodySize) {
  size_t headDone = 0;
  size_t bodyDone = 0;
  while (headDone < head.size() || bodyDone < bodySize) {
    iovec parts[2];
    int count = 0;
    // Each pass describes only what is left of both parts, so a short write resumes partway
    // through the head or the body.
    if (headDone < head.size()) parts[count++] = {const_cast<char*>(head.data()) + headDone, head.size() - headDone};
    if (bodyDone < bodySize) parts[count++] = {const_cast<uint8_t*>(body) + bodyDone, bodySize - bodyDone};
    const ssize_t written = writev(fd, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of zero bytes is reported as an I/O error rather than being retried forever.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    size_t rest = static_cast<size_t>(written);
    // Written bytes count against the head first. For example, with a 100-byte head, 40 already
    // done and 200 written, the head reaches 100 and the body advances by 140.
    const size_t fromHead = std::min(rest, head.size() - headDone);
    headDone += fromHead;
    bodyDone += rest - fromHead;
  }
  return true;
}

}  // namespace

Vertices::Vertices(size_t capacity)
    : bytes_(capacity == 0 ? nullptr : new uint8_t[capacity * kVertexBytes]), capacity_(capacity) {}

void Vertices::grow() {
  // Capacity doubles, starting at 1024 vertices; for example, 1500 grows to 3000. Only the count_
  // records in use are copied.
  const size_t capacity = std::max<size_t>(capacity_ * 2, 1024);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity * kVertexBytes]);
  if (count_ > 0) std::memcpy(grown.get(), bytes_.get(), byteSize());
  bytes_ = std::move(grown);
  capacity_ = capacity;
}

std::string header(const Comments& comments, size_t count) {
  std::string text = "ply\nformat binary_little_endian 1.0\n";
  text += "comment source " + commentText(comments.source) + "\n";
  // A negative frame index leaves out both frame lines.
  if (comments.frameIndex >= 0) {
    text += "comment frame " + std::to_string(comments.frameIndex) + "\n";
    text += "comment timecode " + commentText(comments.timecode) + "\n";
  }
  text +=
      "comment coordinates metres, right-handed, capture camera at the origin, x right, y up, looking down -z\n"
      "element vertex " +
      std::to_string(count) +
      "\n"
      "property float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\n"
      "end_header\n";
  return text;
}

bool write(const std::string& path, const Comments& comments, const Vertices& vertices, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "无法创建 PLY 文件：" + path + "（" + systemError(errno) + "）";
    return false;
  }
  bool written = writeAll(fd, header(comments, vertices.count()), vertices.data(), vertices.byteSize());
  // errno is saved at once because fstat and close below may change it.
  int failure = errno;
  struct stat status {};
  const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  // A failing close can mean the data never reached the file, so it counts as a write failure.
  // When writing had already failed, the first error is kept.
  if (close(fd) != 0 && written) {
    written = false;
    failure = errno;
  }
  if (written) return true;
  // A device such as /dev/full is written to, never removed.
  if (regular) unlink(path.c_str());
  error = "PLY 写入失败：" + path + "（" + systemError(failure) + "）";
  return false;
}

bool place(const std::string& path, const Comments& comments, const Vertices& vertices, std::string& error) {
  // The process id keeps two processes placing the same path from sharing one temporary file.
  const std::string temporary = path + ".partial-" + std::to_string(static_cast<long long>(getpid()));
  if (!write(temporary, comments, vertices, error)) return false;
  // link fails with EEXIST instead of replacing an existing file, which is what keeps an existing
  // PLY untouched.
  const bool linked = link(temporary.c_str(), path.c_str()) == 0;
  const int failure = errno;
  // The temporary name is removed whether or not the link worked; on success the data stays
  // reachable under the final name.
  unlink(temporary.c_str());
  if (linked) return true;
  error = failure == EEXIST ? "PLY 文件已存在：" + path : "无法保存 PLY 文件：" + path + "（" + systemError(failure) + "）";
  return false;
}

}  // namespace ply_export

ply_export::Vertices videoFrameVertices(const FrameData& frame, const RenderParams& params) {
  const std::vector<GpuPoint> points = buildGpuPoints(frame, params.max_dist, params.sampling_ratio);
  const VideoCurve curve(params);
  const auto grayOf = [&curve](float depth) { return vector_export::colorByte(curve.gray(depth)); };
  // A frame's depths are whole millimetres, so the curve is taken once per millimetre up to the
  // maximum distance; a depth that is not exactly such a value takes the curve itself.
  const float maxMillimetres = std::clamp(params.max_dist * 1000.0f, 0.0f, 65535.0f);
  // No table is built for a frame without points.
  std::vector<uint8_t> grayPerMillimetre(points.empty() ? 0 : static_cast<size_t>(maxMillimetres) + 1);
  for (size_t mm = 0; mm < grayPerMillimetre.size(); ++mm) {
    grayPerMillimetre[mm] = grayOf(static_cast<float>(mm) / 1000.0f);
  }
  ply_export::Vertices vertices(points.size());
  for (const GpuPoint& p : points) {
    const long mm = std::lround(p.depth * 1000.0f);
    // The exact comparison catches depths that merely round to a millimetre. For example, 1.2004 m
    // rounds to 1200 mm but is not 1.2, so it takes the curve directly.
    const bool tabled = mm >= 0 && static_cast<size_t>(mm) < grayPerMillimetre.size() &&
                        static_cast<float>(mm) / 1000.0f == p.depth;
    const uint8_t gray = tabled ? grayPerMillimetre[static_cast<size_t>(mm)] : grayOf(p.depth);
    vertices.addCapturePoint(p.x, p.y, p.z, gray, gray, gray);
  }
  return vertices;
}

namespace pcp {

ply_export::Vertices photoVertices(const CaptureData& capture, const std::vector<SliderPoint>& nodes, float maxDistance,
                                   float samplingRatio) {
  const std::vector<SliderPoint> mappingNodes = photoMappingNodes(nodes);
  // Colours are used only when there is exactly one per point; otherwise every point is gray by
  // depth.
  const bool ownColors = !capture.colors.empty() && capture.colors.size() == capture.points.size();
  const uint32_t threshold = point_sampling::keepThreshold(samplingRatio);
  // Room is reserved for every point, though sampling and the mapping may keep fewer.
  ply_export::Vertices vertices(capture.points.size());
  for (size_t i = 0; i < capture.points.size(); ++i) {
    if (!keepsPhotoPoint(capture, threshold, i)) continue;
    const Vec3& p = capture.points[i];
    const std::optional<float> gray = mapDepthToGray(p.z, 0.0f, maxDistance, mappingNodes);
    // Points the depth mapping gives no gray for are left out, even when the capture has its own
    // colours.
    if (!gray) continue;
    if (ownColors) {
      const Vec3& c = capture.colors[i];
      vertices.addCapturePoint(p.x, p.y, p.z, vector_export::colorByte(c.x), vector_export::colorByte(c.y),
                               vector_export::colorByte(c.z));
    } else {
      const uint8_t level = vector_export::colorByte(*gray);
      vertices.addCapturePoint(p.x, p.y, p.z, level, level, level);
    }
  }
  return vertices;
}

}  // namespace pcp
