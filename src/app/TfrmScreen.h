#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QWindow>

#include <memory>
#include <optional>

class QMouseEvent;

namespace ocrdesk {

class CaptureSource;

namespace Ui {
class TfrmScreen;
}

// The region-selection window: a still picture of the primary screen at 1:1 in a scrolling area, on
// which the user drags a rectangle (Shape1) and double-clicks it to send that part of the picture.
//
// Coordinates: "scroll coordinates" are those of ScrollBox1's viewport. Image1 and Shape1 are children
// of the scrolled content, so scrolling moves both together; the picture offset is the content's
// place in the viewport (0 or negative), which is Image1's left and top in scroll coordinates, and the
// pointer positions the Image1 handlers get are picture coordinates.
//
// All of these are counted in picture pixels. On a scaled screen the picture carries the screen's
// device-pixel ratio and is shown at one picture pixel per device pixel; pointer positions and the
// scroll position, which Qt gives in logical pixels, are converted before anything else sees them, so
// the rectangle's rule (one pixel beyond the pressed and the current pixel), the label's numbers and the
// crop are all the picture's own pixels. At ratio 1 they are the widgets' pixels.
class TfrmScreen : public QDialog {
  Q_OBJECT

public:
  // Created with no parent by the screenshot command; creation runs FormCreate, which empties
  // ImageStream and takes the snapshot from the source (used only while the window is created).
  explicit TfrmScreen(CaptureSource& source, QWidget* parent = nullptr);
  ~TfrmScreen() override;

  // False when FormCreate could not get a picture of the screen: there is nothing to select on.
  bool HasSnapshot() const { return !snapshot_.isNull(); }

  // The picture offset: Image1's left and top in scroll coordinates.
  QPoint PictureOffset() const;
  // Picture pixels per logical pixel: the snapshot's device-pixel ratio.
  qreal PixelRatio() const { return ratio_; }
  // Shape1's bounds in scroll coordinates (width and height may be 0 or negative).
  QRect SelectionInScrollCoordinates() const;

  void FormCreate(QObject* Sender);
  void FormClose(QObject* Sender);
  void Image1MouseDown(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void Image1MouseMove(QObject* Sender, Qt::KeyboardModifiers Shift, int X, int Y);
  void Image1MouseUp(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
  void Shape1DblClick(QObject* Sender);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  // Qt gives the pressed widget every mouse event until all buttons are up, whichever button it was.
  // The window follows the rule that only a left press holds the pointer: while only other buttons
  // are down, an event counts for Image1 only where the pointer is over its visible part and not over
  // the rectangle (which takes such events and ignores them).
  bool ReachesImage1(const QMouseEvent& event) const;
  // The scrolled content's place in the viewport, in picture pixels.
  QPoint ContentOffset() const;
  // The picture pixel under the pointer of an event that reached Image1. Qt Widgets rounds pointer
  // positions to whole logical pixels, which on a scaled screen would leave every other device pixel
  // out of reach, and at any scale takes a pointer past a pixel's middle (Wayland compositors give
  // fractions) for the next pixel; the window's own event, watched here, still has the fraction.
  QPoint PointerInPicture(const QMouseEvent& event) const;

  std::unique_ptr<Ui::TfrmScreen> ui;
  CaptureSource& source_;
  // Image1's picture, kept here as well because the crop is copied from it, never from the screen.
  QImage snapshot_;
  qreal ratio_ = 1.0;
  QPointer<QWindow> watched_window_;
  // Where the window's last mouse event was, in the window's logical coordinates, unrounded.
  std::optional<QPointF> window_pointer_;
};

} // namespace ocrdesk
