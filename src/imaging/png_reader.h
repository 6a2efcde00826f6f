#pragma once

#include "imaging/decoded_image.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ocrdesk {

// The largest picture the reader will hold, in pixels: 1 GiB of RGBA. A file of a few bytes can claim
// 65535 x 65535 pixels, so the claim is refused before anything of that size is allocated.
inline constexpr std::uint64_t kPngMaxPixels = std::uint64_t{1} << 28;

// Decodes a whole PNG file; throws ocrdesk::Error (derived from std::runtime_error, what() is the message)
// when the file is rejected.
//
// Every colour type, bit depth, PLTE, tRNS and Adam7 are read; 16-bit samples keep their high byte;
// ancillary chunks other than tRNS are passed over once their CRC is checked. Faults are reported in the
// order the reader meets them in the file.
DecodedImage ReadPng(std::span<const std::uint8_t> file);

} // namespace ocrdesk
