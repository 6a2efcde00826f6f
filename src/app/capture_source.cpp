#include "capture_source.h"

#include "capture_desktop.h"
#include "common/error.h"
#include "portal_capture.h"

#include <QtGlobal>

namespace ocrdesk {

namespace {

class X11Capture final : public CaptureSource {
public:
  QImage Capture() override { return std::move(*CaptureDesktop()); }
};

} // namespace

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
  return IsWaylandSession(qgetenv("WAYLAND_DISPLAY").toStdString(), qgetenv("XDG_SESSION_TYPE").toStdString());
}

std::unique_ptr<CaptureSource> MakeSessionCapture() {
  return InWaylandSession() ? MakePortalCapture() : MakeX11Capture();
}

} // namespace ocrdesk
