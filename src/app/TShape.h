#pragma once

#include <QColor>
#include <QWidget>

namespace ocrdesk {

// A rectangle that paints itself over whatever lies below it and reports clicks and double-clicks.
//
// Its bounds are signed and kept apart from the widget's geometry, because a selection being dragged
// may get a width or height of 0 or below; such a rectangle covers no area, so it paints nothing and
// takes no mouse event (the widget is then sized 0 x 0). The bounds are in the parent's coordinates,
// counted in picture pixels: on a scaled screen (pixel ratio above 1) the rectangle outlines pixels of a
// picture shown at one picture pixel per device pixel, and the widget covers the logical pixels they
// touch.
class TShape : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor penColor READ PenColor WRITE SetPenColor)
  Q_PROPERTY(QColor brushColor READ BrushColor WRITE SetBrushColor)
  Q_PROPERTY(PenMode penMode READ GetPenMode WRITE SetPenMode)

public:
  // pmMask: pen and brush colours are ANDed into the pixels already there, so a red outline keeps only
  // each pixel's red and a white interior leaves the picture below untouched.
  enum PenMode { pmCopy, pmMask };
  Q_ENUM(PenMode)

  explicit TShape(QWidget* parent = nullptr);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int left) { SetBounds(left, top_, width_, height_); }
  void SetTop(int top) { SetBounds(left_, top, width_, height_); }
  void SetWidth(int width) { SetBounds(left_, top_, width, height_); }
  void SetHeight(int height) { SetBounds(left_, top_, width_, height); }
  void SetBounds(int left, int top, int width, int height);
  bool HasArea() const { return width_ > 0 && height_ > 0; }

  // Picture pixels per logical pixel; 1 unless set.
  qreal PixelRatio() const { return pixel_ratio_; }
  void SetPixelRatio(qreal ratio);

  // Free for the owner's use; the selection window keeps its drag flag here.
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

  QColor PenColor() const { return pen_color_; }
  void SetPenColor(const QColor& color);
  QColor BrushColor() const { return brush_color_; }
  void SetBrushColor(const QColor& color);
  PenMode GetPenMode() const { return pen_mode_; }
  void SetPenMode(PenMode mode);

signals:
  // A left-button click and a left-button double-click on the rectangle.
  void Click();
  void DblClick();

protected:
  void paintEvent(QPaintEvent* event) override;
  // Presses and moves are taken and dropped, so that nothing below the rectangle sees them.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  int tag_ = 0;
  qreal pixel_ratio_ = 1.0;
  QColor pen_color_ = Qt::black;
  QColor brush_color_ = Qt::white;
  PenMode pen_mode_ = pmCopy;
};

} // namespace ocrdesk
