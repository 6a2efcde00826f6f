#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/preprocess.h"
#include "service/reply.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ocrdesk {

// One recognition engine. Loading the language data takes long and an engine is not safe to share
// between threads, so each worker owns one for its whole life.
class TextEngine {
public:
  // tessdata empty: the engine's own default folder. Throws std::runtime_error when the languages
  // cannot be loaded.
  TextEngine(const std::string& languages, const std::string& tessdata);
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // Lines in reading order with boxes in the sent picture's pixels. Throws RequestError(TimeLimit)
  // when the deadline passes before the engine is done.
  std::vector<RecognizedLine> Read(const PreparedPicture& picture,
                                   std::chrono::steady_clock::time_point deadline);

private:
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// Tesseract puts a blank between CJK characters, where Chinese text has none.
std::string JoinCjkRuns(const std::string& utf8);

// Puts OMP_THREAD_LIMIT=1 into the environment: parallelism comes from the workers, and OpenMP
// teams per engine would only fight over the same cores. OpenMP reads it when it loads, so it
// counts for a process started after this call (the service restarts itself with it).
void LimitEngineThreads();

} // namespace ocrdesk
