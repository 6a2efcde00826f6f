#include "recognition/base64.h"

#include "common/base64_alphabet.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ocrdesk {
namespace {

// Every 12-bit half of a 3-byte group maps to two output characters at once,
// which halves the lookups of the plain 6-bit walk; 8 KiB stays in L1.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    pairs[v][0] = kBase64Alphabet[v >> 6];
    pairs[v][1] = kBase64Alphabet[v & 0x3F];
  }
  return pairs;
}();

} // namespace

std::string EncodeBase64(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
  }
  if (const std::size_t rest = n - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : kBase64Padding;
    o[3] = kBase64Padding;
  }
  return out;
}

} // namespace ocrdesk
