/*
 * Draws video points into an offscreen framebuffer and copies each picture into one of two
 * alternating pixel-pack buffers, so the GPU copy of one frame overlaps the caller's handling of
 * the one before. prepare sizes the target and buffers and must come first; render queues a
 * read-back; deliverOldest maps the queued pictures in render order. pending_ and nextBuffer_ are
 * the state these three share, and SavedTarget guards the calls that bind another framebuffer.
 */
#include "frame_readback.h"

#include <epoxy/gl.h>

#include "gl_framebuffer.h"
#include "video_program.h"
#include "video_renderer.h"

namespace media {
namespace {

// Puts the caller's framebuffer and viewport back when it goes out of scope.
class SavedTarget {
 public:
  SavedTarget() {
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &framebuffer_);
    glGetIntegerv(GL_VIEWPORT, viewport_);
  }
  ~SavedTarget() {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(framebuffer_));
    glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
  }
  SavedTarget(const SavedTarget&) = delete;
  SavedTarget& operator=(const SavedTarget&) = delete;

 private:
  GLint framebuffer_ = 0;
  GLint viewport_[4] = {0, 0, 0, 0};
};

}  // namespace

int maxTextureSize() {
  GLint size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  return size;
}

FrameReadback::FrameReadback() = default;

FrameReadback::~FrameReadback() { release(); }

// The queue is emptied as well, since its indices would otherwise name deleted buffers; both pack
// buffers are generated together, so checking the first one is enough.
void FrameReadback::release() {
  target_.reset();
  if (pointBuffer_ != 0) glDeleteBuffers(1, &pointBuffer_);
  if (packBuffers_[0] != 0) glDeleteBuffers(2, packBuffers_.data());
  pointBuffer_ = 0;
  packBuffers_ = {};
  width_ = 0;
  height_ = 0;
  pending_.clear();
}

size_t FrameReadback::pictureBytes() const {
  // The widening to size_t comes before the multiplication so large sizes cannot overflow int:
  // 1920 x 1080 gives 1920 * 1080 * 4 = 8,294,400 bytes.
  return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
}

bool FrameReadback::prepare(int width, int height, std::string& error) {
  pending_.clear();
  nextBuffer_ = 0;
  if (target_ && width == width_ && height == height_) return true;
  release();
  const SavedTarget saved;
  target_ = platform::GlFramebuffer::create(width, height, error);
  if (!target_) return false;
  width_ = width;
  height_ = height;
  glGenBuffers(1, &pointBuffer_);
  glGenBuffers(2, packBuffers_.data());
  for (const GLuint buffer : packBuffers_) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(pictureBytes()), nullptr, GL_STREAM_READ);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return true;
}

bool FrameReadback::render(const std::vector<GpuPoint>& points, const RenderParams& params, const Matrix4& mvp,
                           std::string& error) {
  if (global_pc_program == 0) {
    error = kVideoProgramFailedStatus;
    return false;
  }
  // Example: a render into buffer 0 leaves pending {0} and next 1; a render into buffer 1 leaves
  // pending {0, 1} and next 0; a third render is refused until deliverOldest frees buffer 0.
  if (!target_ || pending_.size() == packBuffers_.size()) {
    error = "no free read-back buffer";
    return false;
  }
  const SavedTarget saved;
  glBindBuffer(GL_ARRAY_BUFFER, pointBuffer_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(GpuPoint)), points.data(),
               GL_STREAM_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  target_->bind();
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  drawVideoPoints(pointBuffer_, points.size(), params, mvp, params.point_size);

  glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffers_[nextBuffer_]);
  // With a pack buffer bound, the null pointer is an offset into that buffer, so the copy is
  // queued on the GPU instead of waiting for the pixels.
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  pending_.push_back(nextBuffer_);
  nextBuffer_ = 1 - nextBuffer_;
  return true;
}

bool FrameReadback::deliverOldest(const Consumer& consume) {
  if (pending_.empty()) return true;
  const GLuint buffer = packBuffers_[pending_.front()];
  pending_.pop_front();
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  // Mapping waits for this buffer's read-back to finish; the buffer is already off the queue, so a
  // picture that cannot be mapped is dropped, not retried.
  const void* mapped = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY);
  bool answer = true;
  if (mapped != nullptr) {
    answer = consume(static_cast<const uint8_t*>(mapped), pictureBytes());
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return answer;
}

}  // namespace media
