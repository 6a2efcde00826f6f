/*
 * Converts between logical and picture pixels and cuts a selection out of the snapshot. PlanCrop
 * does the geometry alone; CopyCrop then moves the pixels. CopyCrop copies rows without bounds
 * checks, so the plan must come from the same snapshot's size.
 */
#include "selection_crop.h"

#include <cmath>
#include <cstring>

namespace ocrdesk {

QPoint PicturePixelAt(QPointF logical, qreal ratio) {
  // Floor rather than a bare cast, which would round towards zero: -0.5 at ratio 1.5 is -0.75 and
  // gives pixel -1, not 0.
  return {static_cast<int>(std::floor(logical.x() * ratio)), static_cast<int>(std::floor(logical.y() * ratio))};
}

QPoint InPicturePixels(QPoint logical, qreal ratio) {
  return {static_cast<int>(std::lround(logical.x() * ratio)), static_cast<int>(std::lround(logical.y() * ratio))};
}

QRect LogicalCover(const QRect& picture_rect, qreal ratio) {
  // In 64 bits: a rectangle being dragged may reach far past the picture.
  const auto down = [ratio](qint64 v) { return static_cast<int>(std::floor(static_cast<double>(v) / ratio)); };
  const auto up = [ratio](qint64 v) { return static_cast<int>(std::ceil(static_cast<double>(v) / ratio)); };
  const int left = down(picture_rect.left());
  const int top = down(picture_rect.top());
  // The edge just past the last pixel, unlike QRect::right(). Pixels 1 to 3 at ratio 1.5 give left
  // 0 and right ceil(4 / 1.5) = 3.
  const int right = up(static_cast<qint64>(picture_rect.left()) + picture_rect.width());
  const int bottom = up(static_cast<qint64>(picture_rect.top()) + picture_rect.height());
  return {left, top, right - left, bottom - top};
}

CropPlan PlanCrop(const QRect& selection, QPoint picture_offset, QSize picture) {
  CropPlan plan;
  plan.source = selection.translated(-picture_offset);
  plan.copied = plan.source.intersected(QRect(QPoint(0, 0), picture));
  // A source starting at (-10, 5) is copied from (0, 5), so it lands at (10, 0).
  plan.destination = plan.copied.topLeft() - plan.source.topLeft();
  return plan;
}

QImage CopyCrop(const QImage& snapshot, const CropPlan& plan) {
  QImage crop(plan.source.size(), QImage::Format_RGB888);
  if (crop.isNull()) return crop;
  crop.fill(Qt::white);
  if (plan.copied.isEmpty()) return crop;
  const QImage rgb = snapshot.format() == QImage::Format_RGB888 ? snapshot
                                                                 : snapshot.convertToFormat(QImage::Format_RGB888);
  const std::size_t row_bytes = static_cast<std::size_t>(plan.copied.width()) * 3;
  // Row by row, because QImage pads scan lines to four bytes.
  for (int row = 0; row < plan.copied.height(); ++row) {
    const uchar* from = rgb.constScanLine(plan.copied.top() + row) + static_cast<std::size_t>(plan.copied.left()) * 3;
    uchar* to = crop.scanLine(plan.destination.y() + row) + static_cast<std::size_t>(plan.destination.x()) * 3;
    std::memcpy(to, from, row_bytes);
  }
  return crop;
}

} // namespace ocrdesk
