#pragma once

#include <cstdint>

#include "service/pictures/raster.h"
#include "service/wire/lines.h"

namespace ocrdesk {

// What every engine starts from: the picture in the sent pixels, one grey channel, dark text on a
// light ground. Where ink and ground were told apart, the ink is stretched to black and the ground
// to white, so low-contrast themes read like paper.
struct PreparedPicture {
  Raster grey;
  bool inverted = false;
  double glyphHeight = 0; // estimated in the sent picture, 0 when no text-like shape was found
};

// The polarity is read from the picture (the ground is what dominates its border, the ink what
// stands apart from it), since dark themes are as common on screens as light ones. Transparency is
// flattened onto a tone chosen from the picture first.
PreparedPicture PrepareForRecognition(const Raster& decoded);

// The grey picture of a raster; transparent parts take the tone that keeps the opaque ones
// readable: the opposite of their own tone when they are scattered marks (text on a clear ground),
// the same tone when they cover most of the picture (a window with clear corners).
Raster FlattenToGrey(const Raster& decoded);

struct EnlargeSettings {
  // Glyph height (capitals, ascenders, whole CJK characters) the engine reads best at.
  double targetGlyphHeight = 20.0;
  double maxScale = 4.0;
  // Upper bound of the enlarged picture, so a large screenshot of tiny text cannot grow without end.
  std::uint64_t maxScaledPixels = 60'000'000;
  // Longest side, border included, the engine takes; a longer picture is scaled below its size.
  int maxSide = 32'000;
};

struct EnlargedPicture {
  Raster grey;        // enlarged and padded with white
  double scale = 1.0; // enlarged pixels per sent pixel
  int pad = 0;        // blank border added after scaling, in enlarged pixels
  int sourceWidth = 0;
  int sourceHeight = 0;
};

// Screen text is small: scales the prepared picture so its text reaches the height an engine that
// reads at one scale does best at, within the bounds.
EnlargedPicture EnlargeForEngine(const PreparedPicture& prepared, const EnlargeSettings& settings = {});

// A box found on the enlarged picture, in the sent picture's pixels, clipped to it.
LineBox MapToSource(const EnlargedPicture& enlarged, int left, int top, int right, int bottom);

} // namespace ocrdesk
