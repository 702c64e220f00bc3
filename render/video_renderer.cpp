/*
 * Renders one video depth frame to an RGB image through GL, scales images down and saves them as
 * PNG. buildGpuPoints back-projects the depth map into capture-camera points.
 * renderGpuFrameToImage uploads them to a temporary buffer, draws them with the global point
 * program and videoExportMvp's camera into an offscreen framebuffer, reads the pixels back, and
 * restores the caller's framebuffer and viewport. shrinkImage area-averages an image to a smaller
 * size, optionally brightened. uploadTexture keeps a reusable texture in step with an image, and
 * savePng encodes with libpng, removing a regular file it could not complete. Each GL call needs a
 * current context.
 */
#include "video_renderer.h"

#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

#include "gl_framebuffer.h"
#include "matrix4.h"
#include "spatial_ranks.h"
#include "video_program.h"

namespace {

// Focal lengths below this return no points.
constexpr float kMinFocalLength = 0.000001f;
// Depths of 1 mm or less are dropped.
constexpr float kMinDepthMetres = 0.001f;
// The capture camera sits this far along world +z, looking toward -z.
constexpr double kCaptureCameraZ = 5.2;
// The near plane is 0.1, and the far plane sits kFarPlaneMargin beyond max_dist.
constexpr double kNearPlane = 0.1;
constexpr double kFarPlaneMargin = 10.0;
// The floor on the squared length that normalized uses.
constexpr double kMinSquaredLength = 1e-12;
constexpr double kPi = 3.14159265358979323846;

using Vec3 = std::array<double, 3>;

Vec3 toVec3(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// The floor keeps a zero vector (camera on its target, up along the view) from dividing by zero.
Vec3 normalized(const Vec3& v) {
  const double length = std::sqrt(std::max(dot(v, v), kMinSquaredLength));
  return {v[0] / length, v[1] / length, v[2] / length};
}

using Matrix4d = std::array<double, 16>;

// All zeros: width × height × 3 bytes, counted in size_t.
ImageRGB blackImage(int width, int height) {
  ImageRGB image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
  return image;
}

// Holds the framebuffer binding and viewport of the caller, which the offscreen render changes.
struct SavedTarget {
  GLint framebuffer = 0;
  GLint viewport[4] = {0, 0, 0, 0};
};

SavedTarget saveTarget() {
  SavedTarget saved;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &saved.framebuffer);
  glGetIntegerv(GL_VIEWPORT, saved.viewport);
  return saved;
}

void restoreTarget(const SavedTarget& saved) {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(saved.framebuffer));
  glViewport(saved.viewport[0], saved.viewport[1], saved.viewport[2], saved.viewport[3]);
}

// An unknown name gives -1, and GL ignores uniform calls at location -1.
GLint uniform(GLuint program, const char* name) { return glGetUniformLocation(program, name); }

}  // namespace

// The product is taken in size_t, so large dimensions do not overflow int.
bool ImageRGB::complete() const {
  return !empty() && pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
}

// Back-projects each depth pixel with the pinhole model, where x = (u − cx)·z/fx and y likewise.
// For u = 420, cx = 320, raw 2000 (so z = 2 m) and fx = 500, x = 0.4. The depth array is row-major
// with rows going down.
std::vector<GpuPoint> buildGpuPoints(const FrameData& frame, float maxDistance, float samplingRatio) {
  std::vector<GpuPoint> points;
  // Written so that NaN intrinsics are refused too.
  if (!(frame.fx >= kMinFocalLength) || !(frame.fy >= kMinFocalLength)) return points;
  if (!std::isfinite(frame.cx) || !std::isfinite(frame.cy)) return points;
  const size_t width = frame.width;
  const size_t height = frame.height;
  const size_t available = frame.depth.size();
  if (width == 0 || height == 0 || available == 0) return points;

  const uint32_t threshold = point_sampling::keepThreshold(samplingRatio);
  // A depth array shorter than the image only has points where it has samples.
  points.reserve(std::min(width * height, available));
  for (size_t y = 0; y < height; ++y) {
    const size_t rowStart = y * width;
    // Rows that start past the end of the depth array are never reached.
    if (rowStart >= available) break;
    const size_t rowLength = std::min(width, available - rowStart);
    const uint16_t* row = frame.depth.data() + rowStart;
    const float rowOffset = static_cast<float>(y) - frame.cy;
    for (size_t x = 0; x < rowLength; ++x) {
      // The keep decision depends only on the pixel position, not on the depth.
      if (!point_sampling::keeps(threshold, static_cast<uint32_t>(x), static_cast<uint32_t>(y))) continue;
      const uint16_t raw = row[x];
      if (raw == 0) continue;
      const float z = static_cast<float>(raw) / 1000.0f;
      // Written as a negated test, so a NaN maxDistance drops every point.
      if (!(z > kMinDepthMetres && z <= maxDistance)) continue;
      points.push_back({(static_cast<float>(x) - frame.cx) * z / frame.fx, rowOffset * z / frame.fy, z, z});
    }
  }
  return points;
}

// Builds three curve nodes indexed 0..2. The far end is floored, so a zero or negative max_dist
// still gives a non-empty range.
VideoCurve::VideoCurve(const RenderParams& params)
    : nodes_{{params.slider_pos_0, params.slider_gray_0, 0},
             {params.slider_pos_1, params.slider_gray_1, 1},
             {params.slider_pos_2, params.slider_gray_2, 2}},
      farPlane_(std::max(params.max_dist, 0.000001f)) {}

// A depth the curve gives no gray maps to black.
float VideoCurve::gray(float depth) const { return pcp::mapDepthToGray(depth, 0.0f, farPlane_, nodes_).value_or(0.0f); }

// The model matrix maps capture (1, 2, 3) to world (−1, 2, 2.2). The view is a look-at whose
// forward axis points from the target to the eye. With the defaults, eye (0, 0, 5) and target at
// the origin give right (1, 0, 0) and up (0, 1, 0), and that world point sits at view z = −2.8, in
// front of the camera.
Matrix4 videoExportMvp(const RenderParams& params, int width, int height, bool flipX, bool flipY) {
  // Capture (X, Y, Z) to world (-X, Y, 5.2 - Z).
  const Matrix4d model{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, kCaptureCameraZ, 0, 0, 0, 1};

  const Vec3 eye = toVec3(params.camera_pos);
  const Vec3 forward = normalized(minus(eye, toVec3(params.camera_target)));
  const Vec3 right = normalized(cross(toVec3(params.camera_up), forward));
  const Vec3 up = cross(forward, right);
  const Matrix4d view{right[0],   right[1],   right[2],   -dot(right, eye),
                      up[0],      up[1],      up[2],      -dot(up, eye),
                      forward[0], forward[1], forward[2], -dot(forward, eye),
                      0,          0,          0,          1};

  // The fov is clamped to 5..80. The default 20 gives f = 1/tan 20° ≈ 2.747.
  const float fovDegrees = params.fov < 5.0f ? 5.0f : std::min(params.fov, 80.0f);
  const double f = 1.0 / std::tan(static_cast<double>(fovDegrees) * kPi / 180.0);
  // The aspect is computed in float; 1920 × 1080 gives about 1.7778.
  const double aspect = static_cast<double>(static_cast<float>(width) / static_cast<float>(height));
  const double farPlane = static_cast<double>(params.max_dist) + kFarPlaneMargin;
  // With no flags, both scales are negative, mirroring the image in x and y. Each flag removes one
  // of the mirrors.
  const double sx = flipX ? f / aspect : -f / aspect;
  const double sy = flipY ? f : -f;
  // A standard GL perspective: view depth −0.1 maps to device −1 and −farPlane maps to +1. With
  // max_dist 10, farPlane is 20.
  const Matrix4d projection{sx, 0, 0, 0,
                            0, sy, 0, 0,
                            0, 0, -(farPlane + kNearPlane) / (farPlane - kNearPlane),
                            -2.0 * farPlane * kNearPlane / (farPlane - kNearPlane),
                            0, 0, -1, 0};

  const Matrix4d mvp = multiplyMatrix4(projection, multiplyMatrix4(view, model));
  Matrix4 result{};
  std::transform(mvp.begin(), mvp.end(), result.begin(), [](double value) { return static_cast<float>(value); });
  return result;
}

// GL_TRUE transposes the row-major Matrix4 for GL. Passing near 0 and far max_dist gives the
// shader the same range VideoCurve uses. Attribute 0 reads a GpuPoint's four floats: x, y, z and
// depth. The count is capped at INT_MAX to fit GLsizei. Afterwards the depth test, program and
// array buffer are reset.
void drawVideoPoints(GLuint pointBuffer, size_t pointCount, const RenderParams& params, const Matrix4& mvp,
                     float pointSize) {
  const GLuint program = global_pc_program;
  if (program == 0 || pointCount == 0) return;
  const float positions[3] = {params.slider_pos_0, params.slider_pos_1, params.slider_pos_2};
  const float grays[3] = {params.slider_gray_0, params.slider_gray_1, params.slider_gray_2};
  glUseProgram(program);
  glUniformMatrix4fv(uniform(program, "u_mvp"), 1, GL_TRUE, mvp.data());
  glPointSize(pointSize);
  glUniform1f(uniform(program, "u_point_size"), pointSize);
  glUniform1f(uniform(program, "near_plane"), 0.0f);
  glUniform1f(uniform(program, "far_plane"), params.max_dist);
  glUniform1i(uniform(program, "num_sliders"), 3);
  glUniform1fv(uniform(program, "slider_positions"), 3, positions);
  glUniform1fv(uniform(program, "slider_grayscales"), 3, grays);

  glEnable(GL_DEPTH_TEST);
  glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);
  glBindBuffer(GL_ARRAY_BUFFER, pointBuffer);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(GpuPoint), nullptr);
  glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(std::min<size_t>(pointCount, INT_MAX)));

  glDisableVertexAttribArray(0);
  glDisable(GL_DEPTH_TEST);
  glUseProgram(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

ImageRGB renderGpuFrameToImage(const FrameData& frame, const RenderParams& params, int width, int height, bool flipX,
                               bool flipY, std::string* error) {
  // Sets the message when a pointer is given and returns an empty image.
  const auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return ImageRGB{};
  };
  if (error != nullptr) error->clear();
  // Invalid sizes or an empty frame return an empty image with no message.
  if (width < 1 || height < 1 || frame.width == 0 || frame.height == 0 || frame.depth.empty()) return {};
  const std::vector<GpuPoint> points = buildGpuPoints(frame, params.max_dist, params.sampling_ratio);
  // A frame with no kept points gives a black image of the requested size, not a failure.
  if (points.empty()) return blackImage(width, height);
  // A black frame here would pass for a rendered one in an export.
  if (global_pc_program == 0) return fail("the video point program is not available");

  // The binding is saved before the target is created, so it can be restored on every path after
  // this one.
  const SavedTarget saved = saveTarget();
  std::string targetError;
  std::unique_ptr<platform::GlFramebuffer> target = platform::GlFramebuffer::create(width, height, targetError);
  if (!target) {
    restoreTarget(saved);
    return fail("cannot create the offscreen target: " + targetError);
  }
  GLuint pointBuffer = 0;
  glGenBuffers(1, &pointBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, pointBuffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(GpuPoint)), points.data(),
               GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  // Depth is cleared too because drawVideoPoints enables the depth test.
  target->bind();
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  drawVideoPoints(pointBuffer, points.size(), params, videoExportMvp(params, width, height, flipX, flipY),
                  params.point_size);

  ImageRGB image;
  image.width = width;
  image.height = height;
  const bool read = target->readRgb(image.pixels);
  // The caller's target comes back before the buffer and framebuffer are released.
  restoreTarget(saved);
  glDeleteBuffers(1, &pointBuffer);
  target.reset();
  if (!read) return fail("cannot read back the rendered frame");
  return image;
}

namespace pcv0930 {
namespace {

// The source interval [begin, end) one output row or column covers, and the whole source pixels
// it touches.
struct Span {
  double begin;
  double end;
  size_t first;
  size_t last;  // exclusive
};

// For 4 outputs over 10 source pixels, span 1 covers [2.5, 5) with first = 2 and last = 5. The min
// keeps last within the source when rounding pushes ceil past it.
std::vector<Span> spans(int outputCount, int sourceCount) {
  std::vector<Span> result(static_cast<size_t>(outputCount));
  const double source = static_cast<double>(sourceCount);
  for (int i = 0; i < outputCount; ++i) {
    Span& span = result[static_cast<size_t>(i)];
    span.begin = static_cast<double>(i) * source / outputCount;
    span.end = static_cast<double>(i + 1) * source / outputCount;
    span.first = static_cast<size_t>(std::floor(span.begin));
    span.last = static_cast<size_t>(std::min(std::ceil(span.end), source));
  }
  return result;
}

// For span [2.5, 5), pixel 2 gets 0.5 and pixel 4 gets 1.
double overlap(const Span& span, size_t pixel) {
  return std::min(span.end, static_cast<double>(pixel + 1)) - std::max(span.begin, static_cast<double>(pixel));
}

// lround(pow(v, 0.8) * 255) for v in [0, 1] without a pow per channel: the curve rises, so a cell
// whose two ends give the same byte gives it throughout; only cells holding a step need pow.
class BrightenCurve {
 public:
  BrightenCurve() {
    // Stores the exact byte at each of the 4097 cell boundaries, built once.
    for (int cell = 0; cell <= kCells; ++cell) atCellStart_[cell] = exact(static_cast<double>(cell) / kCells);
  }
  uint8_t operator()(double value) const {
    // For values in 0..1, the cell index truncates; a value of 1 gives cell 4096, which is the
    // last entry.
    const int cell = static_cast<int>(value * kCells);
    if (cell >= kCells) return atCellStart_[kCells];
    if (atCellStart_[cell] == atCellStart_[cell + 1]) return atCellStart_[cell];
    return exact(value);
  }

 private:
  static uint8_t exact(double value) { return static_cast<uint8_t>(std::lround(std::pow(value, 0.8) * 255.0)); }

  static constexpr int kCells = 4096;  // a power of two, so value * kCells is exact
  uint8_t atCellStart_[kCells + 1];
};

}  // namespace

// Box-filters each output pixel as the area-weighted mean of the source pixels it covers.
ImageRGB shrinkImage(const ImageRGB& source, int width, int height, bool brighten) {
  ImageRGB result;
  result.width = width;
  result.height = height;
  // A non-positive size returns the dimensions with no pixels.
  if (width <= 0 || height <= 0) return result;
  result = blackImage(width, height);
  // An incomplete source gives a black image.
  if (!source.complete()) return result;

  const std::vector<Span> rows = spans(height, source.height);
  const std::vector<Span> columns = spans(width, source.width);
  const size_t sourceStride = static_cast<size_t>(source.width) * 3;
  // A function-local static, so the 4097 boundary values are computed once.
  static const BrightenCurve brightenCurve;
  uint8_t* out = result.pixels.data();
  for (const Span& row : rows) {
    for (const Span& column : columns) {
      double sum[3] = {0.0, 0.0, 0.0};
      for (size_t k = row.first; k < row.last; ++k) {
        const double rowWeight = overlap(row, k);
        const uint8_t* in = source.pixels.data() + k * sourceStride + column.first * 3;
        for (size_t l = column.first; l < column.last; ++l, in += 3) {
          const double weight = rowWeight * overlap(column, l);
          sum[0] += weight * in[0];
          sum[1] += weight * in[1];
          sum[2] += weight * in[2];
        }
      }
      // Dividing by area × 255 gives a mean in 0..1. A 2 × 2 block of 200 gives 800 / (4 × 255) ≈
      // 0.784, which becomes 200, or about 210 when brightened.
      const double scale = (column.end - column.begin) * (row.end - row.begin) * 255.0;
      for (const double channel : sum) {
        const double value = std::clamp(channel / scale, 0.0, 1.0);
        *out++ = brighten ? brightenCurve(value) : static_cast<uint8_t>(std::lround(value * 255.0));
      }
    }
  }
  return result;
}

}  // namespace pcv0930

// Creates the texture on first use. The recorded size is reset to 0, so the first upload allocates
// storage, and later uploads of the same size reuse it through glTexSubImage2D. Incomplete images,
// or images larger than GL_MAX_TEXTURE_SIZE, are skipped and leave the texture as it was.
void uploadTexture(GLuint& texture, int& textureWidth, int& textureHeight, const ImageRGB& image) {
  if (!image.complete()) return;
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (image.width > maxSize || image.height > maxSize) return;
  if (texture == 0) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    textureWidth = 0;
    textureHeight = 0;
  } else {
    glBindTexture(GL_TEXTURE_2D, texture);
  }
  // Rows are tightly packed; the caller's alignment comes back afterwards.
  GLint savedAlignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &savedAlignment);
  // Rows of width × 3 bytes, such as 15 for width 5, need not be multiples of 4.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (textureWidth == image.width && textureHeight == image.height) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width, image.height, GL_RGB, GL_UNSIGNED_BYTE, image.pixels.data());
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, image.width, image.height, 0, GL_RGB, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    textureWidth = image.width;
    textureHeight = image.height;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, savedAlignment);
  glBindTexture(GL_TEXTURE_2D, 0);
}

namespace {

// libpng leaves through longjmp on every error (a failed fwrite too) and prints nothing.
[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Warnings are dropped.
void pngWarning(png_structp, png_const_charp) {}

// Only trivially destructible objects live here, since an error jumps back to the setjmp.
bool encodePng(std::FILE* file, const ImageRGB& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Any libpng error after this point returns here, and the structs are freed.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Chosen by measuring rendered frames (bench_export): their points are several pixels wide, so
  // most rows repeat the one above. Filtered against it they become runs of zeros, which Z_RLE
  // packs smaller than stb's writer did, about eight times as fast; adaptive filtering or LZ77
  // matching cost more time for larger files. Under Z_RLE the level changes nothing.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_strategy(png, Z_RLE);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  const size_t rowBytes = static_cast<size_t>(image.width) * 3;
  // Rows go from top to bottom, in ImageRGB's order.
  for (int row = 0; row < image.height; ++row) {
    png_write_row(png, image.pixels.data() + static_cast<size_t>(row) * rowBytes);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Opens or truncates `path`, then encodes. The mode is checked before closing, so that only a
// regular file is removed on failure.
bool savePng(const std::string& path, const ImageRGB& image) {
  if (!image.complete()) return false;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool encoded = encodePng(file, image);
  struct stat status {};
  const bool regular = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
  // A failed close, such as a failed final flush, also counts as failure.
  const bool closed = std::fclose(file) == 0;
  if (encoded && closed) return true;
  // A picture cut short must not pass for a frame; a device such as /dev/full stays.
  if (regular) std::remove(path.c_str());
  return false;
}
