#pragma once

#include <cstddef>
#include <string_view>

namespace ocrdesk {

// Decodes the code point at text[at]; returns its length in bytes. A malformed or cut-off sequence
// counts as U+FFFD of one byte, so a walk over any bytes always moves on.
constexpr std::size_t DecodeUtf8At(std::string_view text, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return cp = lead, 1;
  const std::size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return cp = 0xFFFD, 1;
  cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  return n;
}

// Han, kana, hangul and the CJK punctuation and full-width forms: the characters that Chinese,
// Japanese and Korean text sets without blanks between them.
constexpr bool IsCjk(char32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

constexpr bool HasCjk(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    i += DecodeUtf8At(utf8, i, cp);
    if (IsCjk(cp)) return true;
  }
  return false;
}

} // namespace ocrdesk
