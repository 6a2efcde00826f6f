#include "service/engines/ppocr/ppocr_engine.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <semaphore>

#include "service/wire/request_error.h"

namespace ocrdesk {

namespace {

struct PpOcrPage : PageLayout {
  // The prepared picture as it reads upright, owned: the layout outlives the request's picture.
  cv::Mat grey;
  std::vector<cv::RotatedRect> boxes; // in grey's pixels
  bool turned = false;                 // grey is the sent picture turned by 180 degrees
  // The boxes read together by each of the layout's entries.
  std::vector<LineRange> entries;
};

// A box of the picture turned by 180 degrees, in the picture as it was sent.
LineBox TurnedBack(const LineBox& box, int width, int height) {
  return {width - box.left - box.width, height - box.top - box.height, box.width, box.height};
}

// A box of the page's upright picture in the picture as it was sent.
LineBox SentBox(const PpOcrPage& page, const cv::RotatedRect& box) {
  const LineBox upright = BoundingLineBox(box, page.grey.cols, page.grey.rows);
  return page.turned ? TurnedBack(upright, page.grey.cols, page.grey.rows) : upright;
}

// The box around several boxes of the sent picture.
LineBox Around(const std::vector<LineBox>& boxes) {
  if (boxes.empty()) return {};
  int left = boxes.front().left, top = boxes.front().top, right = left, bottom = top;
  for (const LineBox& box : boxes) {
    left = std::min(left, box.left);
    top = std::min(top, box.top);
    right = std::max(right, box.left + box.width);
    bottom = std::max(bottom, box.top + box.height);
  }
  return {left, top, right - left, bottom - top};
}

// Detection on a large picture takes some 450 MB for a moment. Two at once bound what a burst of
// screenshots takes, while the other workers go on reading lines; small pictures never wait.
std::counting_semaphore<> gLargeDetections(2);
constexpr std::uint64_t kLargePicture = 1'000'000;

class LargeDetectionSlot {
public:
  // Waits while the request is wanted: a client that goes meanwhile frees its worker at once.
  LargeDetectionSlot(const Raster& picture, const Stop& stop)
      : held_(static_cast<std::uint64_t>(picture.width) * static_cast<std::uint64_t>(picture.height) >=
              kLargePicture) {
    while (held_ && !gLargeDetections.try_acquire_for(std::chrono::milliseconds(20))) {
      if (stop.Reached()) {
        held_ = false;
        stop.Check();
      }
    }
  }
  ~LargeDetectionSlot() {
    if (held_) gLargeDetections.release();
  }
  LargeDetectionSlot(const LargeDetectionSlot&) = delete;
  LargeDetectionSlot& operator=(const LargeDetectionSlot&) = delete;

private:
  bool held_;
};

// OpenCV reports its failures (memory, a shape the network refuses) as cv::Exception.
template <typename Step>
auto Guarded(Step step) {
  try {
    return step();
  } catch (const cv::Exception&) {
    throw RequestError(RequestFault::Internal, "The recognition engine failed on this picture");
  }
}

} // namespace

LineBox BoundingLineBox(const cv::RotatedRect& box, int width, int height) {
  const cv::Rect2f r = box.boundingRect2f();
  const int left = std::clamp(static_cast<int>(std::floor(r.x)), 0, width);
  const int top = std::clamp(static_cast<int>(std::floor(r.y)), 0, height);
  const int right = std::clamp(static_cast<int>(std::ceil(r.x + r.width)), 0, width);
  const int bottom = std::clamp(static_cast<int>(std::ceil(r.y + r.height)), 0, height);
  return {left, top, right - left, bottom - top};
}

PpOcrEngine::PpOcrEngine(const std::filesystem::path& models, const PpOcrSettings& settings)
    : reader_(PpOcrModelFilesIn(models), settings) {}

std::shared_ptr<const PageLayout> PpOcrEngine::FindLines(const PreparedPicture& picture, const Stop& stop) {
  stop.Check();
  auto page = std::make_shared<PpOcrPage>();
  const Raster& grey = picture.grey;
  if (grey.width == 0 || grey.height == 0) return page;
  page->grey = cv::Mat(grey.height, grey.width, CV_8UC1, const_cast<std::uint8_t*>(grey.pixels.data()),
                       grey.stride())
                   .clone();
  PageLines found;
  {
    const LargeDetectionSlot slot(grey, stop);
    // A tile's detection cannot stop half-way; a request given up meanwhile stops before the next
    // tile (or skips it all when it was given up while it waited).
    found = Guarded([&] { return reader_.FindLines(page->grey, picture.glyphHeight, [&] { stop.Check(); }); });
  }
  // Every line is cut from the upright page, so none has to be turned on its own.
  if (found.turned) cv::rotate(page->grey, page->grey, cv::ROTATE_180);
  page->boxes = std::move(found.boxes);
  page->turned = found.turned;
  // Short lines next to each other in reading order are read together, as one entry.
  page->entries = reader_.PackedGroups(page->boxes);
  for (const LineRange& entry : page->entries) {
    std::vector<LineBox> boxes;
    for (std::size_t i = entry.first; i < entry.end; ++i)
      boxes.push_back(SentBox(*page, page->boxes[i]));
    page->lines.push_back(Around(boxes));
    // The box around lines read together says nothing of their input's length.
    page->costs.push_back(reader_.ReadingCost(page->boxes, entry));
  }
  return page;
}

LineReading PpOcrEngine::ReadLine(const PageLayout& layout, std::size_t line, const Stop& stop) {
  stop.Check();
  const auto& page = static_cast<const PpOcrPage&>(layout);
  const LineRange& entry = page.entries.at(line);
  const std::vector<cv::RotatedRect> boxes(page.boxes.begin() + static_cast<std::ptrdiff_t>(entry.first),
                                           page.boxes.begin() + static_cast<std::ptrdiff_t>(entry.end));
  std::vector<RegionReading> regions = Guarded([&] { return reader_.ReadRegions(page.grey, boxes); });
  LineReading reading;
  for (RegionReading& region : regions) {
    reading.dropped += region.dropped;
    for (RegionReading::Line& read : region.lines)
      reading.lines.push_back({std::move(read.text), SentBox(page, read.box)});
  }
  return reading;
}

} // namespace ocrdesk
