/*
 * Turns the recognition network's class probabilities into the text of a line. GreedyCtc reduces
 * them to characters that carry a label, their steps and a space probability; the Dictionary gives
 * labels their text; the two space rules each return flags that LineText merges with the spaces
 * the network read itself. Flags and characters share indices, so no character may be added or
 * removed in between. LatinPunctuation changes labels in place, and marks it has made ASCII count
 * as Latin to space rules run after it.
 */
#include "service/engines/ppocr/ppocr_text.h"

#include <algorithm>
#include <stdexcept>

#include "common/text_lines.h"
#include "common/utf8.h"

namespace ocrdesk {

namespace {

// Steps through the entry by sequence length and refuses it when it is empty or a length comes
// back as 0. An entry of several sequences passes, and its label then stands for all of them.
bool IsOneCharacter(const std::string& entry) {
  if (entry.empty()) return false;
  std::size_t i = 0;
  while (i < entry.size()) {
    const std::size_t n = Utf8SequenceLength(entry, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsSpace(const std::string& text) {
  return text == " ";
}

} // namespace

std::vector<CtcCharacter> GreedyCtc(const float* probabilities, int steps, int classes) {
  std::vector<CtcCharacter> out;
  int previous = 0;
  for (int t = 0; t < steps; ++t) {
    // Widened before multiplying, so that the offset of a late step cannot overflow an int.
    const float* row = probabilities + static_cast<std::ptrdiff_t>(t) * classes;
    const int best = static_cast<int>(std::max_element(row, row + classes) - row);
    if (best == 0) {
      // Class 0 is the blank and the last class the space. The highest space probability among the
      // blank steps after a character is kept with it; blanks before the first character have
      // nowhere to go.
      if (!out.empty()) out.back().spaceAfter = std::max(out.back().spaceAfter, row[classes - 1]);
    } else if (best == previous && !out.empty()) {
      out.back().lastStep = t;
      out.back().confidence = std::max(out.back().confidence, row[best]);
    } else {
      out.push_back({best, t, t, row[best], 0});
    }
    // Blanks are remembered too, which is what separates doubled letters: best classes 5, 5, 0, 5
    // give two characters, at steps 0 to 1 and at step 3.
    previous = best;
  }
  return out;
}

Dictionary Dictionary::FromText(const std::string& text) {
  Dictionary dictionary;
  for (const std::string_view entry : SplitLines(text)) {
    if (!IsOneCharacter(std::string(entry)))
      throw std::runtime_error("line " + std::to_string(dictionary.entries_.size() + 1) +
                               " is not one UTF-8 character");
    // A label is the entry's position plus one, so no line may be skipped or reordered; an empty
    // line throws.
    dictionary.entries_.emplace_back(entry);
  }
  return dictionary;
}

const std::string& Dictionary::Text(int label) const {
  static const std::string kSpace = " ";
  static const std::string kNothing;
  // With 100 entries, labels 1 to 100 are entries, 101 is the space, and the blank or a label out
  // of range gives empty text.
  if (label >= 1 && static_cast<std::size_t>(label) <= entries_.size()) return entries_[label - 1];
  return static_cast<std::size_t>(label) == entries_.size() + 1 ? kSpace : kNothing;
}

int Dictionary::Label(const std::string& text) const {
  const auto found = std::find(entries_.begin(), entries_.end(), text);
  // 0, the blank's label, doubles as "not found"; the first of duplicate entries wins.
  return found == entries_.end() ? 0 : static_cast<int>(found - entries_.begin()) + 1;
}

void LatinPunctuation(std::vector<CtcCharacter>& characters, const Dictionary& dictionary) {
  struct Mark {
    const char* wide;
    const char* ascii;
    bool opening;
  };
  static constexpr Mark kMarks[] = {{"，", ",", false}, {"：", ":", false}, {"；", ";", false},
                                    {"。", ".", false}, {"！", "!", false}, {"？", "?", false},
                                    {"（", "(", true},  {"）", ")", false}};
  for (const Mark& mark : kMarks) {
    const int wide = dictionary.Label(mark.wide), ascii = dictionary.Label(mark.ascii);
    // A replacement needs both forms in the dictionary, since the line is changed by label and not
    // by text.
    if (wide == 0 || ascii == 0) continue;
    const auto latin = [&](std::size_t i) { return IsLatinCharacter(dictionary.Text(characters[i].label)); };
    for (std::size_t i = 0; i < characters.size(); ++i) {
      if (characters[i].label != wide) continue;
      // Its own side Latin, and the other one not CJK: "版本3，请" keeps its comma.
      const bool before = i > 0 && latin(i - 1), after = i + 1 < characters.size() && latin(i + 1);
      const bool lineStart = i == 0, lineEnd = i + 1 == characters.size();
      // An opening mark belongs to what follows it, any other to what precedes it, so "ok！" at the
      // end of a line gets its ASCII mark. A space read by the network is not Latin, and neither
      // is another wide mark, so beside either of them a mark stays wide.
      if (mark.opening ? after && (before || lineStart) : before && (after || lineEnd))
        characters[i].label = ascii;
    }
  }
}

bool IsLatinCharacter(const std::string& utf8) {
  // Digits and ASCII punctuation count as well; accented letters do not, as they take more than
  // one byte in UTF-8.
  return utf8.size() == 1 && utf8[0] > ' ' && utf8[0] < 0x7F;
}

namespace {

bool LatinPair(const std::vector<CtcCharacter>& characters, std::size_t i, const Dictionary& dictionary) {
  return i > 0 && IsLatinCharacter(dictionary.Text(characters[i - 1].label)) &&
         IsLatinCharacter(dictionary.Text(characters[i].label));
}

// Between the middles of a character's steps; a step's columns start at step * pixelsPerStep.
double Centre(const CtcCharacter& c) {
  // A character at steps 3 to 4 covers [3, 5), so its middle is 4.0.
  return (c.firstStep + c.lastStep + 1) / 2.0;
}

} // namespace

std::vector<bool> SpacesFromSpaceProbability(const std::vector<CtcCharacter>& characters,
                                             const Dictionary& dictionary, float minProbability) {
  std::vector<bool> spaces(characters.size(), false);
  for (std::size_t i = 1; i < characters.size(); ++i)
    spaces[i] = LatinPair(characters, i, dictionary) && characters[i - 1].spaceAfter >= minProbability;
  return spaces;
}

std::vector<bool> SpacesFromInkGaps(const std::vector<CtcCharacter>& characters, const Dictionary& dictionary,
                                    const std::vector<bool>& blank, double pixelsPerStep, double minGap) {
  std::vector<bool> spaces(characters.size(), false);
  const auto column = [&](double steps) {
    // Steps may reach into padding beyond the line picture; clamping keeps the scan inside blank.
    return std::clamp(static_cast<long>(steps * pixelsPerStep), 0L, static_cast<long>(blank.size()));
  };
  for (std::size_t i = 1; i < characters.size(); ++i) {
    if (!LatinPair(characters, i, dictionary)) continue;
    long run = 0, widest = 0;
    // At 8 pixels per step, characters at steps 2 and 5 have their middles at 2.5 and 5.5, so
    // columns 20 to 43 are scanned. Ink resets the run, so narrow gaps do not add up to a wide
    // one.
    for (long x = column(Centre(characters[i - 1])); x < column(Centre(characters[i])); ++x) {
      run = blank[static_cast<std::size_t>(x)] ? run + 1 : 0;
      widest = std::max(widest, run);
    }
    spaces[i] = static_cast<double>(widest) >= minGap;
  }
  return spaces;
}

std::string LineText(const std::vector<CtcCharacter>& characters, const Dictionary& dictionary,
                     const std::vector<bool>& spaceBefore) {
  std::string out;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& text = dictionary.Text(characters[i].label);
    const bool space = IsSpace(text) || (i < spaceBefore.size() && spaceBefore[i]);
    // A space that was read and one that was inferred at the same place give a single space, and a
    // line never starts with one.
    if (space && !out.empty() && out.back() != ' ') out += ' ';
    if (!IsSpace(text)) out += text;
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

} // namespace ocrdesk
