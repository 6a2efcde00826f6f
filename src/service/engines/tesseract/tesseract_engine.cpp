/*
 * Reads text with Tesseract in two steps. FindLines enlarges the picture, runs the layout analysis
 * alone and keeps the enlarged grey picture with a pixel box for each line; ReadLine cuts one of
 * these lines out and recognises it by itself. The page carries what ReadLine needs, so another
 * engine can read the lines this one found. Both methods set image, resolution and segmentation
 * mode on the one api_, so calls on the same engine must not overlap.
 */
#include "service/engines/tesseract/tesseract_engine.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "common/utf8.h"
#include "service/wire/request_error.h"

namespace ocrdesk {

TesseractEngine::TesseractEngine(const std::string& languages, const std::string& tessdata)
    : api_(std::make_unique<tesseract::TessBaseAPI>()) {
  if (api_->Init(tessdata.empty() ? nullptr : tessdata.c_str(), languages.c_str(),
                 tesseract::OEM_LSTM_ONLY) != 0)
    throw std::runtime_error("Cannot load the language data \"" + languages + "\"" +
                             (tessdata.empty() ? std::string() : " from " + tessdata));
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  // The engine's own debug output would interleave with the request log.
  api_->SetVariable("debug_file", "/dev/null");
}

TesseractEngine::~TesseractEngine() {
  if (api_) api_->End();
}

namespace {

// Tesseract calls this during recognition with the pointer from cancel_this; returning true asks
// it to give up.
bool StopReached(void* stop, int) {
  return static_cast<const Stop*>(stop)->Reached();
}

} // namespace

// Drops a run of blanks only when the characters on both sides are CJK: "中 文 ab" becomes "中文 ab",
// since the second blank is followed by a Latin letter. When a run is dropped, previous stays at
// the CJK character before it.
std::string JoinCjkRuns(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  char32_t previous = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    std::size_t n = DecodeUtf8At(utf8, i, cp);
    if (cp == U' ' && IsCjk(previous)) {
      std::size_t j = i;
      while (j < utf8.size() && utf8[j] == ' ')
        ++j;
      char32_t next = 0;
      if (j < utf8.size()) DecodeUtf8At(utf8, j, next);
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

namespace {

// Boxes in the enlarged picture's pixels: left, top, right, bottom.
using PixelBox = std::array<int, 4>;

// boxes[i] and lines[i] describe the same line, the first in enlarged pixels for cropping, the
// second in the source picture's coordinates for the result. They must be filled together.
struct TesseractPage : PageLayout {
  EnlargedPicture enlarged;
  std::vector<PixelBox> boxes;
};

// A little beyond the engine's own line box, which hugs the ink: anti-aliased edges and dots fall
// just outside it.
constexpr int kLineMargin = 2;

// Copies the box with its margin, clamped to the page, onto a white ground with page.pad pixels on
// each side. A box from x = 10 to 110 with a pad of 10 takes columns 8 to 111 and gives a crop 104
// + 20 = 124 wide.
Raster CropLine(const EnlargedPicture& page, const PixelBox& box) {
  const int x0 = std::max(0, box[0] - kLineMargin);
  const int y0 = std::max(0, box[1] - kLineMargin);
  const int x1 = std::min(page.grey.width, box[2] + kLineMargin);
  const int y1 = std::min(page.grey.height, box[3] + kLineMargin);
  const int pad = page.pad;
  Raster crop = Raster::Blank(x1 - x0 + 2 * pad, y1 - y0 + 2 * pad, 1, 255);
  for (int y = y0; y < y1; ++y)
    std::memcpy(crop.row(y - y0 + pad) + pad, page.grey.row(y) + x0, static_cast<std::size_t>(x1 - x0));
  return crop;
}

// The engine ends its text with line breaks, which go here along with outer blanks; null or blank
// text gives an empty string.
std::string TrimmedLine(const char* text) {
  std::string words = text ? text : "";
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ' || words.back() == '\r'))
    words.pop_back();
  const std::size_t lead = words.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : words.substr(lead);
}

} // namespace

// Text with any CJK character is kept at whatever confidence; other text is junk at 44 and kept at
// 45.
bool IsWrongScriptJunk(const std::string& words, int meanConfidence) {
  constexpr int kLeastLatinConfidence = 45;
  return !HasCjk(words) && meanConfidence < kLeastLatinConfidence;
}

std::shared_ptr<const PageLayout> TesseractEngine::FindLines(const PreparedPicture& picture, const Stop& stop) {
  stop.Check();
  auto page = std::make_shared<TesseractPage>();
  page->enlarged = EnlargeForEngine(picture);
  stop.Check();
  const Raster& grey = page->enlarged.grey;
  api_->SetImage(grey.pixels.data(), grey.width, grey.height, 1, static_cast<int>(grey.stride()));
  // Screens are about 96 dpi; the engine sizes its noise filters by resolution.
  api_->SetSourceResolution(static_cast<int>(96.0 * page->enlarged.scale));
  api_->SetPageSegMode(tesseract::PSM_AUTO);
  std::unique_ptr<tesseract::PageIterator> it(api_->AnalyseLayout());
  // Without an iterator the page simply has no lines.
  if (it) {
    do {
      // In a do-while, continue jumps to the condition, so Next still moves on past a skipped
      // line.
      if (it->Empty(tesseract::RIL_TEXTLINE) || !PTIsTextType(it->BlockType())) continue;
      PixelBox box;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &box[0], &box[1], &box[2], &box[3])) continue;
      page->boxes.push_back(box);
      page->lines.push_back(MapToSource(page->enlarged, box[0], box[1], box[2], box[3]));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  // The iterator refers to results the engine owns, so it has to go before Clear frees them.
  it.reset();
  api_->Clear();
  return page;
}

// The layout must come from a TesseractEngine's FindLines: the cast is not checked. A line index
// out of range throws from at().
LineReading TesseractEngine::ReadLine(const PageLayout& layout, std::size_t line, const Stop& stop) {
  stop.Check();
  const auto& page = static_cast<const TesseractPage&>(layout);
  const Raster crop = CropLine(page.enlarged, page.boxes.at(line));
  api_->SetImage(crop.pixels.data(), crop.width, crop.height, 1, static_cast<int>(crop.stride()));
  api_->SetSourceResolution(static_cast<int>(96.0 * page.enlarged.scale));
  api_->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = StopReached;
  monitor.cancel_this = const_cast<Stop*>(&stop);
  const int status = api_->Recognize(&monitor);
  // A stop can come during recognition whatever the status says. stop.Check() goes first so that a
  // stop is not reported as an engine failure.
  if (status != 0 || stop.Reached()) {
    api_->Clear();
    stop.Check();
    throw RequestError(RequestFault::Internal, "The recognition engine failed on this picture");
  }
  std::unique_ptr<char[]> text(api_->GetUTF8Text());
  const std::string words = JoinCjkRuns(TrimmedLine(text.get()));
  // The confidence belongs to the current result and must be read before Clear; the text is
  // already a copy this function owns.
  const int confidence = api_->MeanTextConf();
  api_->Clear();
  LineReading reading;
  if (words.empty()) return reading;
  // A junk line is counted in dropped, unlike an empty one, which returns the reading untouched.
  if (IsWrongScriptJunk(words, confidence))
    reading.dropped = 1;
  else
    reading.lines.push_back({words, page.lines.at(line)});
  return reading;
}

} // namespace ocrdesk
