#include "recognition/form_encode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ocrdesk {
namespace {

// One entry per byte: the output length, then up to three output characters,
// so the walk stores three bytes blindly and advances by the real length
// without branching on the byte's class.
constexpr auto kEncoded = [] {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  constexpr std::string_view kKept = "!$'()*-.@_";
  std::array<std::array<char, 4>, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      table[b] = {1, c, 0, 0};
    } else if (b == ' ') {
      table[b] = {1, '+', 0, 0};
    } else {
      table[b] = {3, '%', kHex[b >> 4], kHex[b & 0xF]};
    }
  }
  return table;
}();

constexpr auto kStays = [] {
  std::array<bool, 256> stays{};
  for (int b = 0; b < 256; ++b)
    stays[b] = kEncoded[b][0] == 1 && kEncoded[b][1] == static_cast<char>(b);
  return stays;
}();

} // namespace

std::string FormEncode(std::string_view text) {
  const std::size_t end = std::min(text.find('\0'), text.size());
  // Reserved once for the worst case, three output bytes per input byte, and
  // trimmed once at the end: the output never grows during the walk. The
  // reservation is left uninitialised, so the pages the output never reaches
  // are never touched.
  const std::unique_ptr<char[]> reserved(new char[3 * end + 8]);
  char* o = reserved.get();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Eight bytes that all stay as they are (the common case in Base64 text)
  // are copied as one word.
  for (; i + 8 <= end; i += 8) {
    bool plain = true;
    for (std::size_t k = 0; k < 8; ++k)
      plain &= kStays[in[i + k]];
    if (plain) {
      std::memcpy(o, in + i, 8);
      o += 8;
      continue;
    }
    for (std::size_t k = 0; k < 8; ++k) {
      const auto& e = kEncoded[in[i + k]];
      std::memcpy(o, e.data() + 1, 3);
      o += e[0];
    }
  }
  for (; i < end; ++i) {
    const auto& e = kEncoded[in[i]];
    std::memcpy(o, e.data() + 1, 3);
    o += e[0];
  }
  return std::string(reserved.get(), o);
}

} // namespace ocrdesk
