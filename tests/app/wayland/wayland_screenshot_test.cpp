// The screenshot command on a real (headless) Wayland desktop, through the real desktop portal: run by
// session.sh, which puts a known picture on each output. The pointer is a virtual one that the
// compositor moves, so the window gets the events a person's mouse would give it.
//
//   wayland_screenshot_test --write-picture PATH W H N   writes output N's picture (for session.sh)
//   wayland_screenshot_test [gtest options]             runs the tests inside the session
// The session's outputs are in OCRDESK_TEST_OUTPUTS ("1024x768,800x600"), the pointer helper in
// OCRDESK_VIRTUAL_POINTER, the Qt platform expected in OCRDESK_TEST_PLATFORM; with OCRDESK_TEST_GRIM set,
// grim saves a picture of the desktop with the selection window open there, to look at.

#include "TImage.h"
#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "application.h"
#include "capture_source.h"
#include "imaging/png_reader.h"
#include "imaging/png_writer.h"
#include "memory_stream.h"
#include "shared_objects.h"
#include "helpers/window_under_test.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

// Output n's picture: every pixel of an output differs from every other, and the outputs differ.
QImage KnownPicture(QSize size, int n) {
  QImage picture(size, QImage::Format_RGB888);
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x)
      picture.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (((x >> 8) & 0x7) << 4 | ((y >> 8) & 0x7)) + 8 * (n - 1)));
  }
  return picture;
}

std::vector<QSize> Outputs() {
  std::vector<QSize> sizes;
  for (const QString& size : qEnvironmentVariable("OCRDESK_TEST_OUTPUTS").split(u',', Qt::SkipEmptyParts)) {
    const QStringList wh = size.split(u'x');
    sizes.emplace_back(wh.value(0).toInt(), wh.value(1).toInt());
  }
  return sizes;
}

// The compositor's virtual pointer, moved in layout coordinates.
class Pointer {
public:
  Pointer() {
    helper_.start(qEnvironmentVariable("OCRDESK_VIRTUAL_POINTER"), {});
    if (!helper_.waitForStarted(5000) || !ReadLine("ready")) ADD_FAILURE() << "no virtual pointer";
    QSize layout;
    for (QSize size : Outputs())
      layout = QSize(layout.width() + size.width(), std::max(layout.height(), size.height()));
    Send(QStringLiteral("size %1 %2").arg(layout.width()).arg(layout.height()));
  }
  ~Pointer() {
    helper_.closeWriteChannel();
    helper_.waitForFinished(5000);
  }
  void MoveTo(QPoint at) { Send(QStringLiteral("move %1 %2").arg(at.x()).arg(at.y())); }
  void Press() { Send(QStringLiteral("press")); }
  void Release() { Send(QStringLiteral("release")); }

private:
  // Each command is on the compositor once answered; the client then needs a moment to read it.
  void Send(const QString& command) {
    helper_.write((command + u'\n').toUtf8());
    if (!ReadLine("ok")) ADD_FAILURE() << "pointer helper did not answer " << command.toStdString();
    QTest::qWait(40);
  }
  bool ReadLine(const char* expected) {
    while (!helper_.canReadLine()) {
      if (!helper_.waitForReadyRead(5000)) return false;
    }
    return helper_.readLine().trimmed() == expected;
  }

  QProcess helper_;
};

const std::string kPngBodyPrefix = "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C";

QImage SentPicture(const test::ReceivedRequest& request) {
  if (request.body.rfind(kPngBodyPrefix, 0) != 0) return {};
  const QByteArray png = QByteArray::fromBase64(
      QByteArray::fromPercentEncoding(QByteArray::fromStdString(request.body.substr(kPngBodyPrefix.size()))));
  const DecodedImage decoded =
      ReadPng(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.constData()), png.size()));
  QImage picture(static_cast<int>(decoded.width), static_cast<int>(decoded.height), QImage::Format_RGBA8888);
  for (int y = 0; y < picture.height(); ++y)
    std::memcpy(picture.scanLine(y), &decoded.rgba[static_cast<std::size_t>(y) * decoded.width * 4], decoded.width * 4);
  return picture.convertToFormat(QImage::Format_RGB888);
}

// Where the compositor put the focused window, frame included, in layout coordinates.
QRect FocusedWindowArea() {
  QProcess swaymsg;
  swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")});
  if (!swaymsg.waitForFinished(5000)) return {};
  std::vector<QJsonObject> nodes = {QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object()};
  while (!nodes.empty()) {
    const QJsonObject node = nodes.back();
    nodes.pop_back();
    if (node.value(QStringLiteral("focused")).toBool() && node.value(QStringLiteral("type")) != QStringLiteral("workspace")) {
      // "rect" leaves out the title bar above it, which "deco_rect" gives.
      const QJsonObject rect = node.value(QStringLiteral("rect")).toObject();
      const int title = node.value(QStringLiteral("deco_rect")).toObject().value(QStringLiteral("height")).toInt();
      return QRect(rect.value(QStringLiteral("x")).toInt(), rect.value(QStringLiteral("y")).toInt() - title,
                   rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt() + title);
    }
    for (const QString key : {QStringLiteral("nodes"), QStringLiteral("floating_nodes")})
      for (const QJsonValue child : node.value(key).toArray())
        nodes.push_back(child.toObject());
  }
  return {};
}

struct SeenWindow {
  QRect window_area;
  QSize picture_size;
  QPoint offset{1, 1};
  QRect selection;
};

TEST(WaylandScreenshot, FromButton2ThroughDragAndDoubleClickToTheServer) {
  ASSERT_EQ(QGuiApplication::platformName(), qEnvironmentVariable("OCRDESK_TEST_PLATFORM"));
  const std::vector<QSize> outputs = Outputs();
  ASSERT_FALSE(outputs.empty());
  Pointer pointer;
  // The portal's picture shows the pointer; it waits in a corner, away from the selection.
  pointer.MoveTo({outputs[0].width() - 8, outputs[0].height() - 8});
  test::WindowUnderTest t;
  TfrmMain& window = *t.window;
  // The compositor tiles the new window, resizing it after it first showed; the button's place is
  // known once that is done.
  QTest::qWait(300);

  // Press at layout (300, 200), drag to (401, 261): the rectangle is 104 x 64 from one pixel above
  // and left of the pressed pixel; the double-click lands inside it.
  SeenWindow seen;
  bool driven = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (driven || !screen || !screen->windowHandle() || !screen->windowHandle()->isExposed()) return;
    driven = true;
    QTest::qWait(300); // the compositor maps and maximises the window
    seen.window_area = FocusedWindowArea();
    if (qEnvironmentVariableIsSet("OCRDESK_TEST_GRIM"))
      QProcess::execute(QStringLiteral("grim"), {qEnvironmentVariable("OCRDESK_TEST_GRIM")});
    seen.picture_size = screen->findChild<QWidget*>("Image1")->size();
    seen.offset = screen->PictureOffset();
    pointer.MoveTo({300, 200});
    pointer.Press();
    pointer.MoveTo({350, 230});
    pointer.MoveTo({401, 261});
    pointer.Release();
    seen.selection = screen->SelectionInScrollCoordinates();
    pointer.MoveTo({340, 220});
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
  // Maximised, or where the compositor keeps it floating (Sway with an X11 window) as large: the
  // window, title bar included, covers the whole primary output.
  EXPECT_TRUE(seen.window_area.contains(QRect(QPoint(0, 0), outputs[0])))
      << seen.window_area.x() << "," << seen.window_area.y() << " " << seen.window_area.width() << "x"
      << seen.window_area.height();
  // 1:1 in device pixels: the picture is the primary output's size, shown unscaled.
  EXPECT_EQ(seen.picture_size, outputs[0]);
  EXPECT_EQ(seen.offset, QPoint(0, 0));
  EXPECT_EQ(seen.selection.size(), QSize(104, 64));
  EXPECT_TRUE(window.isVisible());
  const std::vector<test::ReceivedRequest> requests = t.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const QImage sent = SentPicture(requests[0]);
  ASSERT_EQ(sent.size(), QSize(104, 64));
  // The crop of the known picture under the rectangle, pixel for pixel.
  EXPECT_EQ(sent, KnownPicture(outputs[0], 1).copy(seen.selection));
  EXPECT_EQ(window.Memo1->toPlainText(), test::TwoLineText());
}

TEST(WaylandCapture, TheSessionsSourceGivesThePrimaryOutputsPicture) {
  const std::vector<QSize> outputs = Outputs();
  ASSERT_EQ(QGuiApplication::screens().size(), static_cast<qsizetype>(outputs.size()));
  const QImage picture = MakeSessionCapture()->Capture();
  EXPECT_EQ(picture.size(), outputs[0]);
  EXPECT_EQ(picture, KnownPicture(outputs[0], 1));
}

int WritePicture(const char* path, int width, int height, int n) {
  const QImage picture = KnownPicture(QSize(width, height), n);
  std::vector<std::uint8_t> png;
  WritePng(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), picture.constBits(),
           static_cast<std::size_t>(picture.bytesPerLine()), png);
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::WriteOnly)) return 1;
  return file.write(reinterpret_cast<const char*>(png.data()), static_cast<qint64>(png.size())) ==
                 static_cast<qint64>(png.size())
             ? 0
             : 1;
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--write-picture") == 0)
    return ocrdesk::WritePicture(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("OCRDESK_TEST_OUTPUTS")) {
    std::printf("SKIPPED: runs only inside tests/app/wayland/session.sh\n");
    return 0;
  }
  ocrdesk::Application application(argc, argv);
  return RUN_ALL_TESTS();
}
