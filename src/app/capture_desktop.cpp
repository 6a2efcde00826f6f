#include "capture_desktop.h"

#include "common/error.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace ocrdesk {

namespace {

[[noreturn]] void CannotCapture(const QString& why) {
  throw Error(QStringLiteral("Cannot take a picture of the screen: %1").arg(why).toStdString());
}

} // namespace

std::unique_ptr<QImage> CaptureDesktop() {
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("xcb")) {
    CannotCapture(QStringLiteral("the desktop is not an X11 session (platform \"%1\"); "
                                 "screen capture under Wayland is not supported yet")
                      .arg(platform));
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) CannotCapture(QStringLiteral("there is no screen"));
  // Wayland's X11 compatibility server names its outputs XWAYLAND0, XWAYLAND1, ...; its root window
  // holds only the X11 windows, so a grab of it would not be what the user sees.
  if (screen->name().startsWith(QLatin1String("XWAYLAND"))) {
    CannotCapture(QStringLiteral("the X11 server is Wayland's compatibility server, which cannot show "
                                 "the Wayland desktop; screen capture under Wayland is not supported yet"));
  }
  const QPixmap grab = screen->grabWindow(0);
  if (grab.isNull()) CannotCapture(QStringLiteral("the X11 server gave no picture"));
  auto picture = std::make_unique<QImage>(grab.toImage().convertToFormat(QImage::Format_RGB888));
  if (picture->isNull()) CannotCapture(QStringLiteral("not enough memory for the picture"));
  picture->setDevicePixelRatio(1.0);
  return picture;
}

} // namespace ocrdesk
