#pragma once

#include <cstdint>

#include "service/picture.h"
#include "service/reply.h"

namespace ocrdesk {

struct PrepareSettings {
  // Glyph height (capitals, ascenders, whole CJK characters) the engine reads best at.
  double targetGlyphHeight = 20.0;
  double maxScale = 4.0;
  // Upper bound of the enlarged picture, so a large screenshot of tiny text cannot grow without end.
  std::uint64_t maxScaledPixels = 60'000'000;
};

struct PreparedPicture {
  PixPtr pix;         // 8-bit grey, dark text on a light ground, enlarged and padded
  double scale = 1.0; // enlarged pixels per sent pixel
  int pad = 0;        // blank border added after scaling, in enlarged pixels
  int sourceWidth = 0;
  int sourceHeight = 0;
  bool inverted = false;
  double glyphHeight = 0; // estimated in the sent picture, 0 when no text-like shape was found
};

// The polarity is read from the picture (the ground is what dominates its border, the ink what
// stands apart from it), since dark themes are as common on screens as light ones.
PreparedPicture PrepareForRecognition(Pix* decoded, const PrepareSettings& settings = {});

// A box found on the prepared picture, in the sent picture's pixels, clipped to it.
LineBox MapToSource(const PreparedPicture& prepared, int left, int top, int right, int bottom);

} // namespace ocrdesk
