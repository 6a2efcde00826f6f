#include "capture_source.h"

#include "capture_desktop.h"

namespace ocrdesk {

namespace {

class X11Capture final : public CaptureSource {
public:
  QImage Capture() override { return std::move(*CaptureDesktop()); }
};

} // namespace

std::unique_ptr<CaptureSource> MakeX11Capture() {
  return std::make_unique<X11Capture>();
}

bool IsWaylandSession(std::string_view wayland_display, std::string_view session_type) {
  return !wayland_display.empty() || session_type == "wayland";
}

std::unique_ptr<CaptureSource> MakeSessionCapture() {
  return MakeX11Capture();
}

} // namespace ocrdesk
