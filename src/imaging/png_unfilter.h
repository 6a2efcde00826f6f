#pragma once

#include <cstddef>
#include <cstdint>

namespace ocrdesk {

// Undoes the filter of one row of PNG image data in place. `prev` is the row above, already undone (all
// zeros for the first row of a pass); `bpp` is the number of bytes of a whole pixel, at least 1.
// Returns false when `type` is not one of the five filter types.
bool UnfilterPngRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t length,
                    std::size_t bpp);

} // namespace ocrdesk
