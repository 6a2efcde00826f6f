#pragma once

#include "helpers/fake_portal.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QRect>
#include <QThread>
#include <QVariantMap>

#include <thread>
#include <vector>

namespace ocrdesk::test {

// How the stand-in KWin answers a ScreenShot2.CaptureArea call.
enum class KWinAnswer {
  Picture,      // answers with the picture's layout, then writes it and closes its end
  PictureFirst, // writes the whole picture, then answers (as a writer that waits for its reader)
  Refused,      // org.kde.KWin.ScreenShot2.Error.NoAuthorized, as for a program without our desktop file
  EmptyAnswer,  // empty results and nothing written (KWin when it cannot tell who is calling)
  HalfPicture,  // answers, writes half the picture and closes its end
  Stalls,       // answers, writes nothing and keeps its end open
  Never,        // keeps the call unanswered and its end open
  HugePromise,  // answers with a layout of 65536 x 65536 pixels, writes nothing
};

// KWin's screenshot interface, served from a thread of its own; the picture is written in the
// given format with `padding` bytes after each row (filled with 0xAB, so that a reader that ignores
// the stride sees them).
class FakeKWin : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.KWin.ScreenShot2")

public:
  FakeKWin(const PrivateBus& bus, KWinAnswer answer, QImage picture, QImage::Format format = QImage::Format_ARGB32_Premultiplied,
           int padding = 0);
  ~FakeKWin() override;

  int Calls() const;
  QRect LastArea() const;
  QVariantMap LastOptions() const;

public slots:
  QVariantMap CaptureArea(int x, int y, uint width, uint height, const QVariantMap& options,
                          const QDBusUnixFileDescriptor& pipe);

private:
  QVariantMap Layout() const;
  std::vector<char> RawBytes() const;

  QDBusConnection bus_;
  KWinAnswer answer_;
  QImage picture_;
  QImage::Format format_;
  int padding_;
  QThread thread_;
  mutable QMutex mutex_;
  int calls_ = 0;
  QRect last_area_;
  QVariantMap last_options_;
  std::vector<int> open_ends_;
  std::vector<std::thread> writers_;
};

} // namespace ocrdesk::test
