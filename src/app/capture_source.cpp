/*
 * Picks where the screen picture comes from and works out its device-pixel ratio.
 * MakeSessionCapture decides from the environment: outside a Wayland session the X11 grab, on KDE
 * KWin with the portal as fallback, otherwise the portal alone. The desktop name is looked at only
 * once a Wayland session is established.
 */
#include "capture_source.h"

#include "capture_desktop.h"
#include "common/error.h"
#include "kwin_capture.h"
#include "portal_capture.h"

#include <QDBusConnection>
#include <QScreen>
#include <QStringTokenizer>
#include <QtGlobal>

#include <cmath>

namespace ocrdesk {

namespace {

class X11Capture final : public CaptureSource {
public:
  // CaptureDesktop throws instead of returning null, so the result can be dereferenced unchecked.
  QImage Capture() override { return std::move(*CaptureDesktop()); }
};

} // namespace

qreal ScreenPixelRatio(QSize picture, QSize screen, qreal screen_ratio) {
  if (picture.isEmpty() || screen.isEmpty()) return 1.0;
  const bool drawn_scaled = std::isfinite(screen_ratio) && screen_ratio > 1.0;
  // Equal widths would divide to 1, so a 3840-wide picture of a 3840-wide screen drawn at 2 must
  // take its 2 from screen_ratio.
  if (picture.width() == screen.width() && drawn_scaled) return screen_ratio;
  // The cast keeps the fraction: 2880 over 1920 gives 1.5, not 1.
  return static_cast<qreal>(picture.width()) / screen.width();
}

qreal ScreenPixelRatio(QSize picture, const QScreen& screen) {
  return ScreenPixelRatio(picture, screen.geometry().size(), screen.devicePixelRatio());
}

void CannotCapture(const QString& why) {
  throw Error(QStringLiteral("无法截取屏幕：%1").arg(why).toStdString());
}

std::unique_ptr<CaptureSource> MakeX11Capture() {
  return std::make_unique<X11Capture>();
}

bool IsWaylandSession(std::string_view wayland_display, std::string_view session_type) {
  return !wayland_display.empty() || session_type == "wayland";
}

bool InWaylandSession() {
  // An unset variable reads as empty, the same as no Wayland display.
  return IsWaylandSession(qgetenv("WAYLAND_DISPLAY").toStdString(), qgetenv("XDG_SESSION_TYPE").toStdString());
}

bool IsKdeDesktop(std::string_view current_desktop) {
  const QLatin1String list(current_desktop.data(), static_cast<qsizetype>(current_desktop.size()));
  // Whole entries are compared, so "X:kde" matches but "KDE2" does not.
  for (const auto name : QStringTokenizer(list, QLatin1Char(':'))) {
    if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

std::unique_ptr<CaptureSource> MakeSessionCapture() {
  if (!InWaylandSession()) return MakeX11Capture();
  // The portal draws the pointer into its picture; KWin's own interface can leave it out, when it
  // serves us at all.
  if (IsKdeDesktop(qgetenv("XDG_CURRENT_DESKTOP").toStdString()))
    return MakeCaptureWithFallback(MakeKWinCapture(QDBusConnection::sessionBus(), kKWinTimeLimit), MakePortalCapture());
  return MakePortalCapture();
}

} // namespace ocrdesk
