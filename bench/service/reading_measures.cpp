/*
 * Turns recognised text into comparable figures for the benchmarks and finds the models folder.
 * Both texts of a pair pass through the same normalisation before they are compared, and a tally
 * builds up errors and lengths from pair to pair, so its rate is weighted by length.
 */
#include "reading_measures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/text_lines.h"
#include "common/utf8.h"
#include "service_harness.h"

namespace ocrdesk::bench {

namespace {

std::string Encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s)
    AppendUtf8(out, cp);
  return out;
}

} // namespace

std::string Normalise(const std::string& text) {
  std::u32string in = test::CodePoints(text);
  std::u32string collapsed;
  for (char32_t cp : in) {
    const bool blank = cp == U' ' || cp == U'\n' || cp == U'\r' || cp == U'\t' || cp == U'\f';
    if (blank) {
      if (!collapsed.empty() && collapsed.back() != U' ') collapsed.push_back(U' ');
    } else {
      collapsed.push_back(cp);
    }
  }
  while (!collapsed.empty() && collapsed.back() == U' ')
    collapsed.pop_back();
  // Neighbours are looked up in the collapsed text, where a blank has a character on both sides:
  // "打 开 a b" becomes "打开a b".
  std::u32string out;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    if (collapsed[i] == U' ' &&
        ((i > 0 && IsCjk(collapsed[i - 1])) || (i + 1 < collapsed.size() && IsCjk(collapsed[i + 1]))))
      continue;
    out.push_back(collapsed[i]);
  }
  return Encode(out);
}

void Tally::Add(const std::string& expected, const std::string& read) {
  const std::string truth = Normalise(expected);
  const double length = static_cast<double>(test::CodePoints(truth).size());
  // The rate times the length gives back an error count: 0.1 over 20 characters adds 2.
  errors += test::CharacterErrorRate(truth, Normalise(read)) * length;
  characters += length;
}

// Sorts its own copy, so the caller's order stays; 1, 2, 4, 10 give 3.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string ModelsFolder() {
  // Returned without looking for MANIFEST, unlike the folders below.
  if (const char* models = std::getenv("OCRDESK_MODELS")) return models;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::filesystem::path folder =
      data != nullptr && data[0] == '/' ? std::filesystem::path(data) / "ocrdesk/models"
      : home != nullptr                 ? std::filesystem::path(home) / ".local/share/ocrdesk/models"
                                        : std::filesystem::path();
  return std::filesystem::exists(folder / "MANIFEST") ? folder.string() : std::string();
}

std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string_view line : SplitLines(text))
    if (!line.empty()) lines.emplace_back(line);
  // Repeated lines are kept, so a line read twice still counts as an error.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines)
    out += line + "\n";
  return out;
}

} // namespace ocrdesk::bench
