#pragma once

#include "capture_source.h"

#include <QImage>

#include <functional>
#include <utility>

namespace ocrdesk::test {

// A capture source that hands out a picture of known pixels (the offscreen platform has no desktop to
// capture) and tells the test each time it is asked.
class PictureSource final : public CaptureSource {
public:
  explicit PictureSource(QImage picture, std::function<void()> on_capture = {})
      : picture_(std::move(picture)), on_capture_(std::move(on_capture)) {}

  QImage Capture() override {
    ++captures_;
    if (on_capture_) on_capture_();
    return picture_;
  }
  int Captures() const { return captures_; }

private:
  QImage picture_;
  std::function<void()> on_capture_;
  int captures_ = 0;
};

} // namespace ocrdesk::test
