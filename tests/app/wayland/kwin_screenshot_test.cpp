// The screenshot command on a real (headless) KWin, through its own screenshot interface and, where
// KWin refuses us, through the KDE portal: run by kwin_session.sh, whose output shows a known
// picture. The pointer is KWin's fake-input pointer, resting over the part of the screen that is
// captured, so a pointer drawn into the picture would show in the pixels compared.
//
//   kwin_screenshot_test --show-picture W H SCALE   shows the picture full screen (for kwin_session.sh)
//   kwin_screenshot_test [gtest options]             runs the tests inside the session
// The output's scale is in OCRDESK_KWIN_SCALE, the pointer helper in OCRDESK_FAKE_INPUT, the Qt
// platform expected in OCRDESK_TEST_PLATFORM.

#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "application.h"
#include "capture_source.h"
#include "helpers/window_under_test.h"
#include "stage_support.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

using test::KnownPicture;
using test::SentPicture;

int Scale() {
  return qEnvironmentVariableIntValue("OCRDESK_KWIN_SCALE");
}

QSize DevicePixels() {
  return QSize(1920, 1080);
}

// KWin's fake-input pointer, moved in the compositor's logical coordinates, to whole pixels.
class Pointer : public test::StagePointer {
public:
  Pointer() : StagePointer(qEnvironmentVariable("OCRDESK_FAKE_INPUT"), std::nullopt, 1) {}
};

// What the capture sources say about falling back, caught from their logging category.
class CaptureLog {
public:
  CaptureLog() {
    QLoggingCategory::setFilterRules(QStringLiteral("ocrdesk.capture.info=true"));
    lines_.clear();
    previous_ = qInstallMessageHandler(&CaptureLog::Handle);
  }
  ~CaptureLog() { qInstallMessageHandler(previous_); }
  static QStringList Lines() {
    QMutexLocker lock(&mutex_);
    return lines_;
  }

private:
  static void Handle(QtMsgType, const QMessageLogContext& context, const QString& text) {
    if (context.category == nullptr || std::strcmp(context.category, "ocrdesk.capture") != 0) return;
    QMutexLocker lock(&mutex_);
    lines_ << text;
  }

  static inline QMutex mutex_;
  static inline QStringList lines_;
  QtMessageHandler previous_ = nullptr;
};

// The pointer rests in the middle of the output, over the picture.
QPoint MiddleOfTheOutput() {
  return QPoint(DevicePixels().width() / Scale() / 2, DevicePixels().height() / Scale() / 2);
}

TEST(KWinCapture, PictureIsTheScreenInDevicePixelsWithoutThePointer) {
  ASSERT_EQ(QGuiApplication::platformName(), qEnvironmentVariable("OCRDESK_TEST_PLATFORM"));
  Pointer pointer;
  pointer.MoveTo(MiddleOfTheOutput());
  QTest::qWait(200);
  CaptureLog log;
  const QImage picture = MakeSessionCapture()->Capture();
  EXPECT_TRUE(CaptureLog::Lines().isEmpty()) << CaptureLog::Lines().join(u'\n').toStdString();
  ASSERT_EQ(picture.size(), DevicePixels());
  EXPECT_EQ(picture, KnownPicture(DevicePixels(), 1));
}

// The pixels of `picture` that differ from the known picture, and the box around them.
QRect Differences(const QImage& picture, int* count) {
  const QImage known = KnownPicture(picture.size(), 1);
  QRect box;
  *count = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (picture.pixel(x, y) != known.pixel(x, y)) {
        box |= QRect(x, y, 1, 1);
        ++*count;
      }
  return box;
}

// Run without a desktop file that grants us KWin's interface.
TEST(KWinFallback, PortalGivesThePictureWhenKWinRefuses) {
  Pointer pointer;
  pointer.MoveTo(MiddleOfTheOutput());
  QTest::qWait(200);
  CaptureLog log;
  const QImage picture = MakeSessionCapture()->Capture();
  const QStringList lines = CaptureLog::Lines();
  ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
  EXPECT_TRUE(lines[0].contains(QLatin1String("org.kde.KWin.ScreenShot2.Error.NoAuthorized"))) << lines[0].toStdString();
  ASSERT_EQ(picture.size(), DevicePixels());
  // The portal draws the pointer in; nothing else may differ.
  int count = 0;
  const QRect box = Differences(picture, &count);
  const QRect pointer_area(MiddleOfTheOutput() * Scale() - QPoint(16, 16), QSize(96, 96));
  std::printf("the portal's picture differs from the screen in %d pixels, within (%d,%d %dx%d)\n", count, box.x(),
              box.y(), box.width(), box.height());
  EXPECT_TRUE(pointer_area.contains(box));
  // Were there none, the pointer-free picture of the other tests would prove nothing.
  EXPECT_GT(count, 0) << "the session shows no pointer";
}

// The whole command on KWin, from the button through the drag and double-click to the server. KWin
// puts the main window in the middle of the output, and the region is selected there: the window,
// hidden by the time the picture is taken, must not be in the crop. The drag is 101 x 61 logical
// pixels; at scale 1 that is a rectangle of 104 x 64 picture pixels.
TEST(KWinScreenshot, CommandSendsTheCropOfTheScreen) {
  Pointer pointer;
  test::WindowUnderTest t;
  TfrmMain& window = *t.window;
  QTest::qWait(300);
  const QPoint middle = MiddleOfTheOutput();
  pointer.MoveTo(middle + QPoint(50, 30));
  const QImage with_the_window = MakeSessionCapture()->Capture();
  QRect selection;
  bool driven = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (driven || !screen || !screen->windowHandle() || !screen->windowHandle()->isExposed()) return;
    driven = true;
    QTest::qWait(300);
    pointer.MoveTo(middle);
    pointer.Press();
    pointer.MoveTo(middle + QPoint(50, 30));
    pointer.MoveTo(middle + QPoint(101, 61));
    pointer.Release();
    selection = screen->SelectionInScrollCoordinates();
    pointer.MoveTo(middle + QPoint(40, 20));
    pointer.Press();
    pointer.Release();
    pointer.Press();
    pointer.Release();
  });
  driver.start(0);
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  driver.stop();

  ASSERT_TRUE(driven) << (t.driver.Messages().empty() ? std::string("no selection window")
                                                      : t.driver.Messages()[0].text.toStdString());
  if (Scale() == 1) {
    EXPECT_EQ(selection.size(), QSize(104, 64));
  }
  ASSERT_FALSE(selection.isEmpty());
  // The selection window is maximised, title bar and all, so the picture starts below the
  // output's top and the region is not where the pointer was on the output.
  ASSERT_NE(with_the_window.copy(selection), KnownPicture(DevicePixels(), 1).copy(selection))
      << "the main window was not over the region selected";
  const std::vector<test::ReceivedRequest> requests = t.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const QImage sent = SentPicture(requests[0]);
  ASSERT_EQ(sent.size(), selection.size());
  EXPECT_EQ(sent, KnownPicture(DevicePixels(), 1).copy(selection));
  EXPECT_EQ(window.Memo1->toPlainText(), test::TwoLineText());
}

// The known picture's pixel that a pixel of the screen shows: each pixel of it has colours of its own.
QPoint KnownPixelOf(QRgb colour) {
  const int blue = qBlue(colour);
  return {((blue >> 4) & 0x7) << 8 | qRed(colour), (blue & 0x7) << 8 | qGreen(colour)};
}

// The selection window as the screen shows it, taken with KWin's own interface while it is up: a
// maximised window with its title bar and label above the picture, which is the screen at one
// picture pixel per device pixel, shifted down by them and not magnified, whatever the scale.
TEST(KWinScreenshot, SelectionWindowShowsTheScreenUnmagnified) {
  test::WindowUnderTest t;
  QTest::qWait(300);
  const QSize output = DevicePixels();
  QImage on_screen;
  QPoint image1_in_window;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (!on_screen.isNull() || !screen || !screen->windowHandle() || !screen->windowHandle()->isExposed()) return;
    QTest::qWait(300); // KWin maps and maximises the window
    on_screen = MakeSessionCapture()->Capture();
    image1_in_window = screen->findChild<QWidget*>("Image1")->mapTo(screen, QPoint(0, 0));
    screen->close();
  });
  driver.start(20);
  QTest::mouseClick(t.window->Button2, Qt::LeftButton);
  driver.stop();

  ASSERT_EQ(on_screen.size(), output) << (t.driver.Messages().empty() ? std::string("no selection window")
                                                                      : t.driver.Messages()[0].text.toStdString());
  if (qEnvironmentVariableIsSet("OCRDESK_TEST_SAVE")) on_screen.save(qEnvironmentVariable("OCRDESK_TEST_SAVE"));
  const QPoint middle(output.width() / 2, output.height() / 2);
  const QPoint shift = middle - KnownPixelOf(on_screen.pixel(middle));
  std::printf("the picture starts at (%d,%d) on the screen, Image1 at (%d,%d) in the window\n", shift.x(), shift.y(),
              image1_in_window.x(), image1_in_window.y());
  // From its top-left pixel to well inside the scroll bars, the window shows the screen as it was.
  const QRect shown = QRect(QPoint(0, 0), output * 3 / 4).intersected(QRect(shift, output));
  ASSERT_FALSE(shown.isEmpty());
  EXPECT_EQ(shown.topLeft(), shift);
  EXPECT_EQ(on_screen.copy(shown), KnownPicture(output, 1).copy(shown.translated(-shift)));
  // Maximised from the output's left edge, and below the window's own widgets; never above them.
  EXPECT_EQ(shift.x(), image1_in_window.x() * Scale());
  EXPECT_GE(shift.y(), image1_in_window.y() * Scale());
  EXPECT_TRUE(t.server.Requests().empty());
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  return ocrdesk::test::StageTestMain(argc, argv, ocrdesk::Scale(), "kwin_session.sh");
}
