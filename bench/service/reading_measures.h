#pragma once

#include <string>
#include <vector>

namespace ocrdesk::bench {

// Text as the benchmarks compare it: line breaks and runs of blanks count as one blank, and
// blanks next to a CJK character (which the command line puts between every two) are dropped.
std::string Normalise(const std::string& text);

// Character errors over characters, summed over many pictures so that long ones weigh more.
struct Tally {
  double errors = 0;
  double characters = 0;
  void Add(const std::string& expected, const std::string& read);
  double Cer() const { return characters > 0 ? errors / characters : 0; }
};

double Median(std::vector<double> values);

// The text's non-empty lines, sorted: for pictures whose columns readers may give row by row or
// column by column, so that only what was read counts.
std::string SortedLines(const std::string& text);

// OCRDESK_MODELS, else the user's models folder when it holds the models, else empty.
std::string ModelsFolder();

} // namespace ocrdesk::bench
