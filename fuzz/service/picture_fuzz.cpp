// The picture path of a request after its body is parsed: header check, decoding by Leptonica
// (and the format libraries under it) and the preparation for recognition.
#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/picture.h"
#include "service/preprocess.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setMsgSeverity(L_SEVERITY_NONE);
  ocrdesk::CapPixelAllocations(64u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    // Small limits keep each input fast; the checks are the same at any limit.
    const ocrdesk::PictureHeader header = ocrdesk::ProbePicture(bytes, 1'000'000);
    ocrdesk::PixPtr pix = ocrdesk::DecodePicture(bytes, header);
    ocrdesk::PrepareSettings settings;
    settings.maxScaledPixels = 4'000'000;
    const ocrdesk::PreparedPicture prepared = ocrdesk::PrepareForRecognition(pix.get(), settings);
    if (pixGetDepth(prepared.pix.get()) != 8) __builtin_trap();
  } catch (const ocrdesk::RequestError&) {
  }
  return 0;
}
