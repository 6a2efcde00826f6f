#pragma once

#include <filesystem>
#include <memory>

#include "service/engines/engine.h"
#include "service/engines/ppocr/ppocr_reader.h"

namespace ocrdesk {

// PP-OCR's networks (detection, direction, recognition) over OpenCV's dnn: lines found on the
// probability map, each read on its own, so the lines of one picture can go to several engines.
class PpOcrEngine : public Engine {
public:
  // Throws std::runtime_error naming the model file that cannot be loaded.
  explicit PpOcrEngine(const std::filesystem::path& models, const PpOcrSettings& settings = {});

  std::shared_ptr<const PageLayout> FindLines(const PreparedPicture& picture, const Stop& stop) override;
  LineReading ReadLine(const PageLayout& layout, std::size_t line, const Stop& stop) override;

private:
  PpOcrReader reader_;
};

// The axis-aligned box of a found line in the picture's pixels, clipped to it.
LineBox BoundingLineBox(const cv::RotatedRect& box, int width, int height);

} // namespace ocrdesk
