#pragma once
// PNG files as the tests check them: decoded to 8-bit RGB, and the header fields a decoder would
// otherwise convert silently.
#include <stb_image.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "render_params.h"

namespace testsupport {

// The picture of a PNG file stored as 8-bit RGB (colour type 2, no palette, no alpha); nullopt
// for anything else or a file that does not decode.
inline std::optional<ImageRGB> readRgbPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Signature (8), IHDR length and type (8), width, height (8), then bit depth and colour type.
  if (bytes.size() < 26 || bytes[24] != 8 || bytes[25] != 2) return std::nullopt;
  int width = 0;
  int height = 0;
  int channels = 0;
  unsigned char* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                                                &channels, 3);
  if (pixels == nullptr) return std::nullopt;
  ImageRGB image;
  image.width = width;
  image.height = height;
  image.pixels.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  stbi_image_free(pixels);
  return image;
}

}  // namespace testsupport
