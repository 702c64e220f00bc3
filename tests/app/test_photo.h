#pragma once
// The small PCP photo of the photo editor's tests.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "pcp_writer.h"

namespace apptest {

inline constexpr uint32_t kPhotoWidth = 64;
inline constexpr uint32_t kPhotoHeight = 48;

// A 64 x 48 photo: a wall 2 m away over the middle of the picture; a colour picture (reddish) when
// `colour`, which with "color_mode" true in meta makes it a colour photo.
inline pcpwrite::Photo testPhoto(nlohmann::json meta = nlohmann::json::object(), bool colour = false) {
  meta["depth_width"] = kPhotoWidth;
  meta["depth_height"] = kPhotoHeight;
  pcpwrite::Photo photo;
  photo.metaJson = meta.dump();
  photo.depth.assign(size_t{kPhotoWidth} * kPhotoHeight, 0);
  for (uint32_t v = 8; v < 40; ++v) {
    for (uint32_t u = 8; u < 56; ++u) photo.depth[v * kPhotoWidth + u] = 2000;
  }
  if (colour) {
    std::vector<uint8_t> rgb;
    for (uint32_t i = 0; i < kPhotoWidth * kPhotoHeight; ++i) rgb.insert(rgb.end(), {220, 60, 40});
    photo.picture = pcpwrite::encodePng(rgb, kPhotoWidth, kPhotoHeight);
  }
  return photo;
}

}  // namespace apptest
