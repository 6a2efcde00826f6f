// The screenshot command on a real (headless) GNOME Shell, through the desktop portal and its GNOME
// backend, with GNOME Shell's own permission dialog answered by keys as a person would: run by
// gnome_session.sh, whose monitor shows a known picture. Pointer and keys come through mutter's
// RemoteDesktop interface (gnome_input.py), which also says when the portal has asked for a dialog.
//
//   gnome_screenshot_test --show-picture W H SCALE   shows the picture full screen (for gnome_session.sh)
//   gnome_screenshot_test [gtest options]             runs the tests inside the session
// The monitor's scale is in OCRDESK_GNOME_SCALE, the input helper in OCRDESK_GNOME_DRIVER, the Qt
// platform expected in OCRDESK_TEST_PLATFORM. Each session starts with an empty permission store,
// and the tests of one suite run in order in one session: later ones find what earlier ones stored.

#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "application.h"
#include "capture_source.h"
#include "command_line.h"
#include "helpers/window_under_test.h"
#include "portal_capture.h"
#include "stage_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

static void PrintTo(const QRect& r, std::ostream* os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
static void PrintTo(const QSize& s, std::ostream* os) {
  *os << "QSize(" << s.width() << ", " << s.height() << ")";
}

namespace ocrdesk {
namespace {

using test::SentPicture;

// The picture the session shows.
QImage KnownPicture(QSize size) {
  return test::KnownPicture(size, 1);
}

qreal Scale() {
  return qEnvironmentVariable("OCRDESK_GNOME_SCALE").toDouble();
}

QSize DevicePixels() {
  return QSize(1920, 1080);
}

// The pointer rests in the middle of the monitor, in the desktop's logical pixels.
QPointF MiddleOfTheMonitor() {
  return QPointF(DevicePixels().width() / Scale() / 2, DevicePixels().height() / Scale() / 2);
}

// The device pixel under a pointer at a logical position.
QPoint DevicePixelAt(QPointF logical) {
  return {static_cast<int>(std::floor(logical.x() * Scale())), static_cast<int>(std::floor(logical.y() * Scale()))};
}

// The session's pointer and keyboard, and what the portal has asked its backends for. Commands are
// answered at once, except "await", which is answered when the portal asks: it is started and
// polled, since the program under test asks the portal from this same thread.
class Desktop {
public:
  Desktop() {
    helper_.start(QStringLiteral("/usr/bin/python3"), {qEnvironmentVariable("OCRDESK_GNOME_DRIVER")});
    if (!helper_.waitForStarted(5000) || ReadLine() != "ready") ADD_FAILURE() << "no RemoteDesktop input";
  }
  ~Desktop() {
    helper_.closeWriteChannel();
    helper_.waitForFinished(5000);
  }
  void MoveTo(QPointF at) { Expect(QStringLiteral("move %1 %2").arg(at.x()).arg(at.y())); }
  void Press() { Expect(QStringLiteral("press")); }
  void Release() { Expect(QStringLiteral("release")); }
  void Key(const QString& name) { Expect(QStringLiteral("key ") + name); }
  int Calls(const QString& method) {
    Write(QStringLiteral("calls ") + method);
    return ReadLine().toInt();
  }

  // Starts waiting for the portal to ask its backend for `method`; Awaited() then says whether it
  // has, and once it has, its dialog has had time to come up.
  void StartAwait(const QString& method) {
    Write(QStringLiteral("await ") + method);
    awaiting_ = method;
  }
  enum class Await { Pending, Asked, NotAsked };
  Await Awaited() {
    if (!helper_.canReadLine() && !helper_.waitForReadyRead(0)) return Await::Pending;
    if (!helper_.canReadLine()) return Await::Pending;
    const QByteArray answer = helper_.readLine().trimmed();
    if (answer == "ok") return Await::Asked;
    ADD_FAILURE() << "the portal did not ask for " << awaiting_.toStdString() << ": " << answer.toStdString();
    return Await::NotAsked;
  }

private:
  void Write(const QString& command) { helper_.write((command + u'\n').toUtf8()); }
  void Expect(const QString& command) {
    Write(command);
    if (ReadLine() != "ok") ADD_FAILURE() << "input helper did not answer " << command.toStdString();
    QTest::qWait(40);
  }
  QByteArray ReadLine() {
    while (!helper_.canReadLine()) {
      if (!helper_.waitForReadyRead(5000)) return {};
    }
    return helper_.readLine().trimmed();
  }

  QProcess helper_;
  QString awaiting_;
};

// What the permission store holds for screenshots, as gdbus prints it.
std::string StoredScreenshotAnswer() {
  QProcess gdbus;
  gdbus.start(QStringLiteral("gdbus"),
              {"call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
               "/org/freedesktop/impl/portal/PermissionStore", "--method",
               "org.freedesktop.impl.portal.PermissionStore.Lookup", "screenshot", "screenshot"});
  gdbus.waitForFinished(5000);
  return (gdbus.readAllStandardOutput() + gdbus.readAllStandardError()).trimmed().toStdString();
}

// Where `picture` differs from the known picture, to tell a dialog left in it from a pointer or a
// shifted picture; saved to OCRDESK_TEST_SAVE when set, to look at.
std::string Differences(const QImage& picture) {
  if (qEnvironmentVariableIsSet("OCRDESK_TEST_SAVE")) picture.save(qEnvironmentVariable("OCRDESK_TEST_SAVE"));
  const QImage known = KnownPicture(picture.size());
  QRect box;
  int count = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (picture.pixel(x, y) != known.pixel(x, y)) {
        box |= QRect(x, y, 1, 1);
        ++count;
      }
  return std::to_string(count) + " pixels differ, within (" + std::to_string(box.x()) + "," + std::to_string(box.y()) +
         " " + std::to_string(box.width()) + "x" + std::to_string(box.height()) + ")";
}

// Answers GNOME Shell's "Allow Applications to Take Screenshots?", where Deny has the focus.
void Allow(Desktop& desktop) {
  desktop.Key(QStringLiteral("Tab"));
  desktop.Key(QStringLiteral("Return"));
}

// Once the selection window is on the screen: drags 101 x 61 logical pixels from the middle of the
// monitor, notes the selection, and double-clicks inside it. Run from a timer inside the window's
// modal loop; false while there is no window to drive.
bool SelectWhenShown(Desktop& desktop, QRect* selection) {
  auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
  if (!screen || !screen->windowHandle() || !screen->windowHandle()->isExposed()) return false;
  QTest::qWait(300);
  const QPointF middle = MiddleOfTheMonitor();
  desktop.MoveTo(middle);
  desktop.Press();
  desktop.MoveTo(middle + QPoint(50, 30));
  desktop.MoveTo(middle + QPoint(101, 61));
  desktop.Release();
  *selection = screen->SelectionInScrollCoordinates();
  desktop.MoveTo(middle + QPoint(40, 20));
  desktop.Press();
  desktop.Release();
  desktop.Press();
  desktop.Release();
  return true;
}

// The whole command, from the button through the permission dialog, the drag and the double-click
// to the server. The selection window is maximised, its picture starts wherever GNOME puts it; the
// crop is compared with the known picture at the selection's own coordinates.
TEST(GnomeScreenshot, FirstPressAsksAndAllowSendsTheCrop) {
  ASSERT_EQ(QGuiApplication::platformName(), qEnvironmentVariable("OCRDESK_TEST_PLATFORM"));
  ASSERT_EQ(Scale(), 1);
  ASSERT_NE(StoredScreenshotAnswer().find("No entry for screenshot"), std::string::npos)
      << "the session's permission store is not empty: " << StoredScreenshotAnswer();
  Desktop desktop;
  test::WindowUnderTest t;
  TfrmMain& window = *t.window;
  QTest::qWait(300);
  enum class Step { Asking, Answered, Driven, Failed } step = Step::Asking;
  QRect selection;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (step == Step::Asking) {
      const Desktop::Await asked = desktop.Awaited();
      if (asked == Desktop::Await::Pending) return;
      if (asked == Desktop::Await::NotAsked) {
        step = Step::Failed;
        return;
      }
      Allow(desktop);
      step = Step::Answered;
      return;
    }
    if (step == Step::Answered && SelectWhenShown(desktop, &selection)) step = Step::Driven;
  });
  desktop.StartAwait(QStringLiteral("AccessDialog"));
  driver.start(20);
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  driver.stop();

  ASSERT_EQ(step, Step::Driven) << (t.driver.Messages().empty() ? std::string("no selection window")
                                                                : t.driver.Messages()[0].text.toStdString());
  EXPECT_NE(StoredScreenshotAnswer().find("'': ['yes']"), std::string::npos) << StoredScreenshotAnswer();
  EXPECT_EQ(selection.size(), QSize(104, 64));
  const std::vector<test::ReceivedRequest> requests = t.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const QImage sent = SentPicture(requests[0]);
  ASSERT_EQ(sent.size(), selection.size());
  EXPECT_EQ(sent, KnownPicture(DevicePixels()).copy(selection));
  EXPECT_EQ(window.Memo1->toPlainText(), test::TwoLineText());
}

// Runs after the first press: with "yes" stored the portal asks nobody, and the picture is the
// whole monitor as it shows, no dialog fading out in it.
TEST(GnomeScreenshot, StoredAllowGivesThePictureWithoutADialog) {
  ASSERT_NE(StoredScreenshotAnswer().find("'': ['yes']"), std::string::npos)
      << "nothing stored by the first press: " << StoredScreenshotAnswer();
  Desktop desktop;
  QElapsedTimer clock;
  clock.start();
  const QImage picture = MakeSessionCapture()->Capture();
  std::printf("a screenshot with the permission stored took %lld ms\n", static_cast<long long>(clock.elapsed()));
  EXPECT_EQ(desktop.Calls(QStringLiteral("AccessDialog")), 0);
  ASSERT_EQ(picture.size(), DevicePixels());
  EXPECT_EQ(picture, KnownPicture(DevicePixels())) << Differences(picture);
}

// `ocrdesk --screenshot`, as a desktop shortcut starts it, with "yes" stored: the recognised text
// ends on the session's clipboard, for any program to paste.
TEST(GnomeScreenshot, TheShortcutsTextIsOnTheClipboard) {
  if (QStandardPaths::findExecutable(QStringLiteral("wl-paste")).isEmpty()) GTEST_SKIP() << "wl-paste (wl-clipboard) is not installed";
  Desktop desktop;
  test::WindowUnderTest t;
  QTest::qWait(300);
  QRect selection;
  bool driven = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (!driven) driven = SelectWhenShown(desktop, &selection);
  });
  driver.start(20);
  StartCommand(*t.window, StartMode::Screenshot);
  ASSERT_TRUE(QTest::qWaitFor([&t] { return t.server.Requests().size() == 1 && t.window->isVisible(); }, 20000))
      << (t.driver.Messages().empty() ? std::string("no request") : t.driver.Messages()[0].text.toStdString());
  driver.stop();
  EXPECT_TRUE(driven);
  EXPECT_EQ(desktop.Calls(QStringLiteral("AccessDialog")), 0);
  EXPECT_EQ(t.window->Memo1->toPlainText(), test::TwoLineText());
  const QString expected = QStringLiteral("第一行文字\nsecond line");
  // The text is set once the main window has the keyboard again, and mutter takes it only from the
  // program with the keyboard. Without a clipboard protocol of its own here, wl-paste takes the
  // keyboard itself to read the clipboard, so it must not come before mutter has taken the text.
  ASSERT_TRUE(QTest::qWaitFor([&t] { return t.window->isActiveWindow(); }, 5000)) << "the main window never came back";
  QTest::qWait(500);
  QString pasted;
  const bool pasted_in_time = QTest::qWaitFor([&] { return (pasted = test::Pasted()) == expected; }, 5000);
  EXPECT_TRUE(pasted_in_time) << "wl-paste gave \"" << pasted.toStdString() << "\"";
}

// Answers the dialogs of one screenshot in order: each step waits for the portal (or its backend)
// to ask for `method` and then acts, as a person would once the dialog is up. Run from a timer
// while the program under test waits for the portal.
struct DialogStep {
  QString method;
  std::function<void(Desktop&)> act;
};
class DialogScript {
public:
  DialogScript(Desktop& desktop, std::vector<DialogStep> steps) : desktop_(desktop), steps_(std::move(steps)) {
    if (!steps_.empty()) desktop_.StartAwait(steps_[0].method);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(20);
  }
  // How many steps were done; all of them unless the portal skipped a dialog.
  std::size_t Done() const { return done_; }

private:
  void Poll() {
    if (done_ == steps_.size() || failed_) return;
    const Desktop::Await asked = desktop_.Awaited();
    if (asked == Desktop::Await::Pending) return;
    if (asked == Desktop::Await::NotAsked) {
      failed_ = true;
      return;
    }
    steps_[done_].act(desktop_);
    if (++done_ < steps_.size()) desktop_.StartAwait(steps_[done_].method);
  }

  Desktop& desktop_;
  std::vector<DialogStep> steps_;
  std::size_t done_ = 0;
  bool failed_ = false;
  QTimer timer_;
};

void Click(Desktop& desktop, QPoint at) {
  desktop.MoveTo(at);
  desktop.Press();
  desktop.Release();
}

// The GNOME backend's dialog, centred on the 1920x1080 monitor at scale 1: "Take Screenshot" at the
// right of its header bar, then the preview's "Share" at the same place. Keys do not reach either
// button: the focus starts on the first option, and on "Cancel" in the preview.
const QPoint kTakeScreenshotButton(1120, 378);
const QPoint kShareButton(1162, 378);

std::vector<DialogStep> DesktopsOwnDialog() {
  return {{QStringLiteral("Screenshot"), [](Desktop& d) { Click(d, kTakeScreenshotButton); }},
          // The picture is taken with the dialog hidden; the preview comes up just after.
          {QStringLiteral("Shell.Screenshot"), [](Desktop& d) {
             QTest::qWait(700);
             Click(d, kShareButton);
           }}};
}

// Deny in GNOME Shell's dialog is stored, and the portal refuses; asked once more interactively,
// the portal shows its GNOME backend's own dialog, whose shared picture is the whole screen.
TEST(GnomeDenied, DenyThenTheDesktopsOwnDialogGivesThePicture) {
  ASSERT_EQ(Scale(), 1);
  ASSERT_NE(StoredScreenshotAnswer().find("No entry for screenshot"), std::string::npos) << StoredScreenshotAnswer();
  Desktop desktop;
  std::vector<DialogStep> steps = {{QStringLiteral("AccessDialog"), [](Desktop& d) { d.Key(QStringLiteral("Return")); }}};
  for (DialogStep& step : DesktopsOwnDialog()) steps.push_back(std::move(step));
  DialogScript script(desktop, std::move(steps));
  const QImage picture = MakeSessionCapture()->Capture();
  EXPECT_EQ(script.Done(), 3u);
  EXPECT_NE(StoredScreenshotAnswer().find("'': ['no']"), std::string::npos) << StoredScreenshotAnswer();
  ASSERT_EQ(picture.size(), DevicePixels());
  EXPECT_EQ(picture, KnownPicture(DevicePixels())) << Differences(picture);
}

// Runs after the Deny: with "no" stored GNOME Shell is not asked again, and the program's
// interactive retry brings the GNOME backend's own dialog straight away.
TEST(GnomeDenied, StoredDenyGoesStraightToTheDesktopsOwnDialog) {
  ASSERT_NE(StoredScreenshotAnswer().find("'': ['no']"), std::string::npos)
      << "no Deny stored by the test before: " << StoredScreenshotAnswer();
  Desktop desktop;
  DialogScript script(desktop, DesktopsOwnDialog());
  const QImage picture = MakeSessionCapture()->Capture();
  EXPECT_EQ(script.Done(), 2u);
  EXPECT_EQ(desktop.Calls(QStringLiteral("AccessDialog")), 0);
  EXPECT_EQ(desktop.Calls(QStringLiteral("Screenshot")), 1);
  ASSERT_EQ(picture.size(), DevicePixels());
  EXPECT_EQ(picture, KnownPicture(DevicePixels())) << Differences(picture);
}

// The screenshot button, as a person meets it: the reset command the message gives makes GNOME
// Shell ask again; Deny there, and Escape in the GNOME backend's dialog that follows, end in the
// message that tells why and how to undo the Deny.
TEST(GnomeDenied, DenyAndCancelTellHowToResetTheChoice) {
  ASSERT_EQ(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), ScreenshotPermissionResetCommand()}), 0);
  ASSERT_EQ(StoredScreenshotAnswer().find("''"), std::string::npos) << StoredScreenshotAnswer();
  Desktop desktop;
  test::WindowUnderTest t;
  QTest::qWait(300);
  DialogScript script(desktop, {{QStringLiteral("AccessDialog"), [](Desktop& d) { d.Key(QStringLiteral("Return")); }},
                                {QStringLiteral("Screenshot"), [](Desktop& d) { d.Key(QStringLiteral("Escape")); }}});
  QTest::mouseClick(t.window->Button2, Qt::LeftButton);
  EXPECT_EQ(script.Done(), 2u);
  EXPECT_EQ(desktop.Calls(QStringLiteral("Shell.Screenshot")), 0);
  EXPECT_TRUE(t.server.Requests().empty());
  ASSERT_EQ(t.driver.Messages().size(), 1u);
  const QString text = t.driver.Messages()[0].text;
  EXPECT_TRUE(text.contains(QStringLiteral("拒绝了 ocrdesk"))) << text.toStdString();
  EXPECT_TRUE(text.split(u'\n').contains(ScreenshotPermissionResetCommand())) << text.toStdString();
  EXPECT_TRUE(t.window->isVisible());
}

// At scale 2 (set through mutter's DisplayConfig), Allow in GNOME Shell's dialog: the portal's
// picture is the monitor's own device pixels, the known picture whole and unscaled. Qt is told the
// monitor's layout in device pixels (1920 x 1080 at ratio 2), so the picture's ratio cannot be had
// from the sizes alone.
TEST(GnomeScaled, PictureIsTheMonitorsDevicePixels) {
  ASSERT_EQ(Scale(), 2);
  ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
  Desktop desktop;
  DialogScript script(desktop, {{QStringLiteral("AccessDialog"), [](Desktop& d) { Allow(d); }}});
  const QImage picture = MakeSessionCapture()->Capture();
  EXPECT_EQ(script.Done(), 1u);
  ASSERT_EQ(picture.size(), DevicePixels());
  EXPECT_EQ(picture.devicePixelRatio(), 2.0);
  EXPECT_EQ(picture, KnownPicture(DevicePixels())) << Differences(picture);
}

// The place of the known picture's pixel that `shown` has at `at`: each pixel's colour spells it out.
QPoint KnownPixelShownAt(const QImage& shown, QPoint at) {
  const QRgb colour = shown.pixel(at);
  return {qRed(colour) | (qBlue(colour) >> 4 & 0x7) << 8, qGreen(colour) | (qBlue(colour) & 0x7) << 8};
}

// What the selection window showed and selected in one run of the whole command.
struct Dragged {
  bool driven = false;
  qreal ratio = 0;
  QPoint offset;
  // The screen once the window was up, before the press, and with the rectangle drawn.
  QImage shown;
  QImage drawn;
  QRect selection;
};

// Clicks the screenshot button, with "yes" stored so that no dialog comes. Once the selection window
// is up: a picture of the screen, a press at `from`, a drag to `to` (logical pixels), another
// picture, and a double-click inside the rectangle.
Dragged DragInTheSelectionWindow(Desktop& desktop, TfrmMain& window, QPointF from, QPointF to) {
  Dragged seen;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (seen.driven || !screen || !screen->windowHandle() || !screen->windowHandle()->isExposed()) return;
    seen.driven = true;
    QTest::qWait(300);
    seen.ratio = screen->PixelRatio();
    seen.offset = screen->PictureOffset();
    desktop.MoveTo(from);
    seen.shown = MakeSessionCapture()->Capture();
    desktop.Press();
    desktop.MoveTo((from + to) / 2);
    desktop.MoveTo(to);
    desktop.Release();
    seen.selection = screen->SelectionInScrollCoordinates();
    seen.drawn = MakeSessionCapture()->Capture();
    desktop.MoveTo(from + QPointF(20, 10));
    desktop.Press();
    desktop.Release();
    desktop.Press();
    desktop.Release();
  });
  driver.start(20);
  QTest::mouseClick(window.Button2, Qt::LeftButton);
  return seen;
}

std::string NoSelectionWindow(const test::WindowUnderTest& t) {
  return t.driver.Messages().empty() ? std::string("no selection window") : t.driver.Messages()[0].text.toStdString();
}

// Runs after the first press at scale 2, with "yes" stored: the whole command. Where GNOME puts the
// maximised selection window is its own affair, so what it shows under the pointer is read from a
// screenshot of it: the known picture, unmagnified, and the rectangle from one device pixel beyond
// the pressed one to one beyond the released one, drawn one device pixel wide, which is what the
// server gets.
TEST(GnomeScaled, DragSelectsTheDevicePixelsUnderThePointer) {
  ASSERT_EQ(Scale(), 2);
  ASSERT_NE(StoredScreenshotAnswer().find("'': ['yes']"), std::string::npos)
      << "nothing stored by the first press: " << StoredScreenshotAnswer();
  Desktop desktop;
  test::WindowUnderTest t;
  QTest::qWait(300);
  // Half a logical pixel is a device pixel: the drag ends where no whole logical position reaches.
  const QPointF from = MiddleOfTheMonitor();
  const QPointF to = from + QPointF(50.5, 30.5);
  const Dragged seen = DragInTheSelectionWindow(desktop, *t.window, from, to);

  ASSERT_TRUE(seen.driven) << NoSelectionWindow(t);
  EXPECT_EQ(seen.ratio, 2.0);
  ASSERT_EQ(seen.shown.size(), DevicePixels());
  const QPoint pressed = DevicePixelAt(from);
  const QPoint released = DevicePixelAt(to);
  const QPoint first = KnownPixelShownAt(seen.shown, pressed);
  const QPoint last = KnownPixelShownAt(seen.shown, released);
  const QImage known = KnownPicture(DevicePixels());
  // Magnified, the screen would show each picture pixel twice over in both directions.
  const QRect around(pressed, released);
  EXPECT_EQ(seen.shown.copy(around), known.copy(around.translated(first - pressed)))
      << "the selection window shows the picture from (" << first.x() << "," << first.y() << ") at device pixel ("
      << pressed.x() << "," << pressed.y() << "), and (" << last.x() << "," << last.y() << ") at (" << released.x()
      << "," << released.y() << ")";
  const QRect expected(first - QPoint(1, 1), last + QPoint(1, 1));
  EXPECT_EQ(expected.size(), QSize(104, 64));
  EXPECT_EQ(seen.selection.translated(-seen.offset), expected);
  // On the screen, the rectangle's outermost device pixels keep only the red of the picture, and
  // the pixels inside and around it are the picture's.
  const QRect framed = expected.adjusted(-2, -2, 2, 2);
  QImage look = known.copy(framed);
  for (int y = 0; y < look.height(); ++y)
    for (int x = 0; x < look.width(); ++x) {
      const QPoint at = framed.topLeft() + QPoint(x, y);
      if (expected.contains(at) && !expected.adjusted(1, 1, -1, -1).contains(at))
        look.setPixel(x, y, qRgb(qRed(look.pixel(x, y)), 0, 0));
    }
  EXPECT_EQ(seen.drawn.copy(framed.translated(pressed - first)), look);
  const std::vector<test::ReceivedRequest> requests = t.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const QImage sent = SentPicture(requests[0]);
  ASSERT_EQ(sent.size(), expected.size());
  EXPECT_EQ(sent, known.copy(expected));
  EXPECT_EQ(t.window->Memo1->toPlainText(), test::TwoLineText());
}

// At a fractional scale (150 %, with mutter's fractional scaling), Allow: the picture is the
// monitor's device pixels at that ratio. The picture program draws at 2 and the compositor scales its
// window down, so the screen
// is the known picture resampled.
TEST(GnomeFractional, PictureIsTheMonitorsDevicePixelsAtItsRatio) {
  ASSERT_NE(Scale(), std::floor(Scale()));
  Desktop desktop;
  DialogScript script(desktop, {{QStringLiteral("AccessDialog"), [](Desktop& d) { Allow(d); }}});
  const QImage picture = MakeSessionCapture()->Capture();
  EXPECT_EQ(script.Done(), 1u);
  ASSERT_EQ(picture.size(), DevicePixels());
  EXPECT_EQ(picture.devicePixelRatio(), Scale());
  EXPECT_LT(test::MeanDifference(picture, KnownPicture(DevicePixels())), 2.0);
}

// Runs after the first, with "yes" stored: the whole command at the fractional scale. The selection
// window's picture too is drawn at 2 and scaled down, so what it shows is compared with the screen to
// within that resampling, and the places read from it are good to a pixel or two; the crop sent is
// the screen's own pixels, exactly.
TEST(GnomeFractional, DragSelectsThePixelsUnderThePointer) {
  ASSERT_NE(Scale(), std::floor(Scale()));
  const QImage screen = MakeSessionCapture()->Capture();
  ASSERT_EQ(screen.size(), DevicePixels());
  Desktop desktop;
  test::WindowUnderTest t;
  QTest::qWait(300);
  // 68 x 40 logical pixels are whole device pixels at 125 % and 150 % (85 x 50, 102 x 60) wherever
  // the drag starts; the quarter keeps both ends off the borders between device pixels.
  const QPointF from = MiddleOfTheMonitor() + QPointF(0.25, 0.25);
  const QPointF to = from + QPointF(68, 40);
  const Dragged seen = DragInTheSelectionWindow(desktop, *t.window, from, to);

  ASSERT_TRUE(seen.driven) << NoSelectionWindow(t);
  EXPECT_EQ(seen.ratio, Scale());
  ASSERT_EQ(seen.shown.size(), DevicePixels());
  const QRect selected = seen.selection.translated(-seen.offset);
  EXPECT_EQ(selected.size(), (QSizeF(68, 40) * Scale()).toSize() + QSize(3, 3));
  const QPoint pressed = DevicePixelAt(from);
  const QPoint released = DevicePixelAt(to);
  const QPoint first = selected.topLeft() + QPoint(1, 1);
  const QPoint last = selected.bottomRight() - QPoint(1, 1);
  // Under the pointer the selection window showed the pixels the rectangle starts and ends beyond.
  const QPoint start_error = KnownPixelShownAt(seen.shown, pressed) - KnownPixelShownAt(screen, first);
  const QPoint end_error = KnownPixelShownAt(seen.shown, released) - KnownPixelShownAt(screen, last);
  EXPECT_LE(std::max(std::abs(start_error.x()), std::abs(start_error.y())), 2)
      << start_error.x() << "," << start_error.y();
  EXPECT_LE(std::max(std::abs(end_error.x()), std::abs(end_error.y())), 2) << end_error.x() << "," << end_error.y();
  const QRect around(pressed, released);
  const double difference = test::MeanDifference(seen.shown.copy(around), screen.copy(around.translated(first - pressed)));
  std::printf("the selection window shows the screen to within %.2f on average\n", difference);
  EXPECT_LT(difference, 2.0);
  const std::vector<test::ReceivedRequest> requests = t.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const QImage sent = SentPicture(requests[0]);
  ASSERT_EQ(sent.size(), selected.size());
  EXPECT_EQ(sent, screen.copy(selected));
  EXPECT_EQ(t.window->Memo1->toPlainText(), test::TwoLineText());
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  return ocrdesk::test::StageTestMain(argc, argv, ocrdesk::Scale(), "gnome_session.sh");
}

