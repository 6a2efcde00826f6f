#pragma once

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>

namespace ocrdesk {

// On a scaled screen the selection window shows one picture pixel per device pixel, so a logical
// (widget) pixel spans `ratio` picture pixels, 1.5 at 150 %. The selection is kept in picture pixels
// throughout: the pixel a pointer position falls on, the rectangle one pixel beyond it on each side,
// the label's numbers and the crop. At ratio 1 picture pixels are the widget's pixels and nothing is
// converted.

// The picture pixel under a pointer at a logical position (relative to the picture's own origin).
QPoint PicturePixelAt(QPointF logical, qreal ratio);

// A logical place (the scrolled picture's offset), in picture pixels, to the nearest.
QPoint InPicturePixels(QPoint logical, qreal ratio);

// The logical pixels that a rectangle of picture pixels touches: where a widget showing it must lie.
QRect LogicalCover(const QRect& picture_rect, qreal ratio);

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
