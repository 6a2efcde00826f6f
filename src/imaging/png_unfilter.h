#pragma once

#include <cstddef>
#include <cstdint>

namespace ocrdesk {

// Undoes the filter of one row of PNG image data in place. `prev` is the row above, already undone (all
// zeros for the first row of a pass); `bpp` is the number of bytes of a whole pixel, at least 1.
// Returns false when `type` is not one of the five filter types.
bool UnfilterPngRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t length,
                    std::size_t bpp);

// As UnfilterPngRow for a row of 8-bit RGB pixels, and writes the row to `rgba` as opaque RGBA pixels:
// done in the same pass, the row is read once.
bool UnfilterPngRgbRowToRgba(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev,
                             std::size_t length, std::uint8_t* rgba);

// Undoes the filters of two rows in a row that use the same filter type (`row1` right below `row0`, `prev0`
// above `row0`), faster than one at a time where each pixel waits for the one before. With `rgba0` and
// `rgba1` (8-bit RGB rows only, both or neither) the rows also go out as opaque RGBA pixels.
bool UnfilterPngRowPair(std::uint8_t type, std::uint8_t* row0, std::uint8_t* row1, const std::uint8_t* prev0,
                        std::size_t length, std::size_t bpp, std::uint8_t* rgba0 = nullptr,
                        std::uint8_t* rgba1 = nullptr);

// Copies `count` RGB pixels to RGBA pixels `step` pixels apart, alpha 255.
void ExpandRgbToOpaqueRgba(const std::uint8_t* rgb, std::size_t count, std::uint8_t* rgba, std::size_t step);

} // namespace ocrdesk
