#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace ocrdesk {

// What a finished selection copies out of the snapshot.
struct CropPlan {
  // The selection in picture coordinates, as large as the crop; it is not clipped to the picture.
  QRect source;
  // The part of source that lies on the picture; empty when none does.
  QRect copied;
  // Where copied lands in the crop.
  QPoint destination;
};

// selection: the rectangle in scroll coordinates; picture_offset: the picture's place in them (0 or
// negative); picture: the snapshot's size.
CropPlan PlanCrop(const QRect& selection, QPoint picture_offset, QSize picture);

// The crop the plan describes, 24-bit, white where the snapshot has no pixel. A null picture when
// there is not enough memory for it.
QImage CopyCrop(const QImage& snapshot, const CropPlan& plan);

} // namespace ocrdesk
