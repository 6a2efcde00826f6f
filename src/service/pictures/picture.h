#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "service/pictures/raster.h"

namespace ocrdesk {

struct PictureHeader {
  int format = 0; // Leptonica's IFF_* value
  int width = 0;  // of a GIF's first frame, the one frame decoded
  int height = 0;
  int frames = 1; // a GIF's whole frames
};

// Reads only the header, so a picture that claims more pixels than maxPixels is refused before a
// byte of it is decoded; GIF and BMP are measured from their bytes, the others by their libraries'
// header readers, none of which decodes a pixel. Cheap enough for a connection's thread: its cost
// grows with the file's blocks, not its pixels. Formats the service does not decode (icons,
// metafiles, ...) are named in the message, as the user may have picked such a file on purpose.
PictureHeader ProbePicture(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels);

// Decodes a picture that ProbePicture accepted; checks the decoded size against the header again.
// The result is grey, RGB or RGBA as the picture was (JPEG and PNG come as RGB, or RGBA when some
// pixel is not opaque), turned as a JPEG's EXIF orientation says. JPEG and PNG go through the
// program's own readers, so a progressive JPEG has at most the scans its size allows (about a
// second of decoding at most) and their faults are named in the error's text. Of a GIF only the first
// frame is decoded.
Raster DecodePicture(std::span<const std::uint8_t> bytes, const PictureHeader& header);

// Makes Leptonica refuse (return null for) any single pixel buffer above maxBytes, a last guard
// should a decoder allocate from a size the header did not tell. Process-wide; call once at start.
void CapPixelAllocations(std::uint64_t maxBytes);

// Decoders' complaints about damaged uploads would drown the one-line-per-request log.
// Process-wide; call once at start.
void SilenceDecoderMessages();

} // namespace ocrdesk
