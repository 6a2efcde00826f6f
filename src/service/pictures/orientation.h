#pragma once

#include <cstdint>
#include <span>

#include "service/pictures/raster.h"

namespace ocrdesk {

// The EXIF orientation (1 to 8) a JPEG's first APP1 segment states; 1, "as stored", when it states
// none or the segment is damaged. Cameras and phones store pictures as the sensor saw them and
// leave the turning to the viewer, so a photo of a screen is often stored on its side.
int JpegExifOrientation(std::span<const std::uint8_t> jpeg);

// The raster as a viewer shows it for the given EXIF orientation (anything outside 2 to 8 leaves it
// as it is).
Raster ApplyOrientation(Raster stored, int orientation);

} // namespace ocrdesk
