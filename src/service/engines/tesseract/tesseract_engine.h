#pragma once

#include <memory>
#include <string>

#include "service/engines/engine.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ocrdesk {

// Tesseract with its LSTM models. Loading the language data takes long, so an engine lives as
// long as its worker. It finds lines by its own layout analysis on the enlarged picture and reads
// each line alone from a crop of it, so the lines of one picture can go to several engines.
class TesseractEngine : public Engine {
public:
  // tessdata empty: the engine's own default folder. Throws std::runtime_error when the languages
  // cannot be loaded.
  TesseractEngine(const std::string& languages, const std::string& tessdata);
  ~TesseractEngine() override;
  TesseractEngine(const TesseractEngine&) = delete;
  TesseractEngine& operator=(const TesseractEngine&) = delete;

  std::shared_ptr<const PageLayout> FindLines(const PreparedPicture& picture, const Stop& stop) override;
  LineReading ReadLine(const PageLayout& layout, std::size_t line, const Stop& stop) override;

private:
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// Tesseract puts a blank between CJK characters, where Chinese text has none.
std::string JoinCjkRuns(const std::string& utf8);

// Small, blurred Chinese lines are sometimes read by the English model instead, as capitals with
// blanks ("RES RARER") at a confidence far below that of any real Latin line (0 to 30 against 85
// and more); such a line is better returned as nothing.
bool IsWrongScriptJunk(const std::string& words, int meanConfidence);

} // namespace ocrdesk
