// The picture path of a request after its body is parsed: header check, decoding by Leptonica
// (and the format libraries under it), a JPEG's EXIF orientation, and the preparation for
// recognition.
#include <cstddef>
#include <cstdint>
#include <span>

#include "service/pictures/picture.h"
#include "service/pictures/preprocess.h"
#include "service/wire/request_error.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ocrdesk::SilenceDecoderMessages();
  ocrdesk::CapPixelAllocations(64u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    // Small limits keep each input fast; the checks are the same at any limit.
    const ocrdesk::PictureHeader header = ocrdesk::ProbePicture(bytes, 1'000'000);
    const ocrdesk::Raster decoded = ocrdesk::DecodePicture(bytes, header);
    const ocrdesk::PreparedPicture prepared = ocrdesk::PrepareForRecognition(decoded);
    ocrdesk::EnlargeSettings settings;
    settings.maxScaledPixels = 4'000'000;
    const ocrdesk::EnlargedPicture enlarged = ocrdesk::EnlargeForEngine(prepared, settings);
    const auto size = [](const ocrdesk::Raster& r) {
      return static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) *
             static_cast<std::size_t>(r.channels);
    };
    if (prepared.grey.channels != 1 || size(prepared.grey) != prepared.grey.pixels.size() ||
        enlarged.grey.channels != 1 || size(enlarged.grey) != enlarged.grey.pixels.size())
      __builtin_trap();
  } catch (const ocrdesk::RequestError&) {
  }
  return 0;
}
