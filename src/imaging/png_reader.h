#pragma once

#include "imaging/decoded_image.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ocrdesk {

// What the reader takes at most. A file of a few bytes can claim a huge picture, so the claim is refused
// before anything of that size is allocated; the messages name the limits.
struct PngLimits {
  // Pixels on either side.
  std::uint32_t maxSide = 65535;
  // Pixels in all: 1 GiB of RGBA.
  std::uint64_t maxPixels = std::uint64_t{1} << 28;
};

// Decodes a whole PNG file; throws ocrdesk::Error (derived from std::runtime_error, what() is the message)
// when the file is rejected.
//
// Every colour type, bit depth, PLTE, tRNS and Adam7 are read; 16-bit samples keep their high byte;
// ancillary chunks other than tRNS are passed over once their CRC is checked. Faults are reported in the
// order the reader meets them in the file.
DecodedImage ReadPng(std::span<const std::uint8_t> file, const PngLimits& limits = {});

} // namespace ocrdesk
