/*
 * Gives tests on a real compositor a picture to look for, a pointer to drive and a way to start.
 * One run of the program shows the known picture full screen and prints "shown", while another
 * runs the tests, which compare captured or uploaded images with the same picture computed afresh.
 * The pointer lives in a helper process that takes one text command per line and must answer each
 * before the next is sent.
 */
#include "stage_support.h"

#include "application.h"
#include "imaging/png_reader.h"

#include <QApplication>
#include <QPainter>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>

namespace ocrdesk::test {

// Each pixel encodes its own position: red and green hold the low eight bits of x and y, blue the
// next three bits of each. With n = 1, pixel (300, 600) is red 44, green 88, blue 1 << 4 | 2 = 18;
// n = 2 makes that blue 26. Positions repeat from 2048 on.
QImage KnownPicture(QSize size, int n) {
  QImage picture(size, QImage::Format_RGB888);
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x)
      picture.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (((x >> 8) & 0x7) << 4 | ((y >> 8) & 0x7)) + 8 * (n - 1)));
  }
  return picture;
}

// Averaged over all colour bytes. Images of different sizes, or null ones, score 255, the largest
// difference possible, so a failed capture cannot pass as a match.
double MeanDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 255;
  const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    const uchar* p = x.constScanLine(row);
    const uchar* q = y.constScanLine(row);
    for (int i = 0; i < x.width() * 3; ++i)
      sum += std::abs(int(p[i]) - int(q[i]));
  }
  return sum / (double(x.width()) * x.height() * 3);
}

// A PNG that cannot be decoded gives a null image instead of an exception.
QImage FromPng(const QByteArray& png) {
  DecodedImage decoded;
  try {
    decoded = ReadPng(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                                    static_cast<std::size_t>(png.size())));
  } catch (const std::exception&) {
    return {};
  }
  QImage picture(static_cast<int>(decoded.width), static_cast<int>(decoded.height), QImage::Format_RGBA8888);
  for (int y = 0; y < picture.height(); ++y)
    std::memcpy(picture.scanLine(y), &decoded.rgba[static_cast<std::size_t>(y) * decoded.width * 4], decoded.width * 4);
  // Same format as KnownPicture, since QImage's == also compares formats.
  return picture.convertToFormat(QImage::Format_RGB888);
}

// Percent-encoding is undone before base64, whose +, / and = may be escaped in a form body. A body
// with another beginning gives a null image.
QImage SentPicture(const ReceivedRequest& request) {
  static const std::string prefix = "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C";
  if (request.body.rfind(prefix, 0) != 0) return {};
  return FromPng(QByteArray::fromBase64(
      QByteArray::fromPercentEncoding(QByteArray::fromStdString(request.body.substr(prefix.size())))));
}

// Positions go to the helper in 1/steps of a unit: with steps 4, x = 10.25 is sent as 41. The
// layout is scaled alike.
StagePointer::StagePointer(const QString& helper, std::optional<QSize> layout, int steps) : steps_(steps) {
  helper_.start(helper, {});
  if (!helper_.waitForStarted(5000) || !ReadLine("ready")) ADD_FAILURE() << "no pointer from " << helper.toStdString();
  if (layout) Send(QStringLiteral("size %1 %2").arg(layout->width() * steps_).arg(layout->height() * steps_));
}

StagePointer::~StagePointer() {
  helper_.closeWriteChannel();
  helper_.waitForFinished(5000);
}

void StagePointer::MoveTo(QPointF at) {
  Send(QStringLiteral("move %1 %2").arg(qRound(at.x() * steps_)).arg(qRound(at.y() * steps_)));
}

void StagePointer::Press() {
  Send(QStringLiteral("press"));
}

void StagePointer::Release() {
  Send(QStringLiteral("release"));
}

// Each command is on the compositor once answered; the client then needs a moment to read it.
void StagePointer::Send(const QString& command) {
  helper_.write((command + u'\n').toUtf8());
  if (!ReadLine("ok")) ADD_FAILURE() << "pointer helper did not answer " << command.toStdString();
  QTest::qWait(40);
}

// Waits up to 5 s for each piece of output, and consumes the line even if it is not the expected
// one.
bool StagePointer::ReadLine(const char* expected) {
  while (!helper_.canReadLine()) {
    if (!helper_.waitForReadyRead(5000)) return false;
  }
  return helper_.readLine().trimmed() == expected;
}

QString Pasted() {
  QProcess paste;
  paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
  // Events must keep running here: if this process owns the clipboard, it has to serve wl-paste
  // itself.
  if (!QTest::qWaitFor([&paste] { return paste.state() == QProcess::NotRunning; }, 5000)) {
    paste.kill();
    paste.waitForFinished();
    return {};
  }
  return QString::fromUtf8(paste.readAllStandardOutput());
}

namespace {

class PictureWindow : public QWidget {
public:
  explicit PictureWindow(QImage picture) : picture_(std::move(picture)) { setCursor(Qt::IBeamCursor); }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), picture_);
  }

private:
  QImage picture_;
};

} // namespace

int ShowPicture(int argc, char** argv, int width, int height, qreal scale) {
  QApplication application(argc, argv);
  QImage picture = KnownPicture(QSize(width, height), 1);
  // At scale 2, a 1920-pixel-wide picture covers 960 logical units, one picture pixel per device
  // pixel.
  picture.setDevicePixelRatio(scale);
  PictureWindow window(picture);
  window.showFullScreen();
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (window.windowHandle() == nullptr || !window.windowHandle()->isExposed()) return;
    check.stop();
    // A frame or two for the compositor to show it.
    QTimer::singleShot(300, [] { std::printf("shown\n"); std::fflush(stdout); });
  });
  check.start(20);
  return application.exec();
}

int StageTestMain(int argc, char** argv, qreal scale, const char* session) {
  if (argc == 5 && std::strcmp(argv[1], "--show-picture") == 0)
    return ShowPicture(argc, argv, std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  ::testing::InitGoogleTest(&argc, argv);
  // An unset scale variable reads as 0, so a run outside the session ends successfully without
  // tests.
  if (scale <= 0) {
    std::printf("SKIPPED: runs only inside tests/app/wayland/%s\n", session);
    return 0;
  }
  Application application(argc, argv);
  return RUN_ALL_TESTS();
}

} // namespace ocrdesk::test
