// The screen through the desktop portal, against a stand-in portal on a bus of the test's own: the
// request's path, each kind of answer, the time limit, a missing portal, and the screenshot command
// around them.

#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "helpers/fake_portal.h"
#include "helpers/modal_driver.h"
#include "memory_stream.h"
#include "portal_capture.h"
#include "shared_objects.h"
#include "support/test_certificates.h"
#include "support/test_https_server.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "helpers/case_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>

static void PrintTo(const QRect& r, std::ostream* os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}

namespace ocrdesk {
namespace {

using namespace std::chrono_literals;
using test::PortalAnswer;

TEST(RequestHandlePath, UniqueNameBecomesAPathElement) {
  EXPECT_EQ(RequestHandlePath(QStringLiteral(":1.42"), QStringLiteral("ocrdesk_7")),
            QStringLiteral("/org/freedesktop/portal/desktop/request/1_42/ocrdesk_7"));
  EXPECT_EQ(RequestHandlePath(QStringLiteral(":1.2.3"), QStringLiteral("t")),
            QStringLiteral("/org/freedesktop/portal/desktop/request/1_2_3/t"));
  EXPECT_EQ(RequestHandlePath(QStringLiteral(":10.0"), QStringLiteral("t")),
            QStringLiteral("/org/freedesktop/portal/desktop/request/10_0/t"));
}

struct LayoutCase {
  const char* name;
  QRect layout;
  QRect primary;
  QSize picture;
  QRect expected;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class PrimaryScreenTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PrimaryScreenTable, RectangleInDevicePixels) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ(PrimaryScreenInPicture(c.layout, c.primary, c.picture), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PrimaryScreenTable,
    ::testing::Values(
        LayoutCase{"one output", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {1920, 1080}, {0, 0, 1920, 1080}},
        LayoutCase{"primary left of another", {0, 0, 3200, 1080}, {0, 0, 1920, 1080}, {3200, 1080}, {0, 0, 1920, 1080}},
        LayoutCase{"primary right of another", {0, 0, 3200, 1080}, {1280, 0, 1920, 1080}, {3200, 1080},
                   {1280, 0, 1920, 1080}},
        // A shorter second output: the picture is as high as the layout, the primary's part is not.
        LayoutCase{"primary below", {0, 0, 1920, 1800}, {0, 1080, 1280, 720}, {1920, 1800}, {0, 1080, 1280, 720}},
        // Outputs at scale 1 and 2: the picture is at the higher scale throughout.
        LayoutCase{"highest scale", {0, 0, 2880, 1080}, {1920, 0, 960, 540}, {5760, 2160}, {3840, 0, 1920, 1080}},
        LayoutCase{"layout left of the origin", {-1280, 0, 3200, 1080}, {0, 0, 1920, 1080}, {3200, 1080},
                   {1280, 0, 1920, 1080}},
        LayoutCase{"primary outside the picture", {0, 0, 800, 600}, {900, 0, 100, 100}, {800, 600}, {}},
        LayoutCase{"no picture", {0, 0, 800, 600}, {0, 0, 800, 600}, {0, 0}, {}}),
    test::CaseName<LayoutCase>);

TEST(MadeForThisCall, OnlyAFileWrittenSinceTheCallIsOurs) {
  const QDateTime sent = QDateTime::fromString(QStringLiteral("2026-12-22T10:00:00.500"), Qt::ISODateWithMs);
  EXPECT_TRUE(MadeForThisCall(sent.addMSecs(300), sent));
  // Kept to the second by the file system: written in the same second, just after the call.
  EXPECT_TRUE(MadeForThisCall(QDateTime::fromString(QStringLiteral("2026-12-22T10:00:00"), Qt::ISODate), sent));
  EXPECT_FALSE(MadeForThisCall(sent.addSecs(-5), sent));
  EXPECT_FALSE(MadeForThisCall(sent.addDays(-30), sent));
  EXPECT_FALSE(MadeForThisCall(QDateTime(), sent));
}

// A picture of the primary screen (the offscreen platform's one screen) in which every pixel differs.
QImage LayoutPicture() {
  const QSize size = QGuiApplication::primaryScreen()->geometry().size();
  QImage picture(size, QImage::Format_RGB888);
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      picture.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, ((x >> 8) << 4) | (y >> 8)));
  return picture;
}

QString MessageOf(CaptureSource& source) {
  try {
    source.Capture();
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("(a picture)");
}

class PortalPictureTable : public ::testing::TestWithParam<PortalAnswer> {};

TEST_P(PortalPictureTable, PictureIsThePrimaryScreenAndItsFileIsGone) {
  test::PrivateBus bus;
  test::FakePortal portal(bus, GetParam(), LayoutPicture());
  const std::unique_ptr<CaptureSource> source = MakePortalCapture(bus.Connect(QStringLiteral("ocrdesk")), 5s);
  const QImage picture = source->Capture();
  EXPECT_EQ(picture.format(), QImage::Format_RGB888);
  EXPECT_EQ(picture, LayoutPicture());
  EXPECT_EQ(portal.Calls(), 1);
  EXPECT_FALSE(portal.LastInteractive());
  EXPECT_TRUE(portal.LastToken().startsWith(QStringLiteral("ocrdesk_")));
  ASSERT_FALSE(portal.PictureFile().isEmpty());
  EXPECT_FALSE(QFile::exists(portal.PictureFile()));
  EXPECT_TRUE(portal.ClosedRequests().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, PortalPictureTable,
                         ::testing::Values(PortalAnswer::Picture, PortalAnswer::PictureAtOnce,
                                           PortalAnswer::PictureElsewhere));

TEST(PortalCapture, EachCallHasATokenOfItsOwn) {
  test::PrivateBus bus;
  test::FakePortal portal(bus, PortalAnswer::Picture, LayoutPicture());
  const std::unique_ptr<CaptureSource> source = MakePortalCapture(bus.Connect(QStringLiteral("ocrdesk")), 5s);
  source->Capture();
  const QString first = portal.LastToken();
  source->Capture();
  EXPECT_EQ(portal.Calls(), 2);
  EXPECT_NE(portal.LastToken(), first);
}

// A "no" the portal has stored: asked again with the desktop's dialog, where the user takes the
// whole screen (of which the primary's part is shown) or a window (shown as it came).
TEST(PortalCapture, AStoredNoIsAskedAgainWithTheDesktopsDialog) {
  QImage window(300, 200, QImage::Format_RGB888);
  window.fill(qRgb(10, 20, 30));
  window.setPixel(299, 199, qRgb(1, 2, 3));
  for (const QImage& chosen : {LayoutPicture(), window}) {
    test::PrivateBus bus;
    test::FakePortal portal(bus, PortalAnswer::RefusedUnlessInteractive, chosen);
    const std::unique_ptr<CaptureSource> source = MakePortalCapture(bus.Connect(QStringLiteral("ocrdesk")), 5s);
    const QImage picture = source->Capture();
    EXPECT_EQ(portal.Calls(), 2);
    EXPECT_TRUE(portal.LastInteractive());
    EXPECT_EQ(picture.format(), QImage::Format_RGB888);
    EXPECT_EQ(picture, chosen.convertToFormat(QImage::Format_RGB888)) << chosen.width() << "x" << chosen.height();
    EXPECT_FALSE(QFile::exists(portal.PictureFile()));
  }
}

TEST(CoversLayout, OnlyThePicturesOfTheWholeLayoutAtSomeScale) {
  EXPECT_TRUE(CoversLayout({1920, 1080}, {1920, 1080}));
  EXPECT_TRUE(CoversLayout({3840, 2160}, {1920, 1080}));
  EXPECT_TRUE(CoversLayout({1920, 1080}, {1280, 720}));
  // Scaled by 1.25 and rounded: 1366 x 768 logical is 1707.5 x 960 device pixels.
  EXPECT_TRUE(CoversLayout({1708, 960}, {1366, 768}));
  EXPECT_FALSE(CoversLayout({300, 200}, {1920, 1080}));
  EXPECT_FALSE(CoversLayout({960, 540}, {1920, 1080}));
  EXPECT_FALSE(CoversLayout({1920, 1200}, {1920, 1080}));
  EXPECT_FALSE(CoversLayout({}, {1920, 1080}));
}

struct RefusalCase {
  const char* name;
  bool portal_runs;
  bool with_screenshot;
  PortalAnswer answer;
  QString message;
  // Screenshot calls the program makes: a refusal is asked once more, with a dialog.
  int calls = 1;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

const QString kInstall = QStringLiteral(
    "请安装 xdg-desktop-portal 和桌面对应的后端：xdg-desktop-portal-gnome、xdg-desktop-portal-kde 或 "
    "xdg-desktop-portal-wlr");

// The user can copy the command from the message and run it as it stands.
const QString kRefused = QStringLiteral(
    "无法截取屏幕：桌面拒绝了 ocrdesk 截取屏幕。若是曾在询问时选了“拒绝”，请在终端运行下面这条命令清除那次的选择：\n"
    "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore --object-path "
    "/org/freedesktop/impl/portal/PermissionStore --method "
    "org.freedesktop.impl.portal.PermissionStore.DeletePermission screenshot screenshot ''\n"
    "下次截图时桌面会重新询问");

std::vector<RefusalCase> Refusals() {
  return {
      {"cancelled", true, true, PortalAnswer::Cancelled, QStringLiteral("无法截取屏幕：截图被取消")},
      // Refused without a dialog and again with one.
      {"failed", true, true, PortalAnswer::Failed, kRefused, 2},
      // The desktop's dialog that follows a stored "no" cancelled: the "no" is still why, and the
      // user needs to hear of it to be rid of that dialog.
      {"refused then cancelled", true, true, PortalAnswer::RefusedThenCancelled, kRefused, 2},
      {"never answers", true, true, PortalAnswer::Never, QStringLiteral("无法截取屏幕：桌面门户在 1 秒内没有回答")},
      {"leaves the bus", true, true, PortalAnswer::LeavesTheBus, QStringLiteral("无法截取屏幕：桌面门户在回答之前退出了")},
      {"no portal", false, true, PortalAnswer::Picture,
       QStringLiteral("无法截取屏幕：没有桌面门户（xdg-desktop-portal）。") + kInstall},
      {"no screenshot interface", true, false, PortalAnswer::Picture,
       QStringLiteral("无法截取屏幕：桌面门户没有截图接口。请安装桌面对应的门户后端：xdg-desktop-portal-gnome、"
                      "xdg-desktop-portal-kde 或 xdg-desktop-portal-wlr")},
  };
}

class PortalRefusalTable : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PortalRefusalTable, SaysWhy) {
  const RefusalCase& c = GetParam();
  test::PrivateBus bus;
  std::unique_ptr<test::FakePortal> portal;
  if (c.portal_runs) portal = std::make_unique<test::FakePortal>(bus, c.answer, LayoutPicture(), c.with_screenshot);
  const std::unique_ptr<CaptureSource> source = MakePortalCapture(bus.Connect(QStringLiteral("ocrdesk")), 1s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageOf(*source), c.message);
  if (portal && c.with_screenshot) {
    EXPECT_EQ(portal->Calls(), c.calls);
  }
  if (c.answer == PortalAnswer::Never) {
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    // The Close call is sent without waiting for its reply.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !portal->ClosedRequests().isEmpty(); }, 5000));
    ASSERT_EQ(portal->ClosedRequests().size(), 1);
    EXPECT_TRUE(portal->ClosedRequests()[0].endsWith(QLatin1Char('/') + portal->LastToken()));
  }
}

// The whole screenshot command on each refusal: its message, the main window back, nothing sent.
TEST_P(PortalRefusalTable, CommandShowsTheMessageAndSendsNothing) {
  const RefusalCase& c = GetParam();
  test::PrivateBus bus;
  std::unique_ptr<test::FakePortal> portal;
  if (c.portal_runs) portal = std::make_unique<test::FakePortal>(bus, c.answer, LayoutPicture(), c.with_screenshot);
  test::TestCertificates pki;
  test::TestHttpsServer server(pki.Server());
  TfrmMain window;
  window.SetRecognitionEndpoint({"127.0.0.1", server.Port(), {.caPem = pki.CaPem()}});
  window.SetCaptureSource(MakePortalCapture(bus.Connect(QStringLiteral("ocrdesk")), 1s));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  bool selection_opened = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (qobject_cast<TfrmScreen*>(QApplication::activeModalWidget())) selection_opened = true;
  });
  watch.start(0);
  test::ModalDriver boxes;
  QTest::mouseClick(window.Button2, Qt::LeftButton);

  ASSERT_EQ(boxes.Messages().size(), 1u);
  EXPECT_EQ(boxes.Messages()[0].text, c.message + QLatin1Char('.'));
  EXPECT_EQ(boxes.Messages()[0].caption, QStringLiteral("OCR识别"));
  EXPECT_FALSE(selection_opened);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PortalRefusalTable, ::testing::ValuesIn(Refusals()),
                         test::CaseName<RefusalCase>);

TEST(PortalCapture, NoSessionBusIsToldWithWhatToInstall) {
  const std::unique_ptr<CaptureSource> source =
      MakePortalCapture(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                      QStringLiteral("ocrdesk-nowhere")),
                        1s);
  EXPECT_EQ(MessageOf(*source), QStringLiteral("无法截取屏幕：没有会话总线，也就没有桌面门户。") + kInstall);
}

} // namespace
} // namespace ocrdesk
