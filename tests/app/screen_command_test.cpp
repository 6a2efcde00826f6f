// The screenshot command as a whole, from a click on Button2 to the request that reaches a local
// HTTPS server, with the region-selection window driven from inside its modal loop.

#include "TImage.h"
#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "command_line.h"
#include "common/error.h"
#include "helpers/case_name.h"
#include "helpers/modal_driver.h"
#include "helpers/picture_source.h"
#include "imaging/png_reader.h"
#include "memory_stream.h"
#include "recognition/recognition.h"
#include "shared_objects.h"
#include "text_clipboard.h"
#include "support/test_certificates.h"
#include "support/test_https_server.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

// Larger than the selections dragged in these tests, so each finished crop lies wholly inside the
// picture.
constexpr QSize kShotSize(1024, 768);

// The multipliers are odd, so red takes 256 different values along a row and green 256 down a
// column. A crop shifted by even one pixel therefore fails to match, while a shift of exactly 256
// pixels would go unnoticed. Pixel (99, 49) is (181, 245, 148): 693, 245 and 148, each modulo 256.
QRgb CommandShotPixel(int x, int y) {
  return qRgb((x * 7) & 0xFF, (y * 5) & 0xFF, (x + y) & 0xFF);
}

// Paints a new image on each call, so a test can cut its expected crop from a copy the command
// never touched.
std::unique_ptr<QImage> CommandShot() {
  auto shot = std::make_unique<QImage>(kShotSize, QImage::Format_RGB888);
  for (int y = 0; y < kShotSize.height(); ++y) {
    for (int x = 0; x < kShotSize.width(); ++x)
      shot->setPixel(x, y, CommandShotPixel(x, y));
  }
  return shot;
}

// The start of the form body with the data URI already percent-encoded. What follows it is the
// base64 of the PNG, percent-encoded as well.
const std::string kPngBodyPrefix = "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C";

// Runs the action once on the region-selection window, from a timer that fires inside the window's
// modal loop once the window is on the screen.
class SelectionDriver : public QObject {
public:
  // Construct the driver before starting the command: a click does not return until the modal
  // window has closed, so nothing after it could operate that window. With interval 0 the timer
  // fires on each pass of whichever event loop is running, the window's nested one included.
  explicit SelectionDriver(std::function<void(TfrmScreen&)> action) : action_(std::move(action)) {
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
  }
  int Runs() const { return runs_; }

private:
  void Poll() {
    // The cast gives null when no window is modal and also when the modal one is of another type,
    // such as a message box, so the action cannot run on the wrong window.
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    // The action sends its mouse events through the native window handle, so polling goes on until
    // that handle exists and is exposed. After the first run the timer still ticks, but Poll()
    // returns here, which keeps Runs() at 0 or 1.
    if (runs_ > 0 || screen == nullptr || !screen->isVisible() || screen->windowHandle() == nullptr ||
        !screen->windowHandle()->isExposed()) {
      return;
    }
    // Counted before the action, so that a poll during or after it finds the run already taken,
    // even if the action leaves the window open.
    ++runs_;
    action_(*screen);
  }

  QTimer timer_;
  std::function<void(TfrmScreen&)> action_;
  int runs_ = 0;
};

// Takes its points in Image1's pixels and maps them to the window, which receives the events. The
// rectangle starts one pixel before the press and measures last_move - press + 3: press (100, 50)
// and last move (199, 149) give left 99, top 49, size 102 by 102. The double-click finishes the
// selection only if it lands inside that rectangle; elsewhere the window stays open and the action
// must close it.
void DragAndFinish(TfrmScreen& screen, QPoint press, QPoint last_move, QPoint double_click) {
  QWidget* picture = screen.findChild<QWidget*>("Image1");
  QWindow* window = screen.windowHandle();
  QTest::mousePress(window, Qt::LeftButton, {}, picture->mapTo(&screen, press));
  // The detour makes the next move a real one even when last_move equals the press point.
  QTest::mouseMove(window, picture->mapTo(&screen, last_move + QPoint(5, 5)));
  QTest::mouseMove(window, picture->mapTo(&screen, last_move));
  QTest::mouseRelease(window, Qt::LeftButton, {}, picture->mapTo(&screen, last_move));
  QTest::mouseDClick(window, Qt::LeftButton, {}, picture->mapTo(&screen, double_click));
}

// The expected top-left corner of the window, frame included. On a 1024 by 768 screen at the
// origin, a 600 by 400 frame belongs at (212, 184). A frame larger than the screen gets offset 0,
// so its top-left corner stays on the screen.
QPoint CentreOfPrimaryScreen(const QWidget& window) {
  const QRect area = QGuiApplication::primaryScreen()->geometry();
  const QSize outer = window.frameGeometry().size();
  return area.topLeft() + QPoint(std::max(0, (area.width() - outer.width()) / 2),
                                 std::max(0, (area.height() - outer.height()) / 2));
}

class ScreenshotCommand : public ::testing::Test {
protected:
  void SetUp() override {
    server_.SetReply(
        test::Reply::Text(200, R"({"msg":"success","data":{"words_result":[{"words":"截图里的字"}]}})"));
    window_ = std::make_unique<TfrmMain>();
    auto source = std::make_unique<test::PictureSource>(
        *CommandShot(), [this] { main_window_visible_at_capture_ = window_->isVisible(); });
    // The raw pointer is taken before the move empties the unique_ptr. The window owns the source
    // from then on, so source_ must not be used after the window is destroyed or given another
    // source.
    source_ = source.get();
    window_->SetCaptureSource(std::move(source));
    // The client trusts the test CA that issued the server's certificate, so the request goes
    // through a real TLS handshake on the loopback address.
    window_->SetRecognitionEndpoint({"127.0.0.1", server_.Port(), {.caPem = pki_.CaPem()}});
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  // Destroys the window while the server and the fixture members read by its capture callback
  // still exist.
  void TearDown() override {
    window_.reset();
  }

  void ClickButton2() { QTest::mouseClick(window_->Button2, Qt::LeftButton); }

  // Null when Image1 has no picture or one of another kind, which is why the tests assert on it
  // before reading the image.
  const BitmapPicture* Shown() const {
    return dynamic_cast<const BitmapPicture*>(window_->Image1->CurrentPicture());
  }

  // Must stay declared before server_, which is built from its certificate.
  test::TestCertificates pki_;
  test::TestHttpsServer server_{pki_.Server()};
  std::unique_ptr<TfrmMain> window_;
  test::PictureSource* source_ = nullptr;
  // Starts as true so that a capture that never ran fails the tests that expect false.
  bool main_window_visible_at_capture_ = true;
};

TEST_F(ScreenshotCommand, ClosingWithoutDoubleClickSendsNothingAndBringsTheWindowBackCentred) {
  QImage before(20, 10, QImage::Format_RGB888);
  before.fill(Qt::green);
  window_->Image1->SetPicture(before);
  window_->Memo1->setPlainText(QStringLiteral("之前的文字"));
  // Bytes of an earlier open-image command that failed on its picture.
  const std::vector<std::uint8_t> earlier(64, 0x42);
  // 64 bytes are well over the 10 from which the command sends, so if the selection window did not
  // empty the stream, the server would see a connection.
  ImageStream->Assign(earlier);
  // Puts the window away from the centre, so the position check below proves that the command
  // moved it.
  window_->move(5, 7);

  SelectionDriver driver([](TfrmScreen& screen) {
    // The drag selects (99, 99) with size 53 by 53, so the double-click at (600, 600) misses it
    // and finishes nothing.
    DragAndFinish(screen, {100, 100}, {150, 150}, {600, 600});
    screen.close();
  });
  ClickButton2();

  EXPECT_EQ(driver.Runs(), 1);
  EXPECT_EQ(source_->Captures(), 1);
  EXPECT_FALSE(main_window_visible_at_capture_);
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->frameGeometry().topLeft(), CentreOfPrimaryScreen(*window_));
  EXPECT_EQ(window_->Memo1->toPlainText(), QStringLiteral("之前的文字"));
  ASSERT_NE(Shown(), nullptr);
  EXPECT_EQ(Shown()->Image(), before);
}

TEST_F(ScreenshotCommand, FinishedSelectionIsShownAndSentOnceAsPng) {
  SelectionDriver driver([](TfrmScreen& screen) {
    DragAndFinish(screen, {100, 50}, {199, 149}, {150, 100});
  });
  ClickButton2();

  EXPECT_EQ(driver.Runs(), 1);
  EXPECT_FALSE(main_window_visible_at_capture_);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->frameGeometry().topLeft(), CentreOfPrimaryScreen(*window_));
  const QImage expected = CommandShot()->copy(99, 49, 102, 102);
  ASSERT_NE(Shown(), nullptr);
  // QImage comparison also takes the format into account, so the shown picture is converted to
  // that of the expected crop first.
  EXPECT_EQ(Shown()->Image().convertToFormat(QImage::Format_RGB888), expected);

  const std::vector<test::ReceivedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(requests[0].body.rfind(kPngBodyPrefix, 0), 0u);
  // Undone in the reverse order of encoding: percent-encoding first, because it hides base64
  // characters such as '/' and '=', then base64.
  const QByteArray png = QByteArray::fromBase64(QByteArray::fromPercentEncoding(
      QByteArray::fromStdString(requests[0].body.substr(kPngBodyPrefix.size()))));
  const DecodedImage sent = ReadPng(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.constData()), png.size()));
  ASSERT_EQ(sent.width, 102u);
  ASSERT_EQ(sent.height, 102u);
  for (int y = 0; y < 102; ++y) {
    for (int x = 0; x < 102; ++x) {
      // Rows follow each other without padding, four bytes per pixel: x = 2, y = 1 starts at byte
      // (102 + 2) * 4 = 416.
      const std::uint8_t* p = &sent.rgba[(static_cast<std::size_t>(y) * 102 + x) * 4];
      ASSERT_EQ(qRgb(p[0], p[1], p[2]), CommandShotPixel(99 + x, 49 + y)) << x << ", " << y;
    }
  }
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(window_->Memo1->toPlainText().trimmed(), QStringLiteral("截图里的字"));
}

// `ocrdesk --screenshot` clicks Button2 once the loop runs, so the whole command follows.
TEST_F(ScreenshotCommand, StartedFromTheCommandLineRunsTheCommandOnceTheLoopRuns) {
  SelectionDriver driver([](TfrmScreen& screen) {
    DragAndFinish(screen, {100, 50}, {199, 149}, {150, 100});
  });
  StartCommand(*window_, StartMode::Screenshot);
  // StartCommand only schedules the click, so nothing may have been captured before the event loop
  // runs.
  EXPECT_EQ(source_->Captures(), 0);

  // Visibility alone would hold at once, since the window is already shown before the command
  // starts; the request count ties the wait to the command's progress.
  ASSERT_TRUE(QTest::qWaitFor([this] { return server_.Requests().size() == 1 && window_->isVisible(); }, 20000));
  EXPECT_EQ(driver.Runs(), 1);
  EXPECT_EQ(source_->Captures(), 1);
  EXPECT_FALSE(main_window_visible_at_capture_);
  ASSERT_NE(Shown(), nullptr);
  EXPECT_EQ(Shown()->Image().convertToFormat(QImage::Format_RGB888), CommandShot()->copy(99, 49, 102, 102));
  EXPECT_EQ(window_->Memo1->toPlainText().trimmed(), QStringLiteral("截图里的字"));
}

TEST_F(ScreenshotCommand, StartedWithoutOptionsTheWindowWaits) {
  // Should a selection window open after all, the driver closes it, so the test fails on its
  // counts instead of hanging in a modal loop.
  SelectionDriver driver([](TfrmScreen& screen) { screen.close(); });
  StartCommand(*window_, StartMode::Window);
  // Gives the event loop time to run a click that was scheduled by mistake.
  QTest::qWait(200);
  EXPECT_EQ(driver.Runs(), 0);
  EXPECT_EQ(source_->Captures(), 0);
  EXPECT_TRUE(window_->isVisible());
}

class FailingSource final : public CaptureSource {
public:
  QImage Capture() override { throw Error("无法截取屏幕：测试"); }
};

TEST_F(ScreenshotCommand, FailedCaptureIsToldAndTheMainWindowComesBackWithoutTheSelectionWindow) {
  window_->SetCaptureSource(std::make_unique<FailingSource>());
  window_->Memo1->setPlainText(QStringLiteral("之前的文字"));
  SelectionDriver selection([](TfrmScreen& screen) { screen.close(); });
  test::ModalDriver boxes;
  ClickButton2();

  EXPECT_EQ(selection.Runs(), 0);
  ASSERT_EQ(boxes.Messages().size(), 1u);
  // The box shows the error's text with a full stop added.
  EXPECT_EQ(boxes.Messages()[0].text, QStringLiteral("无法截取屏幕：测试."));
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(window_->Memo1->toPlainText(), QStringLiteral("之前的文字"));
}

// The command sends what the window left in ImageStream only from 10 bytes on.
class ScreenshotCommandThreshold : public ScreenshotCommand, public ::testing::WithParamInterface<int> {};

// Opening the selection window empties the stream, so the bytes are written from inside its modal
// loop and the window is then closed without a selection. They are no PNG, which shows that the
// command decides by length alone and sends them labelled "png". Below the limit they stay in the
// stream; after sending it is empty.
TEST_P(ScreenshotCommandThreshold, SendsFromTenBytesOn) {
  const int size = GetParam();
  window_->Memo1->setPlainText(QStringLiteral("unverändert"));
  std::vector<std::uint8_t> left(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i)
    left[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xF0 + i);
  SelectionDriver driver([&left](TfrmScreen& screen) {
    ImageStream->Write(left.data(), left.size());
    screen.close();
  });
  ClickButton2();

  ASSERT_EQ(driver.Runs(), 1);
  const std::vector<test::ReceivedRequest> requests = server_.Requests();
  if (size > 9) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(
        requests[0].body,
        BuildRequestBody("png", std::string_view(reinterpret_cast<const char*>(left.data()), left.size())));
    EXPECT_EQ(ImageStream->Size(), 0);
  } else {
    EXPECT_EQ(server_.ConnectionCount(), 0u);
    EXPECT_EQ(ImageStream->Size(), size);
    EXPECT_EQ(window_->Memo1->toPlainText(), QStringLiteral("unverändert"));
  }
}

// 9 is the largest size that is not sent and 10 the smallest that is.
INSTANTIATE_TEST_SUITE_P(Sizes, ScreenshotCommandThreshold, ::testing::Values(0, 9, 10));

// The shortcut's `ocrdesk --screenshot` ends with the recognised text on the clipboard as well as in
// Memo1; a click on Button2 leaves the clipboard alone, and so does a reply without recognised lines.
struct ClipboardCase {
  const char* name;
  bool from_command_line;
  std::string reply;
  // The text expected afterwards; cases in which nothing is copied expect the text the test put
  // there beforehand.
  QString clipboard;
};

void PrintTo(const ClipboardCase& c, std::ostream* os) {
  *os << c.name;
}

class ScreenshotClipboard : public ScreenshotCommand, public ::testing::WithParamInterface<ClipboardCase> {};

TEST_P(ScreenshotClipboard, OnlyTheShortcutsRecognisedLinesGoToTheClipboard) {
  const ClipboardCase& c = GetParam();
  // A known earlier text, so that both overwriting and clearing the clipboard show up.
  QGuiApplication::clipboard()->setText(QStringLiteral("之前复制的"));
  server_.SetReply(test::Reply::Text(200, c.reply));
  SelectionDriver driver([](TfrmScreen& screen) { DragAndFinish(screen, {100, 50}, {199, 149}, {150, 100}); });
  if (c.from_command_line) {
    StartCommand(*window_, StartMode::Screenshot);
    ASSERT_TRUE(QTest::qWaitFor([this] { return server_.Requests().size() == 1 && window_->isVisible(); }, 20000));
    // Lets work still queued when the wait ended finish before the clipboard is read.
    QCoreApplication::processEvents();
  } else {
    ClickButton2();
  }
  ASSERT_EQ(driver.Runs(), 1);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), c.clipboard);
  // Memo1 shows the text either way.
  EXPECT_EQ(window_->Memo1->toPlainText(), QString::fromStdString(RecognizedText(c.reply)).replace(u'\r', QString()));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ScreenshotClipboard,
    ::testing::Values(
        ClipboardCase{"shortcut", true,
                      R"({"msg":"success","data":{"words_result":[{"words":"第一行"},{"words":"second line"}]}})",
                      QStringLiteral("第一行\nsecond line")},
        ClipboardCase{"button", false, R"({"msg":"success","data":{"words_result":[{"words":"第一行"}]}})",
                      QStringLiteral("之前复制的")},
        // The reply shown as it came is no text of the screen.
        ClipboardCase{"shortcut with a refusal", true, R"({"msg":"图片太大"})", QStringLiteral("之前复制的")},
        // Nothing recognised: an empty clipboard would only lose what the user had.
        ClipboardCase{"shortcut with no lines", true, R"({"msg":"success","data":{"words_result":[]}})",
                      QStringLiteral("之前复制的")}),
    test::CaseName<ClipboardCase>);

// Only the command the shortcut started copies; the user's next click is a click like any other.
TEST_F(ScreenshotCommand, AfterTheShortcutsScreenshotTheNextClickCopiesNothing) {
  server_.SetReply(test::Reply::Text(200, R"({"msg":"success","data":{"words_result":[{"words":"一"}]}})"));
  {
    // This driver has only one run in it, so the click further down gets its own.
    SelectionDriver driver([](TfrmScreen& screen) { DragAndFinish(screen, {100, 50}, {199, 149}, {150, 100}); });
    StartCommand(*window_, StartMode::Screenshot);
    ASSERT_TRUE(QTest::qWaitFor([this] { return server_.Requests().size() == 1 && window_->isVisible(); }, 20000));
  }
  ASSERT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("一"));
  // A different word from the first reply, so a second copy would be visible on the clipboard.
  server_.SetReply(test::Reply::Text(200, R"({"msg":"success","data":{"words_result":[{"words":"二"}]}})"));
  SelectionDriver driver([](TfrmScreen& screen) { DragAndFinish(screen, {100, 50}, {199, 149}, {150, 100}); });
  ClickButton2();
  ASSERT_EQ(driver.Runs(), 1);
  EXPECT_EQ(window_->Memo1->toPlainText().trimmed(), QStringLiteral("二"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("一"));
}

struct ClipboardTextCase {
  const char* name;
  // Recognised lines in UTF-8, each ended by CR LF.
  std::string lines;
  QString text;
};

void PrintTo(const ClipboardTextCase& c, std::ostream* os) {
  *os << c.name;
}

class ClipboardTextTable : public ::testing::TestWithParam<ClipboardTextCase> {};

// For example, "a\r\n\r\nb\r\n" becomes "a\n\nb": the inner empty line survives and the line end
// after b goes. Input made only of line ends comes out empty; QString's == treats null and empty
// strings as equal, so either passes.
TEST_P(ClipboardTextTable, LinesEndInLineFeedsAndTheLastInNothing) {
  EXPECT_EQ(ClipboardText(GetParam().lines), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardTextTable,
    ::testing::Values(ClipboardTextCase{"one line", "abc\r\n", QStringLiteral("abc")},
                      ClipboardTextCase{"two lines", "\xE7\xAC\xAC\r\nsecond\r\n", QStringLiteral("第\nsecond")},
                      // A recognised line may itself be empty; only the end is trimmed.
                      ClipboardTextCase{"empty line between", "a\r\n\r\nb\r\n", QStringLiteral("a\n\nb")},
                      ClipboardTextCase{"nothing", "", QString()},
                      ClipboardTextCase{"only line ends", "\r\n\r\n", QString()}),
    test::CaseName<ClipboardTextCase>);

} // namespace
} // namespace ocrdesk
