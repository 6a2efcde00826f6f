#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <memory>
#include <string_view>

class QScreen;

namespace ocrdesk {

// Where the region-selection window gets its still picture of the primary screen.
class CaptureSource {
public:
  virtual ~CaptureSource() = default;

  // The primary screen as it is now, as a 24-bit picture (QImage::Format_RGB888) with one picture
  // pixel per device pixel, whose device-pixel ratio is the screen's (ScreenPixelRatio), so that the
  // selection window can show it unmagnified on a scaled screen. Throws ocrdesk::Error, with a message
  // for the user, when no picture can be had; a black or empty picture would have the user select and
  // send nothing of use.
  virtual QImage Capture() = 0;

  // How many passes over the waiting events, each followed by 100 ms, the screenshot command gives
  // the window system to take the hidden main window off the screen before Capture.
  virtual int SettlePasses() const { return 3; }
};

// Device pixels per logical pixel of a screen whose picture has the given size: 2 on a screen scaled
// to 200 %, 1.5 at 150 %. The widths are used, since a scale applies to both sides alike; 1 where
// either size is empty.
//
// screen_ratio is the ratio Qt draws the screen's windows at. GNOME's compositor, unless its
// fractional scaling is turned on, lays out its monitors in device pixels and gives Qt that layout as
// the screen's logical size, while its windows are still measured in pixels `scale` times larger: the
// picture is then exactly as wide as the screen, yet at screen_ratio. Elsewhere a picture as wide as
// the screen's logical size comes only from a screen drawn at 1.
qreal ScreenPixelRatio(QSize picture, QSize screen, qreal screen_ratio);

// The same for a picture of the whole of Qt's `screen`.
qreal ScreenPixelRatio(QSize picture, const QScreen& screen);

// Throws the error of a capture that failed: "无法截取屏幕：" and why.
[[noreturn]] void CannotCapture(const QString& why);

// The X11 server's root window, grabbed directly (CaptureDesktop).
std::unique_ptr<CaptureSource> MakeX11Capture();

// A Wayland compositor shows no other client's pixels to a program, and its X11 compatibility server
// sees only X11 windows: in a Wayland session the screen must come through the desktop portal,
// whichever Qt platform the program runs on. Either variable names a Wayland session.
bool IsWaylandSession(std::string_view wayland_display, std::string_view session_type);

// IsWaylandSession for this process's environment.
bool InWaylandSession();

// Whether XDG_CURRENT_DESKTOP (a colon-separated list) names KDE, whose KWin has a screenshot
// interface of its own.
bool IsKdeDesktop(std::string_view current_desktop);

// The capture source for the session the program runs in: the portal in a Wayland session (on KDE
// after KWin's own interface), otherwise the X11 grab. The one place where that choice is made.
std::unique_ptr<CaptureSource> MakeSessionCapture();

} // namespace ocrdesk
