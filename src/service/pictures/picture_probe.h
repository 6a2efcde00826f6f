#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ocrdesk {

// Sizes read from a picture's own bytes, for the kinds whose decoder would otherwise have to decode
// the whole file to tell them (Leptonica measures GIF and BMP by reading every pixel, and a GIF's
// every frame). The walks look at headers and block lengths only: their cost grows with the number
// of blocks, never with the number of pixels, and they allocate nothing.
//
// Each throws ocrdesk::Error, its text naming what is wrong, when the bytes end before the size or a
// header cannot be right; anything the walk does not need is left for the decoder to judge.

struct GifLayout {
  // Of the first frame, the only one the service decodes; a frame may be larger than the screen the
  // file declares.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Frames that are whole; the walk stops at the trailer, at the end of the bytes or at the first
  // frame that is cut short. 0 when the first frame is cut short: its size is known all the same, so
  // that a frame too large to take is refused as such, whole or not.
  std::uint32_t frames = 0;
  // The header and global colour table end at headerEnd; the first frame's image descriptor starts
  // at frameBegin and its data's terminating block ends at frameEnd.
  std::size_t headerEnd = 0;
  std::size_t frameBegin = 0;
  std::size_t frameEnd = 0;
};

GifLayout ReadGifLayout(std::span<const std::uint8_t> gif);

// The file cut down to its first frame: the header, the global colour table, the frame and a
// trailer, without the extensions (comments, application data, frame timing), which a decoder that
// reads the whole file keeps in memory block by block. Throws when the first frame is not whole.
std::vector<std::uint8_t> GifFirstFrameOnly(std::span<const std::uint8_t> gif, const GifLayout& layout);

struct BmpSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0; // stored bottom-up or top-down alike
};

// Reads the core (12-byte) and the later info headers.
BmpSize ReadBmpSize(std::span<const std::uint8_t> bmp);

// Throws unless an uncompressed bitmap's bytes hold every row its size needs, so that a decoder
// never copies rows from beyond them. Other bitmaps are left for the decoder to judge.
void RequireWholeBmpRows(std::span<const std::uint8_t> bmp);

} // namespace ocrdesk
