#pragma once

#include <QImage>

#include <memory>

namespace ocrdesk {

// The primary screen as it is now, in one copy, as a 24-bit picture (QImage::Format_RGB888) that the
// caller owns. One screen pixel is one picture pixel: display scaling is not applied, and the picture's
// device-pixel ratio says how many of them make one of the screen's logical pixels.
//
// Throws ocrdesk::Error when no picture of the screen can be had: a platform other than X11 (the
// offscreen platform, a Wayland one), an X server that is Wayland's compatibility server (which would
// show only X11 windows on black), no screen, or a grab that yields nothing. A black picture would make
// the user select and send nothing of use, so the failure is said instead.
std::unique_ptr<QImage> CaptureDesktop();

} // namespace ocrdesk
