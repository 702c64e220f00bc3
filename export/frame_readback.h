#pragma once
// The in-editor video export's offscreen target and its two pixel-pack buffers: the picture of
// frame k is read back into one buffer while that of frame k - 1 is mapped from the other, so no
// read-back waits for the GPU. Needs the thread's current OpenGL context; every call leaves the
// caller's framebuffer binding and viewport as it found them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render_params.h"

namespace platform {
class GlFramebuffer;
}

namespace media {

// GL_MAX_TEXTURE_SIZE of the current context.
int maxTextureSize();

class FrameReadback {
 public:
  // Receives one picture: width x height RGBA pixels, rows bottom to top. False stops delivery.
  using Consumer = std::function<bool(const uint8_t* rgba, size_t length)>;

  FrameReadback();
  ~FrameReadback();
  FrameReadback(const FrameReadback&) = delete;
  FrameReadback& operator=(const FrameReadback&) = delete;

  // Target and buffers for width x height, made again only when the size changed. Drops any
  // pending picture. False with error set when GL cannot make the target.
  bool prepare(int width, int height, std::string& error);
  // Draws the points into the target and starts reading it back into a free buffer. False with
  // error set when there is no video point program (the picture would pass for a black frame),
  // no target, or both buffers still wait for delivery.
  bool render(const std::vector<GpuPoint>& points, const RenderParams& params, const Matrix4& mvp,
              std::string& error);
  // Pictures read back and not yet delivered, 0 to 2.
  size_t pending() const { return pending_.size(); }
  // Maps the oldest pending picture and hands it to `consume`, returning its answer. A buffer
  // that cannot be mapped is skipped: the answer is then true.
  bool deliverOldest(const Consumer& consume);
  size_t pictureBytes() const;

 private:
  void release();

  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<platform::GlFramebuffer> target_;
  unsigned int pointBuffer_ = 0;
  std::array<unsigned int, 2> packBuffers_{};
  size_t nextBuffer_ = 0;
  std::deque<size_t> pending_;  // buffer indices, oldest first
};

}  // namespace media
