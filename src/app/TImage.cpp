/*
 * Shows one picture in a widget: SetPicture takes the picture over and requests a repaint, and
 * paintEvent has it draw itself, turning an exception into a later error box.
 */
#include "TImage.h"

#include "application.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

namespace ocrdesk {

QSize BitmapPicture::NaturalSize() const {
  // Rounded up so a partly covered last logical pixel counts: 101 pixels at ratio 2 are 50.5
  // logical pixels, giving 51.
  const QSizeF size = image_.deviceIndependentSize();
  return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

void BitmapPicture::Draw(QPainter& painter) {
  painter.drawImage(QPoint(0, 0), image_);
}

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const QImage& picture) {
  QImage copy = picture.copy();
  SetPicture(std::make_unique<BitmapPicture>(std::move(copy)));
}

void TImage::SetPicture(std::unique_ptr<Picture> picture) {
  picture_ = std::move(picture);
  update();
}

void TImage::paintEvent(QPaintEvent* event) {
  if (!picture_) return;
  QPainter painter(this);
  painter.setClipRegion(event->region());
  try {
    picture_->Draw(painter);
  } catch (...) {
    // A box must not open inside a paint event; it opens once this event is done.
    ShowStandardErrorLater(std::current_exception());
  }
}

} // namespace ocrdesk
