#include "TShape.h"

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
    setGeometry(left, top, std::min(width, QWIDGETSIZE_MAX), std::min(height, QWIDGETSIZE_MAX));
  } else {
    setGeometry(left, top, 0, 0);
  }
  update();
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
  const int w = width(), h = height();
  QPainter painter(this);
  painter.setCompositionMode(pen_mode_ == pmMask ? QPainter::RasterOp_SourceAndDestination
                                                 : QPainter::CompositionMode_SourceOver);
  if (w > 2 && h > 2) painter.fillRect(1, 1, w - 2, h - 2, brush_color_);
  // The outline is filled row by row and column by column rather than stroked, so that it lies on the
  // outermost pixels whatever the size, and a 1-pixel-wide rectangle is still exactly one column.
  painter.fillRect(0, 0, w, 1, pen_color_);
  if (h > 1) painter.fillRect(0, h - 1, w, 1, pen_color_);
  if (h > 2) {
    painter.fillRect(0, 1, 1, h - 2, pen_color_);
    if (w > 1) painter.fillRect(w - 1, 1, 1, h - 2, pen_color_);
  }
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
