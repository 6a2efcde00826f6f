// The desktop capture against a real X server: a window of known pixels at a known place must come
// back exactly there, in a picture the size of the primary screen; and the whole screenshot command
// on it, from a click on Button2 to the PNG that a local HTTPS server receives.

#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "capture_desktop.h"
#include "imaging/png_reader.h"
#include "support/test_certificates.h"
#include "support/test_https_server.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Connecting to an X server, libxkbcommon-x11 hands strndup a keymap name that is not NUL-terminated
// within its buffer, which is correct use of strndup; with strict_string_checks the sanitizer's
// strndup check reads on to a NUL and reports that as an overflow before any test runs. This binary
// alone leaves strndup unchecked; every other check stays on.
extern "C" const char* __asan_default_options() { return "intercept_strndup=0"; }

namespace ocrdesk {
namespace {

// Left of where the program's windows appear (centred on the screen), so that they never cover it.
// The tests run at once on one server; those that share this place show the same pixels there.
constexpr QRect kPlace(100, 100, 256, 192);
// For the test that takes its window away again, a place no other test uses.
constexpr QRect kOwnPlace(100, 600, 256, 192);

// Distinct in every pixel of the window, so an offset or a swapped channel cannot pass.
QRgb PatternPixel(int x, int y) {
  return qRgb(x & 0xFF, y & 0xFF, 0x40 + (x >> 4) + (y >> 4));
}

class PatternWindow : public QWidget {
public:
  explicit PatternWindow(QRect place = kPlace)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                             Qt::WindowStaysOnTopHint),
        pattern_(place.size(), QImage::Format_RGB32) {
    for (int y = 0; y < pattern_.height(); ++y) {
      for (int x = 0; x < pattern_.width(); ++x)
        pattern_.setPixel(x, y, PatternPixel(x, y));
    }
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(place);
  }

protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, pattern_); }

private:
  QImage pattern_;
};

// Shows the pattern and waits (at most five seconds) until the server has its pixels.
void ShowAndWaitUntilOnScreen(PatternWindow& window, QRect place = kPlace);

int WrongPixels(const QImage& shot, QRect place = kPlace) {
  int wrong = 0;
  for (int y = 0; y < place.height(); ++y) {
    for (int x = 0; x < place.width(); ++x) {
      if ((shot.pixel(place.x() + x, place.y() + y) & 0xFFFFFF) != (PatternPixel(x, y) & 0xFFFFFF)) ++wrong;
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
  PatternWindow window(kOwnPlace);
  ShowAndWaitUntilOnScreen(window, kOwnPlace);
  ASSERT_EQ(WrongPixels(*CaptureDesktop(), kOwnPlace), 0);

  window.hide();
  // Once the window is gone from the server, the same place shows what lies below it.
  std::unique_ptr<QImage> after;
  const auto give_up_hidden = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    QTest::qWait(20);
    after = CaptureDesktop();
  } while (WrongPixels(*after, kOwnPlace) == 0 && std::chrono::steady_clock::now() < give_up_hidden);
  EXPECT_EQ(WrongPixels(*after, kOwnPlace), kOwnPlace.width() * kOwnPlace.height());
}

void ShowAndWaitUntilOnScreen(PatternWindow& window, QRect place) {
  window.show();
  window.raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (WrongPixels(*CaptureDesktop(), place) != 0 && std::chrono::steady_clock::now() < give_up)
    QTest::qWait(20);
}

TEST(X11Screenshot, FromButton2ThroughDragAndDoubleClickToTheServer) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
  PatternWindow pattern;
  ShowAndWaitUntilOnScreen(pattern);

  test::TestCertificates pki;
  test::TestHttpsServer server(pki.Server());
  server.SetReply(test::Reply::Text(200, R"({"msg":"success","data":{"words_result":[{"words":"OK"}]}})"));
  TfrmMain window;
  window.SetRecognitionEndpoint({"127.0.0.1", server.Port(), {.caPem = pki.CaPem()}});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // Press on pattern pixel (10, 20), last move onto (109, 79): the rectangle runs from (9, 19) and is
  // 102 x 62. The picture is the screen at 1:1, so screen and picture coordinates are the same.
  const QPoint press = kPlace.topLeft() + QPoint(10, 20);
  const QPoint last_move = kPlace.topLeft() + QPoint(109, 79);
  bool driven = false;
  QPoint offset_seen(1, 1);
  QTimer driver;
  driver.setInterval(0);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (driven || !screen || !screen->windowHandle() || !screen->windowHandle()->isExposed()) return;
    driven = true;
    offset_seen = screen->PictureOffset();
    QWidget* picture = screen->findChild<QWidget*>("Image1");
    QWindow* handle = screen->windowHandle();
    QTest::mousePress(handle, Qt::LeftButton, {}, picture->mapTo(screen, press));
    QTest::mouseMove(handle, picture->mapTo(screen, press + QPoint(40, 30)));
    QTest::mouseMove(handle, picture->mapTo(screen, last_move));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, picture->mapTo(screen, last_move));
    QTest::mouseDClick(handle, Qt::LeftButton, {}, picture->mapTo(screen, press + QPoint(20, 20)));
  });
  driver.start();
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  driver.stop();

  ASSERT_TRUE(driven);
  EXPECT_EQ(offset_seen, QPoint(0, 0));
  const std::vector<test::ReceivedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string prefix = "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C";
  ASSERT_EQ(requests[0].body.rfind(prefix, 0), 0u);
  const QByteArray png = QByteArray::fromBase64(
      QByteArray::fromPercentEncoding(QByteArray::fromStdString(requests[0].body.substr(prefix.size()))));
  const DecodedImage sent = ReadPng(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.constData()), png.size()));
  ASSERT_EQ(sent.width, 102u);
  ASSERT_EQ(sent.height, 62u);
  int wrong = 0;
  for (int y = 0; y < 62; ++y) {
    for (int x = 0; x < 102; ++x) {
      const std::uint8_t* p = &sent.rgba[(static_cast<std::size_t>(y) * 102 + x) * 4];
      if (qRgb(p[0], p[1], p[2]) != PatternPixel(9 + x, 19 + y)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.Memo1->toPlainText().trimmed(), QStringLiteral("OK"));
}

} // namespace
} // namespace ocrdesk
