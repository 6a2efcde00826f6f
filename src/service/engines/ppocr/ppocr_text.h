#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ocrdesk {

// One character read by the recognition network: its class and the time steps it spans.
struct CtcCharacter {
  int label = 0; // 1..classes-1; 0 is the blank and is never kept
  int firstStep = 0;
  int lastStep = 0;
  float confidence = 0; // the highest probability among its steps
  // The highest probability of the last class (the space) on the steps between this character
  // and the next: the network often sees a word space without making it its first choice.
  float spaceAfter = 0;
};

// Greedy CTC decoding of a [steps, classes] row-major matrix of probabilities: the most likely
// class per step, repeats merged, blanks (class 0) dropped.
std::vector<CtcCharacter> GreedyCtc(const float* probabilities, int steps, int classes);

// The recognition dictionary: class k is entry k-1, and the class after the last entry is a space.
class Dictionary {
public:
  // Lines of UTF-8 text, one character per line; an empty line or a malformed entry is refused
  // (std::runtime_error naming the line), since every later class would be shifted by one.
  static Dictionary FromText(const std::string& text);
  std::size_t classes() const { return entries_.size() + 2; }
  const std::string& Text(int label) const;
  // The class of the entry, 0 when the dictionary has none.
  int Label(const std::string& text) const;

private:
  std::vector<std::string> entries_;
};

// Whether the word-space rule applies between two characters: both are Latin letters, digits or
// ASCII punctuation (CJK text has no spaces between its characters).
bool IsLatinCharacter(const std::string& utf8);

// The network reads the commas, colons, semicolons, stops and brackets of Latin text now and then
// as their full-width CJK forms; next to the Latin character they belong to (the one before, the
// one after for an opening bracket) they become the ASCII ones, so word spaces go back after them.
void LatinPunctuation(std::vector<CtcCharacter>& characters, const Dictionary& dictionary);

// The line's text; spaceBefore[i] puts a space before character i (where the network has none).
std::string LineText(const std::vector<CtcCharacter>& characters, const Dictionary& dictionary,
                     const std::vector<bool>& spaceBefore);

// The network drops most spaces between Latin words. Two ways of telling where they were:

// From the network's second thoughts: where the space's probability between two Latin characters
// reaches minProbability.
std::vector<bool> SpacesFromSpaceProbability(const std::vector<CtcCharacter>& characters,
                                             const Dictionary& dictionary, float minProbability);

// From the picture: where the widest run of blank columns between the centres of two Latin
// characters is at least minGap pixels wide. blank[x] tells whether column x of the line picture
// holds no ink; a time step covers pixelsPerStep columns.
std::vector<bool> SpacesFromInkGaps(const std::vector<CtcCharacter>& characters, const Dictionary& dictionary,
                                    const std::vector<bool>& blank, double pixelsPerStep, double minGap);

} // namespace ocrdesk
