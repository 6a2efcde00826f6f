#include "service/pictures/picture_probe.h"

#include <cstring>
#include <string>

#include "common/error.h"

namespace ocrdesk {

namespace {

// Little-endian fields, both kinds being of that order; callers check the length first.
std::uint32_t U16At(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t U32At(std::span<const std::uint8_t> b, std::size_t at) {
  return U16At(b, at) | U16At(b, at + 2) << 16;
}

// A colour table's length from the packed byte that announces it (screen or frame descriptor).
std::size_t GifColourTableBytes(std::uint8_t packed) {
  return (packed & 0x80) ? std::size_t{3} << ((packed & 0x07) + 1) : 0;
}

// Passes over a chain of data sub-blocks (a length byte, that many bytes, until a length of 0).
// Returns the offset after the terminating block, or 0 when the bytes end first.
std::size_t SkipGifSubBlocks(std::span<const std::uint8_t> gif, std::size_t at) {
  while (at < gif.size()) {
    const std::size_t length = gif[at++];
    if (length == 0) return at;
    at += length;
  }
  return 0;
}

constexpr std::uint8_t kGifExtension = 0x21;
constexpr std::uint8_t kGifImage = 0x2C;
constexpr std::uint8_t kGifTrailer = 0x3B;
// The image separator, position, size and packed byte.
constexpr std::size_t kGifImageDescriptorBytes = 10;

// The first frame's size and end, or (past it) whether one more whole frame follows. Returns the
// offset after the frame, 0 when the bytes end inside it.
std::size_t SkipGifFrame(std::span<const std::uint8_t> gif, std::size_t at, GifLayout* first) {
  if (gif.size() - at < kGifImageDescriptorBytes) return 0;
  const std::uint8_t packed = gif[at + 9];
  if (first) {
    first->frameBegin = at;
    first->width = U16At(gif, at + 5);
    first->height = U16At(gif, at + 7);
  }
  at += kGifImageDescriptorBytes + GifColourTableBytes(packed);
  // The LZW code size, then the data.
  if (at >= gif.size()) return 0;
  return SkipGifSubBlocks(gif, at + 1);
}

void RequireGifHeader(std::span<const std::uint8_t> gif, GifLayout& layout) {
  constexpr std::size_t kScreenEnd = 13; // signature, version, logical screen descriptor
  if (gif.size() < kScreenEnd || (std::memcmp(gif.data(), "GIF87a", 6) != 0 &&
                                  std::memcmp(gif.data(), "GIF89a", 6) != 0))
    throw Error("The GIF header is cut short or is not one");
  layout.headerEnd = kScreenEnd + GifColourTableBytes(gif[10]);
  if (layout.headerEnd > gif.size()) throw Error("The GIF ends inside its colour table");
}

} // namespace

GifLayout ReadGifLayout(std::span<const std::uint8_t> gif) {
  GifLayout layout;
  RequireGifHeader(gif, layout);
  std::size_t at = layout.headerEnd;
  while (at < gif.size() && gif[at] != kGifTrailer) {
    std::size_t next = 0;
    if (gif[at] == kGifExtension) {
      // Introducer and label, then the extension's sub-blocks.
      if (gif.size() - at >= 2) next = SkipGifSubBlocks(gif, at + 2);
    } else if (gif[at] == kGifImage) {
      next = SkipGifFrame(gif, at, layout.frames == 0 ? &layout : nullptr);
      if (next != 0 && ++layout.frames == 1) layout.frameEnd = next;
    } else if (layout.frames == 0) {
      throw Error("The GIF has a block of an unknown kind before its first frame");
    }
    if (next == 0) break; // cut short, or a block no decoder would read further
    at = next;
  }
  if (layout.frameBegin == 0) throw Error("The GIF ends before its first frame");
  if (layout.width == 0 || layout.height == 0) throw Error("The GIF's first frame has no pixels");
  return layout;
}

std::vector<std::uint8_t> GifFirstFrameOnly(std::span<const std::uint8_t> gif, const GifLayout& layout) {
  if (layout.frames == 0 || layout.frameEnd > gif.size()) throw Error("The GIF ends before its first frame is whole");
  std::vector<std::uint8_t> out;
  out.reserve(layout.headerEnd + (layout.frameEnd - layout.frameBegin) + 1);
  out.insert(out.end(), gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(layout.headerEnd));
  out.insert(out.end(), gif.begin() + static_cast<std::ptrdiff_t>(layout.frameBegin),
             gif.begin() + static_cast<std::ptrdiff_t>(layout.frameEnd));
  out.push_back(kGifTrailer);
  return out;
}

namespace {

constexpr std::size_t kBmpFileHeaderBytes = 14;
constexpr std::size_t kBmpCoreHeaderBytes = 12;
constexpr std::size_t kBmpInfoHeaderMinBytes = 16; // the shortest later header still has the size
constexpr std::uint32_t kBmpUncompressed = 0;

struct BmpFields {
  BmpSize size;
  std::uint32_t bitsPerPixel = 0;
  std::uint32_t compression = kBmpUncompressed;
};

BmpFields ReadBmpFields(std::span<const std::uint8_t> bmp) {
  if (bmp.size() < kBmpFileHeaderBytes + 4 || bmp[0] != 'B' || bmp[1] != 'M')
    throw Error("The BMP header is cut short or is not one");
  const std::uint32_t headerBytes = U32At(bmp, kBmpFileHeaderBytes);
  const std::size_t at = kBmpFileHeaderBytes + 4;
  BmpFields f;
  if (headerBytes == kBmpCoreHeaderBytes) {
    if (bmp.size() < kBmpFileHeaderBytes + kBmpCoreHeaderBytes) throw Error("The BMP header is cut short");
    f.size = {U16At(bmp, at), U16At(bmp, at + 2)};
    f.bitsPerPixel = U16At(bmp, at + 6);
  } else if (headerBytes >= kBmpInfoHeaderMinBytes) {
    if (bmp.size() < at + 12) throw Error("The BMP header is cut short");
    const auto width = static_cast<std::int32_t>(U32At(bmp, at));
    const auto height = static_cast<std::int32_t>(U32At(bmp, at + 4));
    if (width < 0) throw Error("The BMP's width is negative");
    // A negative height marks rows stored from the top; its magnitude is the height either way.
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    f.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows)};
    f.bitsPerPixel = U16At(bmp, at + 10);
    if (bmp.size() >= at + 16) f.compression = U32At(bmp, at + 12);
  } else {
    throw Error("The BMP's header has an unknown length");
  }
  return f;
}

// Rows are padded to whole 32-bit words. Depths no decoder reads are left for the decoder to refuse.
void RequireBmpRows(std::span<const std::uint8_t> bmp, const BmpFields& f) {
  if (f.size.height == 0 || f.compression != kBmpUncompressed || f.bitsPerPixel == 0 || f.bitsPerPixel > 32) return;
  const std::uint64_t rowBytes = (std::uint64_t{f.size.width} * f.bitsPerPixel + 31) / 32 * 4;
  const std::uint64_t dataStart = U32At(bmp, 10);
  const std::uint64_t available = dataStart < bmp.size() ? bmp.size() - dataStart : 0;
  if (rowBytes != 0 && f.size.height > available / rowBytes)
    throw Error("The BMP holds fewer rows than its height says");
}

} // namespace

BmpSize ReadBmpSize(std::span<const std::uint8_t> bmp) {
  const BmpFields f = ReadBmpFields(bmp);
  if (f.size.width == 0 || f.size.height == 0) throw Error("The BMP has no pixels");
  return f.size;
}

void RequireWholeBmpRows(std::span<const std::uint8_t> bmp) {
  RequireBmpRows(bmp, ReadBmpFields(bmp));
}

} // namespace ocrdesk
