// The main window on a real X server: the name that the window manager and the
// task bar read must be the caption exactly, with nothing of Qt's appended; the
// shortcut's text goes to the X clipboard.

#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "command_line.h"
#include "helpers/picture_source.h"
#include "helpers/window_under_test.h"

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>
#include <QTest>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace ocrdesk {
namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

std::string Property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
      nullptr);
  std::string value;
  if (reply) {
    value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
  }
  return value;
}

TEST(X11MainWindow, WindowNameIsExactlyTheCaption) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
    GTEST_SKIP() << "needs an X server (DISPLAY)";
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  xcb_connection_t* connection = x11->connection();

  TfrmMain window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QCoreApplication::processEvents();
  const auto id = static_cast<xcb_window_t>(window.winId());

  const std::string caption = "OCR识别 v1.0" + std::string(73, ' ') + "Quillmere ";
  EXPECT_EQ(Property(connection, id, Atom(connection, "_NET_WM_NAME")), caption);
  // The same text in the legacy property, in whatever encoding Qt chose for it.
  EXPECT_FALSE(Property(connection, id, XCB_ATOM_WM_NAME).empty());
  EXPECT_EQ(Property(connection, id, XCB_ATOM_WM_NAME).find(" \xE2\x80\x94 "), std::string::npos);
}

// `ocrdesk --screenshot` on an X server: the recognised text is on the X clipboard, where any other
// X program (here xclip) pastes it from, while the program runs.
TEST(X11MainWindow, TheShortcutsTextIsOnTheClipboard) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") || QGuiApplication::platformName() != QLatin1String("xcb"))
    GTEST_SKIP() << "needs an X server (DISPLAY)";
  if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) GTEST_SKIP() << "xclip is not installed";
  test::WindowUnderTest t;
  QImage shot(400, 300, QImage::Format_RGB888);
  shot.fill(Qt::white);
  t.window->SetCaptureSource(std::make_unique<test::PictureSource>(shot));
  QTimer driver;
  int driven = 0;
  QObject::connect(&driver, &QTimer::timeout, [&driven] {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (driven > 0 || screen == nullptr || screen->windowHandle() == nullptr || !screen->windowHandle()->isExposed())
      return;
    ++driven;
    QWidget* picture = screen->findChild<QWidget*>("Image1");
    QWindow* window = screen->windowHandle();
    QTest::mousePress(window, Qt::LeftButton, {}, picture->mapTo(screen, QPoint(10, 10)));
    QTest::mouseMove(window, picture->mapTo(screen, QPoint(60, 40)));
    QTest::mouseMove(window, picture->mapTo(screen, QPoint(50, 30)));
    QTest::mouseRelease(window, Qt::LeftButton, {}, picture->mapTo(screen, QPoint(50, 30)));
    QTest::mouseDClick(window, Qt::LeftButton, {}, picture->mapTo(screen, QPoint(30, 20)));
  });
  driver.start(0);
  StartCommand(*t.window, StartMode::Screenshot);
  ASSERT_TRUE(QTest::qWaitFor([&t] { return t.server.Requests().size() == 1 && t.window->isVisible(); }, 20000));
  driver.stop();
  EXPECT_EQ(t.window->Memo1->toPlainText(), test::TwoLineText());

  // xclip asks this program for the text, so the loop must run while it waits.
  QProcess xclip;
  xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
  ASSERT_TRUE(QTest::qWaitFor([&xclip] { return xclip.state() == QProcess::NotRunning; }, 5000));
  EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()).toStdString(), "第一行文字\nsecond line");
}

} // namespace
} // namespace ocrdesk
