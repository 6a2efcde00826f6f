#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ocrdesk {

// Appends the PNG of an 8-bit RGB picture (rows top to bottom, `stride` bytes apart, R G B per pixel) to
// `out`.
//
// The datastream is the one screenshots are sent in: truecolour, depth 8, no interlace, the Sub filter on
// every row, one zlib stream (level 7, window bits 15, memory level 8, default strategy) cut into IDAT
// chunks of exactly 65535 data bytes except the last, then IEND. Besides `out`, the writer holds only a
// few row-sized buffers and one 65535-byte output buffer, so the caller's byte stream is the only place
// the whole file ever lives. `width` and `height` must be at least 1.
void WritePng(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgb, std::size_t stride,
              std::vector<std::uint8_t>& out);

} // namespace ocrdesk
