/*
 * Replaces QSplitter's own drag with one that moves a marker and resizes the panes once, at
 * release. The handle records the pointer position and pane width at the press; each move derives
 * a new width from those starting values through DraggedWidth and places the marker at the
 * matching boundary. The release computes the width again, hides the marker and applies the
 * result.
 */
#include "TSplitter.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace ocrdesk {

namespace {

// The drag marker: a 3-pixel line that inverts every other pixel under it in a
// checkered pattern, so that it shows on any picture and text.
class DragMarker : public QWidget {
public:
  explicit DragMarker(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("Splitter1DragMarker"));
  }

  // Takes what lies under `area` of the parent and shows it there, inverted.
  void Cover(const QRect& area) {
    // The marker must be hidden before the grab, or its own inverted pixels would be captured
    // along with the picture.
    hide();
    QImage under = parentWidget()->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < under.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(under.scanLine(y));
      // Even rows start at column 0 and odd rows at 1; the OR restores the alpha byte that the
      // inversion clears.
      for (int x = (y & 1); x < under.width(); x += 2)
        row[x] = ~row[x] | 0xFF000000u;
    }
    picture_ = std::move(under);
    setGeometry(area);
    raise();
    show();
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), picture_);
  }

private:
  QImage picture_;
};

} // namespace

TSplitter::TSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
  setHandleWidth(3);
  setChildrenCollapsible(true);
  setOpaqueResize(false);
}

QSplitterHandle* TSplitter::createHandle() {
  return new TSplitterHandle(orientation(), this);
}

int TSplitter::SizedPaneWidth() const {
  const QList<int> widths = sizes();
  return widths.size() < 2 ? 0 : widths[1];
}

void TSplitter::SetSizedPaneWidth(int width) {
  const int panes = std::max(0, this->width() - handleWidth());
  width = std::clamp(width, 0, panes);
  setSizes({panes - width, width});
}

// Moving right narrows the second pane. With width 718 and a 3-pixel handle, panes is 715 and
// largest 685; from startWidth 304 and startX 411, a boundaryX of 500 gives 215, 690 gives 25 and
// so 0, and 10 gives 705, cut to 685. The cap comes first, so when panes is 60 or less the result
// is 0.
int TSplitter::DraggedWidth(int startWidth, int startX, int boundaryX) const {
  const int panes = std::max(0, width() - handleWidth());
  const int largest = panes - MinSize;
  int width = startWidth - (boundaryX - startX);
  if (width > largest) width = largest;
  if (width <= MinSize) width = 0;
  return std::max(width, 0);
}

TSplitterHandle::TSplitterHandle(Qt::Orientation orientation, TSplitter* parent)
    : QSplitterHandle(orientation, parent), splitter_(parent) {}

int TSplitterHandle::BoundaryFor(int width) const {
  return splitter_->width() - splitter_->handleWidth() - width;
}

void TSplitterHandle::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dragging_ = true;
  startX_ = mapTo(splitter_, event->position().toPoint()).x();
  startWidth_ = splitter_->SizedPaneWidth();
  newWidth_ = startWidth_;
  ShowMarker(BoundaryFor(newWidth_));
}

void TSplitterHandle::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  newWidth_ =
      splitter_->DraggedWidth(startWidth_, startX_, mapTo(splitter_, event->position().toPoint()).x());
  ShowMarker(BoundaryFor(newWidth_));
}

void TSplitterHandle::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) return;
  dragging_ = false;
  newWidth_ =
      splitter_->DraggedWidth(startWidth_, startX_, mapTo(splitter_, event->position().toPoint()).x());
  HideMarker();
  splitter_->SetSizedPaneWidth(newWidth_);
}

void TSplitterHandle::ShowMarker(int boundaryX) {
  // A child of the splitter would become one of its panes; the marker lives on the
  // splitter's parent instead.
  QWidget* host = splitter_->parentWidget() ? splitter_->parentWidget() : splitter_;
  // Made once and owned by host, so later drags reuse it; the cast below relies on marker_ holding
  // nothing but a DragMarker.
  if (!marker_) marker_ = new DragMarker(host);
  const QPoint origin = splitter_->mapTo(host, QPoint(boundaryX, 0));
  static_cast<DragMarker*>(marker_)->Cover(
      QRect(origin, QSize(splitter_->handleWidth(), splitter_->height())));
}

void TSplitterHandle::HideMarker() {
  if (marker_) marker_->hide();
}

} // namespace ocrdesk
