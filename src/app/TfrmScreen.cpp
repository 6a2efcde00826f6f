#include "TfrmScreen.h"

#include "TImage.h"
#include "TShape.h"
#include "application.h"
#include "capture_source.h"
#include "common/error.h"
#include "imaging/png_writer.h"
#include "made_form.h"
#include "memory_stream.h"
#include "selection_crop.h"
#include "shared_objects.h"
#include "ui_TfrmScreen.h"
#include "window_style.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace ocrdesk {

namespace {

// The logical pixel under the pointer, relative to the widget that got the event.
QPoint PointerPosition(const QMouseEvent& event) {
  const QPointF p = event.position();
  return {static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y()))};
}

// A ratio the window can divide by; a source that set none gives 1.
qreal UsableRatio(qreal ratio) {
  return std::isfinite(ratio) && ratio > 0 ? ratio : 1.0;
}

} // namespace

TfrmScreen::TfrmScreen(CaptureSource& source, QWidget* parent)
    : QDialog(parent), ui(MadeForm<Ui::TfrmScreen>(this)), source_(source) {
  // Set here because a form file can give a font only in points, and these sizes are in pixels.
  const QFont font = WindowFont();
  setFont(font);
  QFont label_font = font;
  label_font.setPixelSize(16);
  ui->Label1->setFont(label_font);
  QPalette label_palette = ui->Label1->palette();
  label_palette.setColor(QPalette::WindowText, Qt::red);
  ui->Label1->setPalette(label_palette);
  ui->Shape1->setVisible(false);
  ui->Image1->setMouseTracking(true);
  ui->Image1->installEventFilter(this);

  // Sway has no maximised state and floats modal X11 windows at their own size; in a Wayland session
  // that size is the whole screen, so the picture is seen whole wherever it is not maximised.
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr && InWaylandSession())
    resize(screen->availableGeometry().size());
  CentreOnPrimaryScreen(*this);
  // A window of the normal kind rather than a dialog: tiling compositors (Sway, also for X11 clients)
  // float dialogs at their restored size and never maximise them, which would hide most of the picture.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setWindowState(Qt::WindowMaximized);

  // An error in the creation handler is shown, and the window is still built and shown.
  RunHandler([this] { FormCreate(this); });
}

TfrmScreen::~TfrmScreen() = default;

QPoint TfrmScreen::PictureOffset() const {
  return InPicturePixels(ui->ScrollContent->pos() + ui->Image1->pos(), ratio_);
}

QPoint TfrmScreen::ContentOffset() const {
  return InPicturePixels(ui->ScrollContent->pos(), ratio_);
}

QRect TfrmScreen::SelectionInScrollCoordinates() const {
  const QPoint content = ContentOffset();
  const TShape& shape = *ui->Shape1;
  return {shape.Left() + content.x(), shape.Top() + content.y(), shape.Width(), shape.Height()};
}

void TfrmScreen::FormCreate(QObject*) {
  connect(ui->Shape1, &TShape::DblClick, this,
          [this] { RunHandler([this] { Shape1DblClick(ui->Shape1); }); });
  ImageStream->Clear();
  QImage picture = source_.Capture();
  if (picture.isNull()) throw Error("无法截取屏幕");
  if (picture.format() != QImage::Format_RGB888) picture.convertTo(QImage::Format_RGB888);
  // Shown at the screen's own ratio, so that on a scaled screen the picture is not magnified.
  ratio_ = UsableRatio(picture.devicePixelRatio());
  picture.setDevicePixelRatio(ratio_);
  snapshot_ = std::move(picture);
  ui->Image1->SetPicture(snapshot_);
  const QRect shown = LogicalCover(snapshot_.rect(), ratio_);
  ui->Image1->setGeometry(shown);
  ui->ScrollContent->resize(shown.size());
  ui->Shape1->SetPixelRatio(ratio_);
  ui->Shape1->SetWidth(0);
  ui->Shape1->SetHeight(0);
}

void TfrmScreen::FormClose(QObject*) {}

void TfrmScreen::closeEvent(QCloseEvent* event) {
  RunHandler([this] { FormClose(this); });
  QDialog::closeEvent(event);
}

void TfrmScreen::Image1MouseDown(QObject*, Qt::MouseButton, Qt::KeyboardModifiers, int X, int Y) {
  const QPoint offset = PictureOffset();
  const QPoint content = ContentOffset();
  TShape& shape = *ui->Shape1;
  // One pixel left of and above the pressed pixel, in scroll coordinates; the shape holds its bounds
  // in the content's coordinates, which differ from scroll coordinates by the content's place.
  const int left = X + offset.x() - 1;
  const int top = Y + offset.y() - 1;
  shape.SetLeft(left - content.x());
  shape.SetTop(top - content.y());
  shape.SetTag(1);
  shape.SetWidth(0);
  shape.SetHeight(0);
  shape.setVisible(true);
}

void TfrmScreen::Image1MouseMove(QObject*, Qt::KeyboardModifiers, int X, int Y) {
  TShape& shape = *ui->Shape1;
  if (shape.Tag() == 0) return;
  const QPoint offset = PictureOffset();
  const QRect selection = SelectionInScrollCoordinates();
  shape.SetWidth(X + offset.x() - selection.left() + 2);
  shape.SetHeight(Y + offset.y() - selection.top() + 2);
  const QRect now = SelectionInScrollCoordinates();
  ui->Label1->setText(QString::asprintf("L:%d, T:%d, W:%d, H:%d  x:%d, y:%d", now.left(), now.top(),
                                        now.width(), now.height(), offset.x(), offset.y()));
}

void TfrmScreen::Image1MouseUp(QObject*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
  ui->Shape1->SetTag(0);
}

void TfrmScreen::Shape1DblClick(QObject*) {
  const TShape& shape = *ui->Shape1;
  const int width = shape.Width();
  const int height = shape.Height();
  if (width <= 0 || height <= 0) return;
  const CropPlan plan = PlanCrop(SelectionInScrollCoordinates(), PictureOffset(), snapshot_.size());
  // The rectangle may reach past the picture; only the part the snapshot has is copied, and the rest
  // of the crop stays white.
  const QImage crop = CopyCrop(snapshot_, plan);
  if (crop.isNull()) {
    throw Error(QStringLiteral("Not enough memory for a picture of %1 x %2 pixels")
                    .arg(width)
                    .arg(height)
                    .toStdString());
  }

  // Shown at the size it had on the screen.
  QImage shown = crop;
  shown.setDevicePixelRatio(ratio_);
  MainImage->SetPicture(shown);

  // Encoded apart and put in place only once whole, so that a failed encode leaves nothing behind and
  // ImageStream never holds more than the one PNG of the finished selection.
  std::vector<std::uint8_t> png;
  WritePng(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), crop.constBits(),
           static_cast<std::size_t>(crop.bytesPerLine()), png);
  ImageStream->Assign(std::move(png));
  ImageStream->SetPosition(ImageStream->Size());

  close();
}

bool TfrmScreen::ReachesImage1(const QMouseEvent& event) const {
  const bool left_held = event.button() == Qt::LeftButton || event.buttons().testFlag(Qt::LeftButton);
  const bool other_held = (event.buttons() & ~Qt::MouseButtons(Qt::LeftButton)) != Qt::NoButton ||
                          (event.type() == QEvent::MouseButtonRelease && event.button() != Qt::LeftButton);
  if (left_held || !other_held) return true;
  const QPoint at = PointerPosition(event);
  if (!ui->Image1->rect().contains(at)) return false;
  QWidget* viewport = ui->ScrollBox1->viewport();
  if (!viewport->rect().contains(ui->Image1->mapTo(viewport, at))) return false;
  const TShape& shape = *ui->Shape1;
  if (shape.isVisible() && shape.HasArea() &&
      shape.geometry().contains(ui->Image1->mapTo(ui->ScrollContent, at))) {
    return false;
  }
  return true;
}

void TfrmScreen::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The platform window is made (and remade when the window's flags change) before it is shown.
  if (QWindow* window = windowHandle(); window != nullptr && window != watched_window_) {
    window->installEventFilter(this);
    watched_window_ = window;
  }
}

QPoint TfrmScreen::PointerInPicture(const QMouseEvent& event) const {
  QPointF at = event.position();
  if (window_pointer_) {
    const QPointF precise = *window_pointer_ - QPointF(ui->Image1->mapTo(this, QPoint(0, 0)));
    // Only the window's event that this one was made from: the same place, to within the rounding.
    if (std::abs(precise.x() - at.x()) <= 0.5 && std::abs(precise.y() - at.y()) <= 0.5) at = precise;
  }
  return PicturePixelAt(at, ratio_);
}

bool TfrmScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_window_) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
      window_pointer_ = static_cast<const QMouseEvent&>(*event).position();
      break;
    default:
      break;
    }
    return false;
  }
  if (watched != ui->Image1) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonDblClick: {
    // The second press of a double-click arrives as a double-click event; on the picture it is a
    // press like any other.
    const auto& mouse = static_cast<const QMouseEvent&>(*event);
    const QPoint at = PointerInPicture(mouse);
    RunHandler([&] { Image1MouseDown(ui->Image1, mouse.button(), mouse.modifiers(), at.x(), at.y()); });
    return true;
  }
  case QEvent::MouseMove: {
    const auto& mouse = static_cast<const QMouseEvent&>(*event);
    if (ReachesImage1(mouse)) {
      const QPoint at = PointerInPicture(mouse);
      RunHandler([&] { Image1MouseMove(ui->Image1, mouse.modifiers(), at.x(), at.y()); });
    }
    return true;
  }
  case QEvent::MouseButtonRelease: {
    const auto& mouse = static_cast<const QMouseEvent&>(*event);
    if (ReachesImage1(mouse)) {
      const QPoint at = PointerInPicture(mouse);
      RunHandler([&] { Image1MouseUp(ui->Image1, mouse.button(), mouse.modifiers(), at.x(), at.y()); });
    }
    return true;
  }
  default:
    return QDialog::eventFilter(watched, event);
  }
}

} // namespace ocrdesk
