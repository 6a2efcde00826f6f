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

// The first call on some desktops shows a permission dialog before the portal answers, so the wait
// leaves a person time to read it.
inline constexpr std::chrono::milliseconds kPortalTimeLimit = std::chrono::seconds(40);

// The primary screen through the desktop portal's Screenshot interface (non-interactive), on the
// given bus; the wait for the portal's answer ends after time_limit.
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

// Whether the picture file was written for the call sent at `sent`, so that it is ours to remove.
// File times may be kept to the second only.
bool MadeForThisCall(const QDateTime& modified, const QDateTime& sent);

} // namespace ocrdesk
