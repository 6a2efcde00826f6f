#pragma once

#include <memory>

#include "service/pictures/raster.h"

struct Pix;

namespace ocrdesk {

// Leptonica's picture, for the files that decode, measure or scale with it; what leaves them is a
// Raster.
struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// An 8-bit grey Pix of a one-channel raster and back. Throw RequestError(Internal) when memory runs
// out.
PixPtr GreyPix(const Raster& grey);
Raster GreyRaster(Pix* grey8);

} // namespace ocrdesk
