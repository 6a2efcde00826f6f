/*
 * Copies grey pictures between a Raster's packed rows and Leptonica's rows of 32-bit words, and
 * lets PixPtr free a Pix. Pixels go one by one through Leptonica's byte macros, because a
 * little-endian machine holds the bytes of each word in reverse, so copying whole rows would
 * scramble them.
 */
#include "service/pictures/pix.h"

#include <leptonica/allheaders.h>

#include <cstring>

#include "service/wire/request_error.h"

namespace ocrdesk {

void PixDeleter::operator()(Pix* pix) const {
  pixDestroy(&pix);
}

PixPtr GreyPix(const Raster& grey) {
  PixPtr pix(pixCreateNoInit(grey.width, grey.height, 8));
  if (!pix) throw RequestError(RequestFault::Internal, "The service ran out of memory on this picture");
  l_uint32* data = pixGetData(pix.get());
  // Counted in words: a row 5 pixels wide takes 2 words.
  const int wpl = pixGetWpl(pix.get());
  for (int y = 0; y < grey.height; ++y) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    const std::uint8_t* source = grey.row(y);
    for (int x = 0; x < grey.width; ++x)
      SET_DATA_BYTE(line, x, source[x]);
  }
  return pix;
}

Raster GreyRaster(Pix* grey8) {
  Raster out = Raster::Blank(pixGetWidth(grey8), pixGetHeight(grey8), 1);
  const l_uint32* data = pixGetData(grey8);
  const int wpl = pixGetWpl(grey8);
  for (int y = 0; y < out.height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    std::uint8_t* target = out.row(y);
    for (int x = 0; x < out.width; ++x)
      target[x] = static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
  }
  return out;
}

} // namespace ocrdesk
