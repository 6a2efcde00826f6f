#pragma once

#include <string_view>
#include <vector>

namespace ocrdesk {

// The lines of a text, without their line ends ("\n" or "\r\n"); a last line needs none, and an
// end of line at the very end makes no empty line after it.
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

} // namespace ocrdesk
