#pragma once

#include "capture_source.h"

#include <QDBusConnection>
#include <QImage>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace ocrdesk {

// KWin answers within a frame or two; past this the portal is asked instead.
inline constexpr std::chrono::milliseconds kKWinTimeLimit = std::chrono::seconds(5);

// No screen of today needs more (7680 x 4320 at 4 bytes a pixel is 127 MiB); a larger promise from
// the pipe is refused before anything is allocated for it.
inline constexpr std::uint64_t kMaxRawPictureBytes = std::uint64_t{512} << 20;

// The primary screen through KWin's own screenshot interface (org.kde.KWin.ScreenShot2), which,
// unlike the desktop portal, can leave the pointer out. KWin serves it only to programs whose
// installed desktop file lists it. Throws ocrdesk::Error when KWin is not on the bus, refuses, or
// its picture does not arrive whole within time_limit.
std::unique_ptr<CaptureSource> MakeKWinCapture(QDBusConnection bus, std::chrono::milliseconds time_limit);

// Asks `first`; on any failure of it, `fallback`, whose failure is the one the user sees.
std::unique_ptr<CaptureSource> MakeCaptureWithFallback(std::unique_ptr<CaptureSource> first,
                                                       std::unique_ptr<CaptureSource> fallback);

// How the raw picture that KWin writes into the pipe is laid out, from the results of its call.
struct RawPictureLayout {
  int width = 0;
  int height = 0;
  int stride = 0;
  QImage::Format format = QImage::Format_Invalid;
  std::uint64_t bytes = 0; // stride * height
};

// The layout the results describe; nullopt unless it is a raw picture of a format with direct colour
// whose rows hold their pixels and whose size is at most max_bytes (reckoned in 64 bits, so that no
// product of the pipe's numbers can wrap).
std::optional<RawPictureLayout> RawLayoutOf(const QVariantMap& results, std::uint64_t max_bytes);

// The picture in bytes laid out as described, as the program's 24-bit picture (a copy that does not
// refer to `bytes`); null when there are fewer bytes than the layout needs or no memory for it.
QImage PictureFromRaw(const RawPictureLayout& layout, std::span<const uchar> bytes);

} // namespace ocrdesk
