// The desktop capture against a real X server: a window of known pixels at a known place must come
// back exactly there, in a picture the size of the primary screen.

#include "capture_desktop.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace ocrdesk {
namespace {

constexpr QRect kPlace(333, 222, 256, 192);

// Distinct in every pixel of the window, so an offset or a swapped channel cannot pass.
QRgb PatternPixel(int x, int y) {
  return qRgb(x & 0xFF, y & 0xFF, 0x40 + (x >> 4) + (y >> 4));
}

class PatternWindow : public QWidget {
public:
  PatternWindow()
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                             Qt::WindowStaysOnTopHint),
        pattern_(kPlace.size(), QImage::Format_RGB32) {
    for (int y = 0; y < pattern_.height(); ++y) {
      for (int x = 0; x < pattern_.width(); ++x)
        pattern_.setPixel(x, y, PatternPixel(x, y));
    }
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(kPlace);
  }

protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, pattern_); }

private:
  QImage pattern_;
};

int WrongPixels(const QImage& shot) {
  int wrong = 0;
  for (int y = 0; y < kPlace.height(); ++y) {
    for (int x = 0; x < kPlace.width(); ++x) {
      if ((shot.pixel(kPlace.x() + x, kPlace.y() + y) & 0xFFFFFF) != (PatternPixel(x, y) & 0xFFFFFF)) ++wrong;
    }
  }
  return wrong;
}

TEST(X11Capture, PrimaryScreenComesBackWithTheWindowInPlace) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
  PatternWindow window;
  window.show();
  window.raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // The window's pixels reach the server a little after it is exposed; look again until they are
  // there, for at most five seconds.
  std::unique_ptr<QImage> shot;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    QTest::qWait(20);
    shot = CaptureDesktop();
    ASSERT_TRUE(shot);
  } while (WrongPixels(*shot) != 0 && std::chrono::steady_clock::now() < give_up);

  EXPECT_EQ(shot->format(), QImage::Format_RGB888);
  const QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_EQ(shot->size(), screen->geometry().size() * screen->devicePixelRatio());
  EXPECT_EQ(WrongPixels(*shot), 0);
  // The pixels just outside the window are not the window's.
  EXPECT_NE(shot->pixel(kPlace.x() - 1, kPlace.y()) & 0xFFFFFF, PatternPixel(0, 0) & 0xFFFFFF);
  EXPECT_NE(shot->pixel(kPlace.x(), kPlace.y() - 1) & 0xFFFFFF, PatternPixel(0, 0) & 0xFFFFFF);
}

TEST(X11Capture, EachCallShowsTheScreenAsItIsAtThatMoment) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
  PatternWindow window;
  window.show();
  window.raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (WrongPixels(*CaptureDesktop()) != 0 && std::chrono::steady_clock::now() < give_up)
    QTest::qWait(20);

  window.hide();
  // Once the window is gone from the server, the same place shows what lies below it.
  std::unique_ptr<QImage> after;
  const auto give_up_hidden = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    QTest::qWait(20);
    after = CaptureDesktop();
  } while (WrongPixels(*after) == 0 && std::chrono::steady_clock::now() < give_up_hidden);
  EXPECT_EQ(WrongPixels(*after), kPlace.width() * kPlace.height());
}

} // namespace
} // namespace ocrdesk
