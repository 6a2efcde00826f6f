#include "selection_crop.h"

#include <cstring>

namespace ocrdesk {

CropPlan PlanCrop(const QRect& selection, QPoint picture_offset, QSize picture) {
  CropPlan plan;
  plan.source = selection.translated(-picture_offset);
  plan.copied = plan.source.intersected(QRect(QPoint(0, 0), picture));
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
  for (int row = 0; row < plan.copied.height(); ++row) {
    const uchar* from = rgb.constScanLine(plan.copied.top() + row) + static_cast<std::size_t>(plan.copied.left()) * 3;
    uchar* to = crop.scanLine(plan.destination.y() + row) + static_cast<std::size_t>(plan.destination.x()) * 3;
    std::memcpy(to, from, row_bytes);
  }
  return crop;
}

} // namespace ocrdesk
