// The walks that measure GIF and BMP pictures from their bytes, on the connection's thread, before
// anything is decoded; and the GIF cut down to its first frame that the decoder is then given.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "service/pictures/picture_probe.h"

namespace {

void CheckGif(std::span<const std::uint8_t> bytes) {
  ocrdesk::GifLayout layout;
  try {
    layout = ocrdesk::ReadGifLayout(bytes);
  } catch (const ocrdesk::Error&) {
    return;
  }
  if (layout.width == 0 || layout.height == 0 || layout.headerEnd > layout.frameBegin ||
      layout.frameBegin >= bytes.size())
    __builtin_trap();
  if (layout.frames == 0) return;
  if (layout.frameEnd <= layout.frameBegin || layout.frameEnd > bytes.size()) __builtin_trap();
  // The cut file is a GIF of that one frame, as the walk reads it.
  const std::vector<std::uint8_t> first = ocrdesk::GifFirstFrameOnly(bytes, layout);
  const ocrdesk::GifLayout again = ocrdesk::ReadGifLayout(first);
  if (again.frames != 1 || again.width != layout.width || again.height != layout.height ||
      first.size() != layout.headerEnd + (layout.frameEnd - layout.frameBegin) + 1)
    __builtin_trap();
}

void CheckBmp(std::span<const std::uint8_t> bytes) {
  try {
    const ocrdesk::BmpSize size = ocrdesk::ReadBmpSize(bytes);
    if (size.width == 0 || size.height == 0) __builtin_trap();
    ocrdesk::RequireWholeBmpRows(bytes);
  } catch (const ocrdesk::Error&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  CheckGif(bytes);
  CheckBmp(bytes);
  return 0;
}
