#pragma once

#include <cstdint>
#include <vector>

namespace ocrdesk {

// 8-bit RGBA, not premultiplied, rows top to bottom, no padding.
struct DecodedImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

} // namespace ocrdesk
