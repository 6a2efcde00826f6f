#include "recognition/form_encode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

} // namespace

std::string FormEncode(std::string_view text) {
  const std::size_t end = std::min(text.find('\0'), text.size());
  // Reserved once for the worst case, three output bytes per input byte, and
  // trimmed once at the end: the output never grows during the walk.
  std::string out(3 * end, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < end; ++i) {
    const auto& e = kEncoded[in[i]];
    std::memcpy(o, e.data() + 1, 3);
    o += e[0];
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

} // namespace ocrdesk
