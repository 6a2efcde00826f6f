/*
 * Finds how a JPEG is to be turned and turns its decoded pixels. JpegExifOrientation walks the
 * JPEG's segments to the EXIF one and hands the TIFF block inside it to OrientationInTiff, which
 * looks through the first directory. Each failure on the way yields 1, which ApplyOrientation
 * treats as nothing to do.
 */
#include "service/pictures/orientation.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "imaging/jpeg_segments.h"

namespace ocrdesk {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads within the segment only; nullopt past its end, so a damaged segment can never lead a read
// outside the upload.
struct TiffReader {
  Bytes tiff;
  bool bigEndian = false;

  std::optional<std::uint32_t> At(std::size_t offset, std::size_t size) const {
    // Comparing the offset first keeps the subtraction from wrapping below zero; adding offset and
    // size instead could overflow.
    if (offset > tiff.size() || size > tiff.size() - offset) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Takes the most significant byte first: for little-endian 12 01, i = 0 reads the 01, giving
      // 0x0112.
      const std::uint32_t b = tiff[offset + (bigEndian ? i : size - 1 - i)];
      value = (value << 8) | b;
    }
    return value;
  }
};

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;

int OrientationInTiff(Bytes tiff) {
  if (tiff.size() < 8) return 1;
  TiffReader reader{tiff, tiff[0] == 'M'};
  if (!((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) return 1;
  if (reader.At(2, 2) != 42u) return 1;
  const auto ifd = reader.At(4, 4);
  const auto count = ifd ? reader.At(*ifd, 2) : std::nullopt;
  if (!count) return 1;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Entries are 12 bytes, after the 2-byte count: tag at 0, type at 2, value at 8.
    const std::size_t entry = *ifd + 2 + static_cast<std::size_t>(i) * 12;
    const auto tag = reader.At(entry, 2);
    if (!tag) return 1;
    if (*tag != kOrientationTag) continue;
    // A short sits in the first two bytes of the 4-byte value field in either byte order, so only
    // two are read.
    const auto value = reader.At(entry + 8, 2);
    if (reader.At(entry + 2, 2) != kShortType || !value || *value < 1 || *value > 8) return 1;
    return static_cast<int>(*value);
  }
  return 1;
}

} // namespace

int JpegExifOrientation(Bytes jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 1;
  // Markers before the first scan; the EXIF segment comes right after the start in practice, but
  // a JFIF segment may stand before it.
  JpegSegments segments(jpeg);
  while (const std::optional<JpegSegment> segment = segments.Next()) {
    if (segment->marker == 0xDA || !segment->complete) return 1;
    const Bytes body = segment->body;
    // Other data, such as XMP, also uses APP1, so the signature decides. TIFF offsets count from
    // just after it.
    if (segment->marker == 0xE1 && body.size() >= 6 && std::memcmp(body.data(), "Exif\0\0", 6) == 0)
      return OrientationInTiff(body.subspan(6));
  }
  return 1;
}

Raster ApplyOrientation(Raster stored, int orientation) {
  if (orientation < 2 || orientation > 8) return stored;
  const int w = stored.width;
  const int h = stored.height;
  const bool turned = orientation >= 5;
  Raster out = Raster::Blank(turned ? h : w, turned ? w : h, stored.channels);
  // Maps an output pixel to its stored one. Orientation 6 with 4 x 3 stored gives 3 x 4, and
  // output (0, 0) comes from (0, 2), the bottom left corner.
  const auto source = [&](int x, int y) -> std::pair<int, int> {
    switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    default: return {w - 1 - y, x};
    }
  };
  const auto channels = static_cast<std::size_t>(stored.channels);
  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* line = out.row(y);
    for (int x = 0; x < out.width; ++x) {
      const auto [sx, sy] = source(x, y);
      std::memcpy(line + static_cast<std::size_t>(x) * channels,
                  stored.row(sy) + static_cast<std::size_t>(sx) * channels, channels);
    }
  }
  return out;
}

} // namespace ocrdesk
