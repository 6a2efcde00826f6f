#include "imaging/png_reader.h"

#include "common/error.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Every input must either decode to a picture of the size it claims or be rejected with a message.
void Check(const std::uint8_t* data, std::size_t size) {
  try {
    const ocrdesk::DecodedImage image = ocrdesk::ReadPng({data, size});
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
      std::abort();
  } catch (const ocrdesk::Error& e) {
    if (e.what()[0] == '\0') std::abort();
  }
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A mutated chunk almost never keeps a sound CRC, which would stop nearly every input at the first check;
// a copy with every CRC made right lets the mutations reach the decoding behind it.
std::vector<std::uint8_t> WithSoundCrcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  std::size_t pos = 8;
  while (copy.size() >= pos + 12) {
    const std::uint32_t length = BigEndian32(copy.data() + pos);
    if (length > copy.size() - pos - 12) break;
    const auto crc = static_cast<std::uint32_t>(crc32(0L, copy.data() + pos + 4, length + 4));
    std::uint8_t* out = copy.data() + pos + 8 + length;
    out[0] = static_cast<std::uint8_t>(crc >> 24);
    out[1] = static_cast<std::uint8_t>(crc >> 16);
    out[2] = static_cast<std::uint8_t>(crc >> 8);
    out[3] = static_cast<std::uint8_t>(crc);
    pos += std::size_t{length} + 12;
  }
  return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(data, size);
  const std::vector<std::uint8_t> repaired = WithSoundCrcs(data, size);
  Check(repaired.data(), repaired.size());
  return 0;
}
