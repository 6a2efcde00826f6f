#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// How metafile headers and records lie in a file: little-endian fields at fixed places. (libwmf
// takes the shorter names U16, S32 and the like for macros.)
namespace ocrdesk::metafile_bytes {

// The placeable header that leads a WMF, the standard WMF header after it, and the least an EMF
// header holds.
inline constexpr std::size_t kPlaceableHeaderSize = 22;
inline constexpr std::size_t kWmfHeaderSize = 18;
inline constexpr std::size_t kEmfHeaderMinSize = 88;

inline std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(Le16(b, at)) | static_cast<std::uint32_t>(Le16(b, at + 2)) << 16;
}
inline std::int16_t LeSigned16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int16_t>(Le16(b, at));
}
inline std::int32_t LeSigned32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int32_t>(Le32(b, at));
}

} // namespace ocrdesk::metafile_bytes
