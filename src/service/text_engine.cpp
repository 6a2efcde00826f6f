/*
 * Turns a prepared picture into lines of text with their places, using a Tesseract engine that is
 * loaded once and reused for picture after picture. Read sets the picture, runs recognition under
 * a deadline, collects the text lines and clears the engine for its next call. Each line's text
 * passes through JoinCjkRuns, and its box goes through MapToSource back to the sent picture.
 * LimitEngineThreads stands apart and only touches the process environment.
 */
#include "service/text_engine.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <stdexcept>

#include "service/request_error.h"

namespace ocrdesk {

void LimitEngineThreads() {
  // The last argument makes setenv replace a value that is already there.
  setenv("OMP_THREAD_LIMIT", "1", 1);
}

TextEngine::TextEngine(const std::string& languages, const std::string& tessdata)
    : api_(std::make_unique<tesseract::TessBaseAPI>()) {
  if (api_->Init(tessdata.empty() ? nullptr : tessdata.c_str(), languages.c_str(),
                 tesseract::OEM_LSTM_ONLY) != 0)
    throw std::runtime_error("Cannot load the language data \"" + languages + "\"" +
                             (tessdata.empty() ? std::string() : " from " + tessdata));
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  // The engine's own debug output would interleave with the request log.
  api_->SetVariable("debug_file", "/dev/null");
}

TextEngine::~TextEngine() {
  if (api_) api_->End();
}

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length (1 for anything malformed).
std::size_t DecodeAt(const std::string& s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return cp = b0, 1;
  std::size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return cp = 0xFFFD, 1;
  // Keeps the payload bits of the first byte: for E5 AD 97, n is 3 and the mask 0x0F leaves 5; the
  // loop adds 0x2D and 0x17, six bits each, giving U+5B57.
  cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (b(i + k) & 0x3F);
  return n;
}

bool IsCjk(char32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

bool CancelPastDeadline(void* monitor, int) {
  return static_cast<tesseract::ETEXT_DESC*>(monitor)->deadline_exceeded();
}

} // namespace

std::string JoinCjkRuns(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  char32_t previous = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    std::size_t n = DecodeAt(utf8, i, cp);
    // Drops a whole run of blanks only when CJK stands on both sides: "字  字" loses both blanks, "字
    // a" keeps its one. previous and next are 0 at the ends of the text, so blanks there are kept.
    if (cp == U' ' && IsCjk(previous)) {
      std::size_t j = i;
      while (j < utf8.size() && utf8[j] == ' ')
        ++j;
      char32_t next = 0;
      if (j < utf8.size()) DecodeAt(utf8, j, next);
      if (IsCjk(next)) {
        i = j;
        continue;
      }
    }
    out.append(utf8, i, n);
    previous = cp;
    i += n;
  }
  return out;
}

std::vector<RecognizedLine> TextEngine::Read(const PreparedPicture& picture,
                                             std::chrono::steady_clock::time_point deadline) {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  if (remaining <= 0) throw RequestError(RequestFault::TimeLimit, "The recognition time limit was reached");
  api_->SetImage(picture.pix.get());
  // Screens are about 96 dpi; the engine sizes its noise filters by resolution.
  api_->SetSourceResolution(static_cast<int>(96.0 * picture.scale));
  tesseract::ETEXT_DESC monitor;
  // The cap of 1 << 30 ms, about 12 days, keeps a far deadline within the 32-bit argument.
  monitor.set_deadline_msecs(static_cast<std::int32_t>(std::min<long long>(remaining, 1 << 30)));
  monitor.cancel = CancelPastDeadline;
  monitor.cancel_this = &monitor;
  const int status = api_->Recognize(&monitor);
  // A run that ends with status 0 but past the deadline is refused too. Clear comes before either
  // throw, so the engine holds no results of this picture when the next one arrives.
  if (status != 0 || monitor.deadline_exceeded()) {
    api_->Clear();
    if (monitor.deadline_exceeded())
      throw RequestError(RequestFault::TimeLimit, "The recognition time limit was reached");
    throw RequestError(RequestFault::Internal, "The recognition engine failed on this picture");
  }
  std::vector<RecognizedLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    // continue in a do-while jumps to the Next call, so a skipped line still moves the iterator
    // on.
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!text) continue;
      std::string words = text.get();
      while (!words.empty() && (words.back() == '\n' || words.back() == ' ' || words.back() == '\r'))
        words.pop_back();
      std::size_t lead = words.find_first_not_of(' ');
      if (lead == std::string::npos) continue;
      words.erase(0, lead);
      int left, top, right, bottom;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      lines.push_back({JoinCjkRuns(words), MapToSource(picture, left, top, right, bottom)});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api_->Clear();
  return lines;
}

} // namespace ocrdesk
