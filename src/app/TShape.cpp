#include "TShape.h"

#include "selection_crop.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace ocrdesk {

TShape::TShape(QWidget* parent) : QWidget(parent) {
  setGeometry(0, 0, 0, 0);
}

void TShape::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (HasArea()) {
    const QRect cover = LogicalCover(QRect(left, top, width, height), pixel_ratio_);
    setGeometry(cover.left(), cover.top(), std::min(cover.width(), QWIDGETSIZE_MAX),
                std::min(cover.height(), QWIDGETSIZE_MAX));
  } else {
    setGeometry(left, top, 0, 0);
  }
  update();
}

void TShape::SetPixelRatio(qreal ratio) {
  pixel_ratio_ = ratio > 0 ? ratio : 1.0;
  SetBounds(left_, top_, width_, height_);
}

void TShape::SetPenColor(const QColor& color) {
  pen_color_ = color;
  update();
}

void TShape::SetBrushColor(const QColor& color) {
  brush_color_ = color;
  update();
}

void TShape::SetPenMode(PenMode mode) {
  pen_mode_ = mode;
  update();
}

void TShape::paintEvent(QPaintEvent*) {
  if (!HasArea()) return;
  QPainter painter(this);
  painter.setCompositionMode(pen_mode_ == pmMask ? QPainter::RasterOp_SourceAndDestination
                                                 : QPainter::CompositionMode_SourceOver);
  // The rectangle in this widget's logical coordinates; at ratio 1 it is the whole widget.
  const qreal r = pixel_ratio_;
  const QRectF box(left_ / r - x(), top_ / r - y(), width_ / r, height_ / r);
  // One picture pixel wide, but never thinner than one pixel of what is painted on, which would leave
  // no outline at all where the window's buffer is coarser than the picture.
  const qreal pen = std::max(1.0 / r, 1.0 / devicePixelRatioF());
  if (box.width() > 2 * pen && box.height() > 2 * pen)
    painter.fillRect(box.adjusted(pen, pen, -pen, -pen), brush_color_);
  // The outline is filled row by row and column by column rather than stroked, so that it lies on the
  // outermost pixels whatever the size, and a 1-pixel-wide rectangle is still exactly one column.
  painter.fillRect(QRectF(box.left(), box.top(), box.width(), pen), pen_color_);
  painter.fillRect(QRectF(box.left(), box.bottom() - pen, box.width(), pen), pen_color_);
  painter.fillRect(QRectF(box.left(), box.top(), pen, box.height()), pen_color_);
  painter.fillRect(QRectF(box.right() - pen, box.top(), pen, box.height()), pen_color_);
}

void TShape::mousePressEvent(QMouseEvent* event) {
  event->accept();
}

void TShape::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
}

void TShape::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Click();
}

void TShape::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton) emit DblClick();
}

} // namespace ocrdesk
