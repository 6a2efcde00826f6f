// Open() alone: the header markers, as the program reads them when a file is chosen.
#include "common/error.h"
#include "imaging/jpeg_reader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ocrdesk::JpegPicture picture =
        ocrdesk::JpegPicture::Open(std::vector<std::uint8_t>(data, data + size));
    if (picture.Width() == 0 || picture.Height() == 0 ||
        std::uint64_t{picture.Width()} * picture.Height() > ocrdesk::kMaxJpegPixels)
      std::abort(); // Open must refuse what Decode could not hold
  } catch (const ocrdesk::Error&) {
  }
  return 0;
}
