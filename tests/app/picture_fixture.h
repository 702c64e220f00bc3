#pragma once
// A real 2 x 1 JPEG for frames that carry an RGB picture: red on the left, blue on the right, so
// that flips can be seen.
#include <cstdint>
#include <vector>

#include <stb_image_write.h>

namespace apptest {

inline std::vector<uint8_t> twoPixelJpeg() {
  const uint8_t pixels[] = {255, 0, 0, 0, 0, 255};
  std::vector<uint8_t> jpeg;
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(context);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &jpeg, 2, 1, 3, pixels, 100);
  return jpeg;
}

}  // namespace apptest
