// The screenshot command on a real (headless) Wayland desktop, through the real desktop portal: run by
// session.sh, which puts a known picture on each output. The pointer is a virtual one that the
// compositor moves, so the window gets the events a person's mouse would give it.
//
//   wayland_screenshot_test --write-picture PATH W H N   writes output N's picture (for session.sh)
//   wayland_screenshot_test [gtest options]             runs the tests inside the session
// The session's outputs are in OCRDESK_TEST_OUTPUTS ("1024x768,800x600", "1920x1080@1.5": device
// pixels and scale), the pointer helper in
// OCRDESK_VIRTUAL_POINTER, the Qt platform expected in OCRDESK_TEST_PLATFORM; with OCRDESK_TEST_GRIM set,
// grim saves a picture of the desktop with the selection window open there, to look at, and with
// OCRDESK_TEST_GRIM_SELECTION another once the rectangle is drawn.

#include "TImage.h"
#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "command_line.h"
#include "application.h"
#include "capture_source.h"
#include "portal_capture.h"
#include "imaging/png_reader.h"
#include "imaging/png_writer.h"
#include "memory_stream.h"
#include "shared_objects.h"
#include "helpers/window_under_test.h"
#include "stage_support.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

static void PrintTo(const QRect& r, std::ostream* os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
static void PrintTo(const QSize& s, std::ostream* os) {
  *os << "QSize(" << s.width() << ", " << s.height() << ")";
}
static void PrintTo(const QPoint& p, std::ostream* os) {
  *os << "QPoint(" << p.x() << ", " << p.y() << ")";
}

namespace ocrdesk {
namespace {

using test::FromPng;
using test::KnownPicture;
using test::MeanDifference;
using test::SentPicture;

struct Output {
  QSize size;        // device pixels
  qreal scale = 1.0; // device pixels per logical pixel
  QSize Logical() const { return {qRound(size.width() / scale), qRound(size.height() / scale)}; }
};

std::vector<Output> Outputs() {
  std::vector<Output> outputs;
  for (const QString& output : qEnvironmentVariable("OCRDESK_TEST_OUTPUTS").split(u',', Qt::SkipEmptyParts)) {
    const QStringList size_scale = output.split(u'@');
    const QStringList wh = size_scale.value(0).split(u'x');
    outputs.push_back({QSize(wh.value(0).toInt(), wh.value(1).toInt()),
                       size_scale.size() > 1 ? size_scale.value(1).toDouble() : 1.0});
  }
  return outputs;
}

// The compositor's virtual pointer, moved in layout (logical) coordinates to a fraction of a pixel.
class Pointer : public test::StagePointer {
public:
  Pointer() : StagePointer(qEnvironmentVariable("OCRDESK_VIRTUAL_POINTER"), Layout(), kSteps) {}

private:
  static QSize Layout() {
    QSize layout;
    for (const Output& output : Outputs())
      layout = QSize(layout.width() + output.Logical().width(), std::max(layout.height(), output.Logical().height()));
    return layout;
  }

  // Steps per logical pixel: fine enough to reach the middle of any device pixel at scale 1.25 or 1.5.
  static constexpr int kSteps = 64;
};

// Where the pointer goes to land on picture pixel p of a picture shown from `origin` (layout
// coordinates) at `scale` device pixels per logical pixel. Qt gives the window whole logical pixels,
// on Wayland rounded and on X11 cut down, so the pointer goes to the corner of the logical pixel that
// shows p, which both take for that pixel; `into` that logical pixel when given (a fraction).
QPointF PlaceOf(QPoint origin, QPoint p, qreal scale, qreal into = 0) {
  return QPointF(origin) + QPointF(std::floor(p.x() / scale) + into, std::floor(p.y() / scale) + into);
}

// The picture pixel the window sees for the pointer at PlaceOf(p): the first of the logical pixel's.
QPoint SeenPixel(QPoint p, qreal scale) {
  return {static_cast<int>(std::floor(std::floor(p.x() / scale) * scale)),
          static_cast<int>(std::floor(std::floor(p.y() / scale) * scale))};
}

// How many pixels of two pictures of the same size differ (all of them when the sizes differ).
qint64 DifferingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return std::max<qint64>(1, qint64(a.width()) * a.height());
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  qint64 differing = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int column = 0; column < x.width(); ++column)
      differing += (p[column] & 0xFFFFFF) != (q[column] & 0xFFFFFF);
  }
  return differing;
}

// The primary output as the compositor shows it now, in device pixels. The compositor draws the pointer
// into it once there is one, so it is taken before the test makes its pointer. At a
// fractional scale the compositor resamples the background, so the output does not show the known
// picture exactly; this is the picture the user sees and selects on.
QImage OnScreenPicture() {
  QProcess grim;
  grim.start(QStringLiteral("grim"), {QStringLiteral("-o"), QStringLiteral("HEADLESS-1"), QStringLiteral("-")});
  if (!grim.waitForFinished(10000) || grim.exitCode() != 0) return {};
  return FromPng(grim.readAllStandardOutput());
}

// Where the compositor put the focused window in layout coordinates: with its frame, and its inside.
struct WindowArea {
  QRect framed, inside;
};

WindowArea FocusedWindowArea() {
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
      const QRect framed(rect.value(QStringLiteral("x")).toInt(), rect.value(QStringLiteral("y")).toInt() - title,
                         rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt() + title);
      // "window_rect" is the client's own surface, within "rect" and its borders.
      const QJsonObject window = node.value(QStringLiteral("window_rect")).toObject();
      const QRect inside(rect.value(QStringLiteral("x")).toInt() + window.value(QStringLiteral("x")).toInt(),
                         rect.value(QStringLiteral("y")).toInt() + window.value(QStringLiteral("y")).toInt(),
                         window.value(QStringLiteral("width")).toInt(), window.value(QStringLiteral("height")).toInt());
      return {framed, inside};
    }
    for (const QString& key : {QStringLiteral("nodes"), QStringLiteral("floating_nodes")})
      for (const QJsonValue child : node.value(key).toArray())
        nodes.push_back(child.toObject());
  }
  return {};
}

bool WholeScale(qreal scale) {
  return scale == std::floor(scale);
}

struct SeenWindow {
  // The part of the picture the window shows, in the picture's pixels, and what the output shows there.
  QRect visible;
  QImage shown;
  WindowArea window_area;
  QSize picture_size;
  qreal ratio = 0;
  QPoint offset{1, 1};
  QRect selection;
  // Where the window's own events put the press and the last move before the release, in Image1's
  // logical pixels, fractions and all.
  QPointF pressed, dragged_to;
};

// The positions of the pointer events that reach a window, as the compositor gave them.
class WindowPointerLog : public QObject {
public:
  std::optional<QPointF> pressed, last_move;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress && !pressed)
      pressed = static_cast<QMouseEvent*>(event)->position();
    if (event->type() == QEvent::MouseMove && pressed) last_move = static_cast<QMouseEvent*>(event)->position();
    return QObject::eventFilter(watched, event);
  }
};

// The picture pixels the selection window was asked to select: pressed at `from`, dragged to `to`,
// in device pixels of the primary output. The rectangle reaches one pixel beyond both.
QRect ExpectedSelection(QPoint from, QPoint to, qreal scale) {
  const QPoint a = SeenPixel(from, scale), b = SeenPixel(to, scale);
  return QRect(a - QPoint(1, 1), b + QPoint(1, 1));
}

// Drives the selection window once it is on the screen, from a timer that fires inside its modal
// loop: press on picture pixel `from`, drag to `to`, release, double-click inside the rectangle.
// Notes what the window looked like on the way.
class SessionSelection {
public:
  SessionSelection(Pointer& pointer, Output primary, QPoint from, QPoint to, qreal into = 0)
      : pointer_(pointer), primary_(primary), from_(from), to_(to), into_(into) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(0);
  }
  bool Driven() const { return driven_; }
  const SeenWindow& Seen() const { return seen_; }

private:
  void Poll() {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (driven_ || !screen || !screen->windowHandle() || !screen->windowHandle()->isExposed()) return;
    driven_ = true;
    timer_.stop();
    QTest::qWait(300); // the compositor maps and maximises the window
    seen_.window_area = FocusedWindowArea();
    if (qEnvironmentVariableIsSet("OCRDESK_TEST_GRIM"))
      QProcess::execute(QStringLiteral("grim"), {qEnvironmentVariable("OCRDESK_TEST_GRIM")});
    QWidget& image1 = *screen->findChild<QWidget*>("Image1");
    seen_.picture_size = image1.size();
    seen_.ratio = screen->PixelRatio();
    seen_.offset = screen->PictureOffset();
    const qreal scale = primary_.scale;
    const QPoint origin = seen_.window_area.inside.topLeft() + image1.mapTo(screen, QPoint(0, 0));
    const QRect visible = image1.visibleRegion().boundingRect();
    seen_.visible = QRect(visible.topLeft() * scale, visible.size() * scale);
    seen_.shown = OnScreenPicture().copy(seen_.visible.translated(origin * scale));
    WindowPointerLog log;
    screen->windowHandle()->installEventFilter(&log);
    pointer_.MoveTo(PlaceOf(origin, from_, scale, into_));
    pointer_.Press();
    pointer_.MoveTo(PlaceOf(origin, (from_ + to_) / 2, scale, into_));
    pointer_.MoveTo(PlaceOf(origin, to_, scale, into_));
    pointer_.Release();
    screen->windowHandle()->removeEventFilter(&log);
    seen_.selection = screen->SelectionInScrollCoordinates();
    const QPointF image1_in_window = image1.mapTo(screen, QPoint(0, 0));
    seen_.pressed = log.pressed.value_or(QPointF(-1, -1)) - image1_in_window;
    seen_.dragged_to = log.last_move.value_or(QPointF(-1, -1)) - image1_in_window;
    if (qEnvironmentVariableIsSet("OCRDESK_TEST_GRIM_SELECTION"))
      QProcess::execute(QStringLiteral("grim"), {qEnvironmentVariable("OCRDESK_TEST_GRIM_SELECTION")});
    pointer_.MoveTo(PlaceOf(origin, (from_ + to_) / 2, scale));
    pointer_.Press();
    pointer_.Release();
    pointer_.Press();
    pointer_.Release();
  }

  Pointer& pointer_;
  Output primary_;
  QPoint from_, to_;
  qreal into_;
  QTimer timer_;
  bool driven_ = false;
  SeenWindow seen_;
};

TEST(WaylandScreenshot, FromButton2ThroughDragAndDoubleClickToTheServer) {
  ASSERT_EQ(QGuiApplication::platformName(), qEnvironmentVariable("OCRDESK_TEST_PLATFORM"));
  const std::vector<Output> outputs = Outputs();
  ASSERT_FALSE(outputs.empty());
  const Output primary = outputs[0];
  const QImage on_screen = OnScreenPicture();
  ASSERT_EQ(on_screen.size(), primary.size);
  // At a whole scale the output shows the known picture exactly, so the crop can be checked against it.
  if (WholeScale(primary.scale)) {
    ASSERT_EQ(DifferingPixels(on_screen, KnownPicture(primary.size, 1)), 0);
  }
  Pointer pointer;
  // The portal's picture shows the pointer; it waits in a corner, away from the selection.
  pointer.MoveTo(QPoint(primary.Logical().width() - 8, primary.Logical().height() - 8));
  test::WindowUnderTest t;
  TfrmMain& window = *t.window;
  // The compositor tiles the new window, resizing it after it first showed; the button's place is
  // known once that is done.
  QTest::qWait(300);

  // Press on picture pixel (300, 200), drag to (401, 261): the rectangle is 104 x 64 from one pixel
  // above and left of the pressed pixel; the double-click lands inside it.
  const QPoint from(300, 200), to(401, 261);
  SessionSelection selection(pointer, primary, from, to);
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  const bool driven = selection.Driven();
  const SeenWindow& seen = selection.Seen();

  ASSERT_TRUE(driven) << (t.driver.Messages().empty() ? std::string("no selection window")
                                                      : t.driver.Messages()[0].text.toStdString());
  // Maximised, or where the compositor keeps it floating (Sway with an X11 window) as large: the
  // window, title bar included, covers the whole primary output.
  const QRect framed = seen.window_area.framed;
  EXPECT_TRUE(framed.contains(QRect(QPoint(0, 0), primary.Logical())))
      << framed.x() << "," << framed.y() << " " << framed.width() << "x" << framed.height();
  // One picture pixel per device pixel: the picture, of the output's device pixels, takes as many
  // logical pixels as the output has.
  EXPECT_EQ(seen.ratio, primary.scale);
  EXPECT_EQ(seen.picture_size, primary.Logical());
  EXPECT_EQ(seen.offset, QPoint(0, 0));
  // What the window shows is the screen as it was, not magnified. A Wayland client at a whole scale
  // draws each device pixel itself; an X11 client, or any at a fractional scale, is resampled by
  // the compositor.
  const QImage under = on_screen.copy(seen.visible);
  if (QGuiApplication::platformName() == QLatin1String("wayland") && WholeScale(primary.scale)) {
    EXPECT_EQ(DifferingPixels(seen.shown, under), 0);
  }
  EXPECT_LT(MeanDifference(seen.shown, under), 2.0);
  const QRect expected = ExpectedSelection(from, to, primary.scale);
  EXPECT_EQ(seen.selection, expected);
  EXPECT_TRUE(window.isVisible());
  const std::vector<test::ReceivedRequest> requests = t.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const QImage sent = SentPicture(requests[0]);
  ASSERT_EQ(sent.size(), expected.size());
  // The crop of the screen under the rectangle, pixel for pixel.
  EXPECT_EQ(DifferingPixels(sent, on_screen.copy(expected)), 0);
  EXPECT_EQ(window.Memo1->toPlainText(), test::TwoLineText());
}

// The device pixel under a logical place, as the window must take it: rounded down, a quarter of a
// pixel is not a pixel.
QPoint DevicePixelUnder(QPointF logical, qreal scale) {
  return {static_cast<int>(std::floor(logical.x() * scale)), static_cast<int>(std::floor(logical.y() * scale))};
}

// The pointer three quarters into a logical pixel, as a mouse on a Wayland desktop often is: the
// compositor gives the window the fraction, and the rectangle starts and ends at the device pixel
// under the pointer, not the next one, at any scale.
TEST(WaylandScreenshot, APointerBetweenPixelsSelectsTheDevicePixelUnderIt) {
  if (QGuiApplication::platformName() != QLatin1String("wayland")) GTEST_SKIP() << "X11 pointers have whole pixels only";
  const std::vector<Output> outputs = Outputs();
  ASSERT_FALSE(outputs.empty());
  const Output primary = outputs[0];
  Pointer pointer;
  pointer.MoveTo(QPoint(primary.Logical().width() - 8, primary.Logical().height() - 8));
  test::WindowUnderTest t;
  QTest::qWait(300);
  // Three quarters is a whole number of the pointer helper's steps and of the protocol's 1/256.
  SessionSelection selection(pointer, primary, {300, 200}, {401, 261}, 0.75);
  QTest::mouseClick(t.window->Button2, Qt::LeftButton);
  ASSERT_TRUE(selection.Driven()) << (t.driver.Messages().empty() ? std::string("no selection window")
                                                                  : t.driver.Messages()[0].text.toStdString());
  const SeenWindow& seen = selection.Seen();
  ASSERT_EQ(seen.offset, QPoint(0, 0));
  std::printf("at scale %g the window got the press at (%g,%g) and the drag to (%g,%g)\n", primary.scale,
              seen.pressed.x(), seen.pressed.y(), seen.dragged_to.x(), seen.dragged_to.y());
  // The compositor gives fractions, or this would prove nothing.
  EXPECT_NE(seen.pressed.y(), std::floor(seen.pressed.y()));
  const QPoint a = DevicePixelUnder(seen.pressed, primary.scale), b = DevicePixelUnder(seen.dragged_to, primary.scale);
  EXPECT_EQ(seen.selection, QRect(a - QPoint(1, 1), b + QPoint(1, 1)));
  const std::vector<test::ReceivedRequest> requests = t.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(SentPicture(requests[0]).size(), seen.selection.size());
}

// `ocrdesk --screenshot`, as a desktop shortcut starts it: the recognised text ends on the session's
// clipboard, for any program to paste.
TEST(WaylandScreenshot, TheShortcutsTextIsOnTheClipboard) {
  const std::vector<Output> outputs = Outputs();
  ASSERT_FALSE(outputs.empty());
  if (QStandardPaths::findExecutable(QStringLiteral("wl-paste")).isEmpty()) GTEST_SKIP() << "wl-paste (wl-clipboard) is not installed";
  Pointer pointer;
  pointer.MoveTo(QPoint(outputs[0].Logical().width() - 8, outputs[0].Logical().height() - 8));
  test::WindowUnderTest t;
  QTest::qWait(300);
  SessionSelection selection(pointer, outputs[0], {300, 200}, {401, 261});
  StartCommand(*t.window, StartMode::Screenshot);
  ASSERT_TRUE(QTest::qWaitFor([&t] { return t.server.Requests().size() == 1 && t.window->isVisible(); }, 20000))
      << (t.driver.Messages().empty() ? std::string("no request") : t.driver.Messages()[0].text.toStdString());
  EXPECT_TRUE(selection.Driven());
  EXPECT_EQ(t.window->Memo1->toPlainText(), test::TwoLineText());
  const QString expected = QStringLiteral("第一行文字\nsecond line");
  QString pasted;
  // On Wayland the text is set once the main window has the focus again.
  const bool pasted_in_time = QTest::qWaitFor([&] { return (pasted = test::Pasted()) == expected; }, 5000);
  EXPECT_TRUE(pasted_in_time) << "wl-paste gave \"" << pasted.toStdString() << "\"";
}

// The permission store as the portal keeps its screenshot answers: table "screenshot", entry
// "screenshot", one list of answers per program ("" for every program outside a sandbox).
QDBusMessage PermissionStoreCall(const QString& method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.impl.portal.PermissionStore"), QStringLiteral("/org/freedesktop/impl/portal/PermissionStore"),
      QStringLiteral("org.freedesktop.impl.portal.PermissionStore"), method);
  call.setArguments(arguments);
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
}

// The programs that have a stored screenshot answer.
QStringList ProgramsWithAnAnswer() {
  const QDBusMessage reply = PermissionStoreCall(QStringLiteral("Lookup"), {QStringLiteral("screenshot"), QStringLiteral("screenshot")});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  QMap<QString, QStringList> answers;
  reply.arguments().first().value<QDBusArgument>() >> answers;
  return answers.keys();
}

// The command the refusal message gives, run as the user would run it, forgets the stored "no" of
// programs outside a sandbox and nothing else.
TEST(WaylandPermission, TheResetCommandForgetsAStoredNo) {
  for (const auto& [program, answer] : {std::pair{QString(), QStringLiteral("no")},
                                        std::pair{QStringLiteral("org.example.Other"), QStringLiteral("yes")}}) {
    const QDBusMessage stored = PermissionStoreCall(
        QStringLiteral("SetPermission"), {QStringLiteral("screenshot"), true, QStringLiteral("screenshot"), program,
                                          QStringList{answer}});
    ASSERT_EQ(stored.type(), QDBusMessage::ReplyMessage) << stored.errorMessage().toStdString();
  }
  ASSERT_EQ(ProgramsWithAnAnswer(), (QStringList{QString(), QStringLiteral("org.example.Other")}));
  const int status = QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), ScreenshotPermissionResetCommand()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ProgramsWithAnAnswer(), QStringList{QStringLiteral("org.example.Other")});
}

TEST(WaylandCapture, TheSessionsSourceGivesThePrimaryOutputsPicture) {
  const std::vector<Output> outputs = Outputs();
  ASSERT_EQ(QGuiApplication::screens().size(), static_cast<qsizetype>(outputs.size()));
  const QImage on_screen = OnScreenPicture();
  if (WholeScale(outputs[0].scale)) {
    ASSERT_EQ(DifferingPixels(on_screen, KnownPicture(outputs[0].size, 1)), 0);
  }
  const QImage picture = MakeSessionCapture()->Capture();
  EXPECT_EQ(picture.size(), outputs[0].size);
  EXPECT_EQ(picture.devicePixelRatio(), outputs[0].scale);
  EXPECT_EQ(DifferingPixels(picture, on_screen), 0);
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
