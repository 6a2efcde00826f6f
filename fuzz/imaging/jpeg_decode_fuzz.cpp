// Open() and Decode(): the whole picture, as the program decodes it when it is first drawn.
#include "common/error.h"
#include "imaging/jpeg_reader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ocrdesk::JpegPicture picture =
        ocrdesk::JpegPicture::Open(std::vector<std::uint8_t>(data, data + size));
    const ocrdesk::DecodedImage image = picture.Decode();
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4) std::abort();
    for (std::size_t i = 3; i < image.rgba.size(); i += 4)
      if (image.rgba[i] != 255) std::abort();
  } catch (const ocrdesk::Error&) {
  }
  return 0;
}
