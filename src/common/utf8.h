#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ocrdesk {

// Length of the well-formed UTF-8 sequence at text[at] (its code point in cp), or 0 when it is
// malformed or cut off: overlong forms, surrogates and values past U+10FFFF included. The one rule
// for what a character is, so that a reply, a dictionary and a line's spacing never disagree.
constexpr std::size_t Utf8SequenceLength(std::string_view text, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return cp = lead, 1;
  const std::size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return 0;
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  char32_t ignored = 0;
  return Utf8SequenceLength(text, at, ignored);
}

// Decodes the code point at text[at]; returns its length in bytes. A malformed or cut-off sequence
// counts as U+FFFD of one byte, so a walk over any bytes always moves on.
constexpr std::size_t DecodeUtf8At(std::string_view text, std::size_t at, char32_t& cp) {
  const std::size_t n = Utf8SequenceLength(text, at, cp);
  if (n == 0) return cp = 0xFFFD, 1;
  return n;
}

// Appends cp as UTF-8; cp is a Unicode scalar value (the caller's to ensure).
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
