#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ocrdesk {

enum class MetafileKind { Wmf, Emf };
struct MetafileSvg {
  std::string svg;
  double width = 0, height = 0;
}; // the metafile's own size in pixels

// Converts a WMF (libwmf) or EMF (libemf2svg) file to SVG text. Throws ocrdesk::Error("Metafile is not
// valid") for any file the library rejects, and also when the conversion crashes, hangs or runs away with
// memory.
//
// Both extensions share one reader, so the file's own header decides which format it is, whatever kind
// says. A WMF must carry the placeable header with a correct checksum (nothing else gives its size).
// The conversion runs in the helper program ocrdesk-metafile (see metafile_process.h), never in the
// caller's process.
MetafileSvg ConvertMetafile(MetafileKind kind, std::span<const std::uint8_t> file);

// What the header alone tells: the format and the size in whole pixels at 96 dpi, rounded as the
// platform's metafile class rounds (through hundredths of a millimetre). Nothing for a file that no
// metafile reader would take: unknown signature, bad checksum, no units per inch, an empty frame, or
// a side over kMaxMetafileSide pixels.
struct MetafileHeader {
  MetafileKind kind;
  std::int32_t width, height;
};
std::optional<MetafileHeader> ReadMetafileHeader(std::span<const std::uint8_t> file);

// 16-bit metafile coordinates stop at 32767; a bigger picture is a hostile header, not a drawing.
inline constexpr std::int32_t kMaxMetafileSide = 32767;
// Bounds of what goes to and comes back from the helper.
inline constexpr std::size_t kMaxMetafileBytes = 64u << 20;
inline constexpr std::size_t kMaxMetafileSvgBytes = 128u << 20;

} // namespace ocrdesk
