#pragma once

#include "capture_source.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QRect>
#include <QSize>
#include <QString>

#include <chrono>
#include <memory>

namespace ocrdesk {

// How long the portal may take to answer a screenshot. The first call on some desktops (GNOME) shows
// a permission dialog before the portal answers, and the retry after a refusal shows the desktop's
// own screenshot dialog; a person may take their time over either, and can always cancel. The wait
// ends sooner when the portal leaves the bus.
inline constexpr std::chrono::milliseconds kPortalTimeLimit = std::chrono::minutes(10);

// How long a plain method call on the portal may take (no person is asked during one).
inline constexpr std::chrono::milliseconds kPortalCallLimit = std::chrono::seconds(25);

// The command that forgets a "no" the user gave to the permission dialog, so that the next
// screenshot asks again. The portal stores the answer for all programs outside a sandbox (app "").
QString ScreenshotPermissionResetCommand();

// The primary screen through the desktop portal's Screenshot interface, on the given bus; each wait
// for the portal's answer ends after time_limit. Asked without a dialog first; when the portal refuses
// (a "no" it has stored needs no dialog), asked once more interactively, which the portal answers with
// the desktop's own dialog whatever it has stored.
std::unique_ptr<CaptureSource> MakePortalCapture(QDBusConnection bus, std::chrono::milliseconds time_limit);
// The same on the session bus with kPortalTimeLimit.
std::unique_ptr<CaptureSource> MakePortalCapture();

// The object path of the request that a call with this handle_token makes: the portal names it
// after the caller's unique bus name (":1.42" gives "1_42") and the token.
QString RequestHandlePath(const QString& unique_name, const QString& token);

// The portal's picture covers the whole output layout (logical coordinates), at the highest scale of
// its outputs. The primary screen's part of it, in the picture's (device) pixels; empty when the
// primary screen is not in the layout.
QRect PrimaryScreenInPicture(const QRect& layout, const QRect& primary, QSize picture);

// Whether a picture of this size can be the whole output layout, at some scale: a window or an area
// the user chose in the desktop's dialog has another shape or is smaller.
bool CoversLayout(QSize picture, QSize layout);

// Whether the picture file was written for the call sent at `sent`, so that it is ours to remove.
// File times may be kept to the second only.
bool MadeForThisCall(const QDateTime& modified, const QDateTime& sent);

} // namespace ocrdesk
