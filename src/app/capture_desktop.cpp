#include "capture_desktop.h"

#include "capture_source.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace ocrdesk {

std::unique_ptr<QImage> CaptureDesktop() {
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("xcb")) {
    CannotCapture(QStringLiteral("桌面不是 X11 会话（平台“%1”）").arg(platform));
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) CannotCapture(QStringLiteral("没有屏幕"));
  // Wayland's X11 compatibility server names its outputs XWAYLAND0, XWAYLAND1, ...; its root window
  // holds only the X11 windows, so a grab of it would not be what the user sees.
  if (screen->name().startsWith(QLatin1String("XWAYLAND"))) {
    CannotCapture(QStringLiteral("X11 服务器是 Wayland 的兼容服务器，看不到 Wayland 桌面"));
  }
  const QPixmap grab = screen->grabWindow(0);
  if (grab.isNull()) CannotCapture(QStringLiteral("X11 服务器没有给出画面"));
  auto picture = std::make_unique<QImage>(grab.toImage().convertToFormat(QImage::Format_RGB888));
  if (picture->isNull()) CannotCapture(QStringLiteral("内存不足"));
  picture->setDevicePixelRatio(ScreenPixelRatio(picture->size(), *screen));
  return picture;
}

} // namespace ocrdesk
