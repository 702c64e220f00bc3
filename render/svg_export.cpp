/*
 * Turns a photo capture into an SVG drawing. exportSvg keeps each point that passes the sampling
 * rule, gets a gray from the depth curve and projects inside the renderer's clip volume, then
 * colours it as gray times the photo colour, or times white. write sorts those points back to
 * front and streams the header, one square per point and the closing tags. Progress runs across
 * both phases: projection reports 0..0.4, and a wrapping callback maps the writer's own 0..1 into
 * 0.4..1. A false answer from the callback stops the work with the cancel message.
 */
#include "svg_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "photo_program.h"
#include "photo_renderer.h"
#include "spatial_ranks.h"

namespace vector_export {
namespace {

// Points written between progress calls and chunk flushes. A cloud of 3,000 points reports at i =
// 0, 1024 and 2048, then writes the rest with the closing tags.
constexpr size_t kProgressStride = 1024;

// to_chars never consults the locale, so a comma-decimal user locale cannot leak into the file.
void appendFixed4(std::string& out, double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 4);
  // When the conversion fails, nothing is appended. 12.5 becomes "12.5000", and the output has a
  // dot whatever the user's locale.
  out.append(buffer, result.ec == std::errc() ? result.ptr : buffer);
}

void appendInteger(std::string& out, long long value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  // A long long needs at most 20 characters in decimal, so the 32-byte buffer holds any value and
  // result.ptr is used without a check.
  out.append(buffer, result.ptr);
}

void appendHexByte(std::string& out, uint8_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high nibble comes first, so 0xA7 gives "a7" and each fill is six lowercase hex digits.
  out.push_back(kDigits[value >> 4]);
  out.push_back(kDigits[value & 15]);
}

// NaN counts as farthest so that the order stays a strict weak ordering whatever the input.
float sortDepth(float depth) { return std::isnan(depth) ? std::numeric_limits<float>::infinity() : depth; }

// The size appears in the viewBox, the width and height, and a clip rectangle that trims squares
// reaching past the edge. The black backdrop sits outside the clipped group.
std::string header(int width, int height) {
  std::string w, h;
  appendInteger(w, width);
  appendInteger(h, height);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + w + " " + h + "\" width=\"" + w +
         "\" height=\"" + h + "\">\n"
         "<title>Point cloud image</title>\n"
         "<defs><clipPath id=\"canvas\"><rect width=\"" + w + "\" height=\"" + h + "\"/></clipPath></defs>\n"
         "<rect width=\"100%\" height=\"100%\" fill=\"#000000\"/>\n"
         "<g clip-path=\"url(#canvas)\" stroke=\"none\">\n";
}

// Draws a square of side `size` centred on the point. Centre (100, 50) with size 4 gives
// x="98.0000", y="48.0000" and width="4.0000".
void appendPointLine(std::string& out, const Point& point, double size) {
  out += "<rect x=\"";
  appendFixed4(out, point.x - size / 2.0);
  out += "\" y=\"";
  appendFixed4(out, point.y - size / 2.0);
  out += "\" width=\"";
  appendFixed4(out, size);
  out += "\" height=\"";
  appendFixed4(out, size);
  out += "\" fill=\"#";
  appendHexByte(out, point.red);
  appendHexByte(out, point.green);
  appendHexByte(out, point.blue);
  out += "\"/>\n";
}

}  // namespace

// An empty callback counts as "continue".
bool progress(const Progress& progress, float fraction, std::string& error) {
  if (!progress || progress(fraction)) return true;
  error = "已取消";
  return false;
}

bool write(const std::string& path, int width, int height, double size, std::vector<Point>& points,
           std::string& error, const Progress& onProgress) {
  error.clear();
  // A NaN size fails !(size > 0.0) as well as isfinite.
  if (width < 1 || height < 1 || !std::isfinite(size) || !(size > 0.0)) {
    error = "矢量画幅或点尺寸无效";
    return false;
  }
  if (!progress(onProgress, 0.0f, error)) return false;
  // Larger device depth sorts first, so nearer squares written later cover farther ones. On equal
  // depth the larger index comes first, which leaves the lower-indexed point on top. A NaN depth
  // sorts as infinity and is drawn first.
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    const float depthA = sortDepth(a.depth);
    const float depthB = sortDepth(b.depth);
    if (depthA != depthB) return depthA > depthB;
    return a.index > b.index;
  });
  if (!progress(onProgress, 0.12f, error)) return false;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "无法创建 SVG 文件";
    return false;
  }
  std::string chunk = header(width, height);
  const size_t count = points.size();
  for (size_t i = 0; i < count; ++i) {
    // The chunk is flushed before each progress call: the header alone at i = 0, then 1024 squares
    // per flush. On cancel, the file is left holding what was flushed so far.
    if (i % kProgressStride == 0) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
      // For 2048 points, at i = 1024 this gives 0.12 + 0.88 × 0.5 = 0.56.
      const float fraction = static_cast<float>(0.12 + 0.88 * static_cast<double>(i) / static_cast<double>(count));
      if (!progress(onProgress, fraction, error)) {
        out.flush();
        return false;
      }
    }
    appendPointLine(chunk, points[i], size);
  }
  // With no points, the file is just the header, the backdrop and the closing tags.
  chunk += "</g>\n</svg>\n";
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out.flush();
  // A failed write sets the stream's error state, which stays set, so one check after the last
  // flush covers every chunk.
  if (!out) {
    error = "SVG 写入失败（请检查磁盘空间）";
    return false;
  }
  // A cancel at 1.0 still returns false, although the file is complete by then.
  return progress(onProgress, 1.0f, error);
}

// Each clip coordinate is one row of m applied to (x, y, z, 1). Points with clip z equal to w are
// excluded, while x or y equal to ±w stays in. Device x of -1..1 maps to 0..width and device y is
// flipped, so on an 800 × 600 canvas device (0, 0) lands at (400, 300).
bool project(const std::array<float, 16>& m, float x, float y, float z, int width, int height, Point& point) {
  const float clipX = m[0] * x + m[1] * y + m[2] * z + m[3];
  const float clipY = m[4] * x + m[5] * y + m[6] * z + m[7];
  const float clipZ = m[8] * x + m[9] * y + m[10] * z + m[11];
  const float clipW = m[12] * x + m[13] * y + m[14] * z + m[15];
  if (!std::isfinite(clipX) || !std::isfinite(clipY) || !std::isfinite(clipZ) || !std::isfinite(clipW)) return false;
  if (!(clipW > 0.0f) || clipX < -clipW || clipX > clipW || clipY < -clipW || clipY > clipW || clipZ < -clipW ||
      clipZ >= clipW) {
    return false;
  }
  point.x = (static_cast<double>(clipX) / clipW + 1.0) * width * 0.5;
  point.y = (1.0 - static_cast<double>(clipY) / clipW) * height * 0.5;
  point.depth = clipZ / clipW;
  return true;
}

// 0.5 gives lround(127.5), which is 128.
uint8_t colorByte(double component) {
  if (!std::isfinite(component)) return 0;
  return static_cast<uint8_t>(std::lround(std::clamp(component, 0.0, 1.0) * 255.0));
}

}  // namespace vector_export

namespace pcp {

bool exportSvg(const CaptureData& capture, const std::vector<SliderPoint>& nodes, float maxDistance, float pointSize,
               int width, int height, const std::string& path, std::string& error,
               const vector_export::Progress& progress, float samplingRatio) {
  error.clear();
  if (capture.points.empty()) {
    error = "照片没有有效点云";
    return false;
  }
  // A NaN maxDistance is refused by isfinite, and zero by !(maxDistance > 0).
  if (width <= 0 || height <= 0 || !std::isfinite(maxDistance) || !(maxDistance > 0.0f)) {
    error = "矢量画幅或距离无效";
    return false;
  }
  const std::vector<SliderPoint> mappingNodes = photoMappingNodes(nodes);
  const Matrix4 m = PointCloudRenderer::captureMvp(capture, maxDistance);
  // Colour is used only when the colour mode is on and there is exactly one colour per point.
  const bool useColor = photoColorMode(capture) && capture.colors.size() == capture.points.size();
  const uint32_t threshold = point_sampling::keepThreshold(samplingRatio);

  std::vector<vector_export::Point> points;
  points.reserve(capture.points.size());
  const size_t count = capture.points.size();
  for (size_t i = 0; i < count; ++i) {
    // Projection progress follows the input index, not the count of points kept.
    if (i % 1024 == 0 &&
        !vector_export::progress(progress, static_cast<float>(0.4 * static_cast<double>(i) / static_cast<double>(count)),
                                 error)) {
      return false;
    }
    if (!keepsPhotoPoint(capture, threshold, i)) continue;
    const Vec3& p = capture.points[i];
    const std::optional<float> gray = mapDepthToGray(p.z, 0.0f, maxDistance, mappingNodes);
    // A point the curve gives no gray is dropped.
    if (!gray) continue;
    vector_export::Point point;
    if (!vector_export::project(m, p.x, p.y, p.z, width, height, point)) continue;
    // With gray 0.5 and colour (1, 0.2, 0), the bytes are (128, 26, 0).
    const Vec3 base = useColor ? capture.colors[i] : Vec3{1.0f, 1.0f, 1.0f};
    point.red = vector_export::colorByte(static_cast<double>(base.x) * *gray);
    point.green = vector_export::colorByte(static_cast<double>(base.y) * *gray);
    point.blue = vector_export::colorByte(static_cast<double>(base.z) * *gray);
    // The source index breaks depth ties in write's sort.
    point.index = i;
    points.push_back(point);
  }
  // The writer's 0.12 becomes 0.472. The lambda holds `progress` by reference, which is valid
  // because it is used only within the write call below.
  const vector_export::Progress writerProgress = [&progress](float fraction) {
    return !progress || progress(0.4f + 0.6f * fraction);
  };
  // Point sizes below 0.1 are raised to 0.1, which keeps them inside write's size > 0 check.
  return vector_export::write(path, width, height, std::max(pointSize, 0.1f), points, error, writerProgress);
}

}  // namespace pcp
