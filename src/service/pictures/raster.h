#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ocrdesk {

// A decoded picture in 8-bit channels, rows packed without padding: grey (1), RGB (3) or RGBA (4).
// Plain bytes, so that engines built on different imaging libraries can all read it.
struct Raster {
  int width = 0;
  int height = 0;
  int channels = 1;
  std::vector<std::uint8_t> pixels;

  static Raster Blank(int width, int height, int channels, std::uint8_t value = 0) {
    Raster r;
    r.width = width;
    r.height = height;
    r.channels = channels;
    r.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                        static_cast<std::size_t>(channels),
                    value);
    return r;
  }
  std::size_t stride() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels); }
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
  const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
};

} // namespace ocrdesk
