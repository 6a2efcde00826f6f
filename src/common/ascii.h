#pragma once

#include <string>
#include <string_view>

namespace ocrdesk {

// The one case rule for what machines compare: protocol words, media types, file extensions. Only the
// letters A to Z change; every other byte, UTF-8 included, stays as it is, whatever the user's locale.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    c = AsciiLower(c);
  return lowered;
}

constexpr bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

constexpr bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithAsciiNoCase(a, b);
}

} // namespace ocrdesk
