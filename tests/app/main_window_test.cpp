/*
 * Drives real Qt widgets with simulated input and compares the main window with fixed pixel
 * positions and the error path with exact message texts. The window tests show a TfrmMain, wait
 * until it is exposed, and then check its layout, focus, placement, shared objects and splitter.
 * The StandardError tests throw inside RunHandler() or an event handler, with a ModalDriver
 * created beforehand to answer and record the boxes. The centring tests depend on a screen of 800
 * x 800.
 */
#include "TSplitter.h"
#include "TfrmMain.h"
#include "application.h"
#include "common/error.h"
#include "helpers/modal_driver.h"
#include "memory_stream.h"
#include "shared_objects.h"
#include "window_style.h"

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace ocrdesk {
namespace {

using test::ModalDriver;

const QString kTitle =
    QStringLiteral("OCR识别 v1.0") + QString(73, QLatin1Char(' ')) + QStringLiteral("Quillmere ");

std::unique_ptr<TfrmMain> ShownWindow() {
  auto window = std::make_unique<TfrmMain>();
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  ModalDriver::Settle();
  return window;
}

// Gives the place in the window's own coordinates whatever parents lie between; geometry() would
// count from the direct parent.
QRect InWindow(const TfrmMain& window, const QWidget* control) {
  return QRect(control->mapTo(&window, QPoint(0, 0)), control->size());
}

// The parts fill the width exactly: 114 + 411 + 3 + 304 = 832, which puts the splitter's bar at
// 114 + 411 = 525.
TEST(MainWindow, LayoutAtStart) {
  auto window = ShownWindow();
  EXPECT_EQ(window->size(), QSize(832, 486));
  EXPECT_EQ(InWindow(*window, window->GroupBox1), QRect(0, 0, 114, 486));
  EXPECT_EQ(window->Button1->geometry(), QRect(8, 16, 97, 41));
  EXPECT_EQ(window->Button2->geometry(), QRect(8, 64, 97, 49));
  EXPECT_EQ(InWindow(*window, window->Image1), QRect(114, 0, 411, 486));
  // Qt widens a thin handle's grab area by a pixel each side; what it paints is the 3-pixel bar.
  const QSplitterHandle* handle = window->Splitter1->handle(1);
  EXPECT_EQ(handle->contentsRect().width(), 3);
  EXPECT_EQ(handle->mapTo(window.get(), handle->contentsRect().topLeft()).x(), 525);
  EXPECT_EQ(InWindow(*window, window->Memo1), QRect(528, 0, 304, 486));
}

TEST(MainWindow, CaptionsAndControls) {
  auto window = ShownWindow();
  EXPECT_EQ(window->windowTitle(), kTitle);
  // The name and version take 10 characters, the blanks 73, the last word 9 and the blank after it
  // 1, together 93.
  EXPECT_EQ(window->windowTitle().size(), 10 + 73 + 9 + 1);
  EXPECT_TRUE(window->GroupBox1->title().isEmpty());
  EXPECT_EQ(window->Button1->text(), QStringLiteral("打开图片"));
  EXPECT_EQ(window->Button2->text(), QStringLiteral("截图"));
  EXPECT_EQ(window->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(window->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(window->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_FALSE(window->Memo1->isReadOnly());
  EXPECT_TRUE(window->Memo1->toPlainText().isEmpty());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
  for (QWidget* control : std::initializer_list<QWidget*>{window->Button1, window->Button2, window->Memo1})
    EXPECT_EQ(control->font().pixelSize(), 12) << control->objectName().toStdString();
}

TEST(MainWindow, WindowFontRendersChinese) {
  const QFont font = WindowFont();
  EXPECT_EQ(font.pixelSize(), 12);
  EXPECT_EQ(font.families().first(), QStringLiteral("新宋体"));
  // Where the design's face is missing, the chosen face must carry the captions.
  const QFontMetrics metrics(font);
  for (const QString& caption :
       {QStringLiteral("打开图片"), QStringLiteral("截图"), QStringLiteral("识别中")})
    for (QChar c : caption)
      EXPECT_TRUE(metrics.inFont(c)) << QString(c).toStdString();
}

TEST(MainWindow, TabOrderIsMemoThenTheButtons) {
  auto window = ShownWindow();
  window->activateWindow();
  // Qt reports a focus widget only while a window of the application is active, so nothing below
  // would hold without this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(QApplication::focusWidget(), window->Memo1);
  for (QWidget* next : std::initializer_list<QWidget*>{window->Button1, window->Button2, window->Memo1}) {
    // Goes to whatever holds the focus. In Memo1 the key must move on rather than type a tab, and
    // the third press comes back round to Memo1.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
}

// Image1 takes up the whole change: at width 700 it gets 700 - 114 - 3 - 304 = 279.
TEST(MainWindow, ResizingLeavesGroupBoxAndMemoWidths) {
  auto window = ShownWindow();
  for (int width : {1000, 700, 832}) {
    window->resize(width, 400);
    ModalDriver::Settle();
    EXPECT_EQ(window->GroupBox1->width(), 114) << width;
    EXPECT_EQ(window->Memo1->width(), 304) << width;
    EXPECT_EQ(window->Image1->width(), width - 114 - 3 - 304) << width;
    EXPECT_EQ(window->Memo1->height(), 400) << width;
  }
}

TEST(MainWindow, CentredOnThePrimaryScreenAtEveryShowing) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The offscreen platform's screen; the expected positions below are worked out for it.
  ASSERT_EQ(screen, QRect(0, 0, 800, 800));
  struct Case {
    QSize outer;
    QPoint expected;
  };
  // Each place is half of what the screen leaves: (800 - 486) / 2 = 157 and (800 - 501) / 2 = 149,
  // while a negative result such as (800 - 832) / 2 = -16 becomes 0.
  const Case cases[] = {
      {{832, 486}, {0, 157}}, // wider than the screen: raised to 0
      {{500, 300}, {150, 250}},
      {{501, 301}, {149, 249}}, // odd remainder truncated
      {{700, 900}, {50, 0}},
  };
  TfrmMain window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // resize() takes a size without the frame, so the frame is measured once on a shown window and
  // taken off each outer size.
  const QSize frame = window.frameGeometry().size() - window.geometry().size();
  window.hide();
  for (const Case& c : cases) {
    const QSize size = c.outer - frame;
    window.resize(size);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.frameGeometry().topLeft(), c.expected) << c.outer.width() << "x" << c.outer.height();
    // A place the user moved it to is lost at the next showing.
    window.move(3, 4);
    window.hide();
    ModalDriver::Settle();
    window.show();
    EXPECT_EQ(window.frameGeometry().topLeft(), c.expected) << c.outer.width() << "x" << c.outer.height();
    EXPECT_EQ(window.size(), size);
    window.hide();
  }
}

TEST(MainWindow, FirstShowingCountsTheFrame) {
  TfrmMain window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect outer = window.frameGeometry();
  // The window is wider than the 800-pixel screen, so its left edge is held at 0; the top follows
  // from the outer height, frame included.
  EXPECT_EQ(outer.left(), 0);
  EXPECT_EQ(outer.top(), (800 - outer.height()) / 2);
}

TEST(MainWindow, CreationMakesTheSharedObjectsAndClosingReleasesThem) {
  auto window = ShownWindow();
  ASSERT_NE(ImageStream, nullptr);
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(MainImage, window->Image1);
  EXPECT_EQ(window->Image1->CurrentPicture(), nullptr);
  // The release belongs to close(): the window object is still owned here and its destructor has
  // not run.
  window->close();
  EXPECT_EQ(ImageStream, nullptr);
}

// Drags Splitter1 from the boundary by dx and reports Memo1's width afterwards.
class SplitterDrag : public ::testing::Test {
protected:
  void SetUp() override { window_ = ShownWindow(); }

  int Drag(int dx) {
    QSplitterHandle* handle = window_->Splitter1->handle(1);
    // An x of 1 is the bar's own first pixel, past the extra pixel of grab area on its left.
    const QPoint start(1, 100);
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    QTest::mouseMove(handle, start + QPoint(dx / 2, 0));
    QTest::mouseMove(handle, start + QPoint(dx, 0));
    QWidget* marker = window_->findChild<QWidget*>(QStringLiteral("Splitter1DragMarker"));
    // Not fatal, so that the release below is still sent and the mouse is not left pressed; a
    // fatal assertion could not stand in a function that returns a value anyway.
    EXPECT_NE(marker, nullptr);
    if (marker) {
      EXPECT_TRUE(marker->isVisible());
      markerX_ = marker->x();
      EXPECT_EQ(marker->width(), 3);
    }
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(dx, 0));
    ModalDriver::Settle();
    // The marker is used again after the release, so the splitter has to hide it and not delete
    // it.
    if (marker) {
      EXPECT_FALSE(marker->isVisible());
    }
    // A collapsed pane keeps a 1-pixel widget out of sight; the splitter reports 0.
    return window_->Splitter1->SizedPaneWidth();
  }

  std::unique_ptr<TfrmMain> window_;
  int markerX_ = -1;
};

// 304 - 273 = 31 is kept, while 304 - 274 = 30 already collapses to 0. The other way, 304 + 381 =
// 685 just reaches the widest, and a drag of -500 is held there.
TEST_F(SplitterDrag, KeepsTheWidthsWithinThirtyPixelsAndCollapses) {
  struct Case {
    int dx;
    int memoWidth;
  };
  // Memo1 starts 304 wide; 411 + 304 - 30 = 685 is the widest that leaves Image1 30.
  const Case cases[] = {
      {-100, 404}, {200, 104}, {273, 31}, {274, 0}, {290, 0}, {-381, 685}, {-500, 685},
  };
  for (const Case& c : cases) {
    // Each drag has to start from 304, or its dx would add to the case before.
    window_->Splitter1->SetSizedPaneWidth(304);
    ModalDriver::Settle();
    ASSERT_EQ(window_->Memo1->width(), 304);
    EXPECT_EQ(Drag(c.dx), c.memoWidth) << "dx " << c.dx;
    // This place was read before the release, so the marker already stands where the bar will
    // land: at 425 for a width of 404, at 829 for a collapsed Memo1.
    EXPECT_EQ(markerX_, 832 - 3 - c.memoWidth) << "dx " << c.dx;
    EXPECT_EQ(window_->Image1->width(), 832 - 114 - 3 - c.memoWidth) << "dx " << c.dx;
  }
}

TEST_F(SplitterDrag, MarkerInvertsEveryOtherPixelUnderIt) {
  // Over Memo1's white page the marker is black where it inverts and white where it does not.
  window_->Memo1->setPlainText(QString());
  QSplitterHandle* handle = window_->Splitter1->handle(1);
  QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(1, 100));
  QTest::mouseMove(handle, QPoint(101, 100));
  auto* marker = window_->findChild<QWidget*>(QStringLiteral("Splitter1DragMarker"));
  ASSERT_NE(marker, nullptr);
  const QImage drawn = marker->grab().toImage();
  const QColor page = window_->Memo1->viewport()->palette().color(QPalette::Base);
  const QColor inverted(255 - page.red(), 255 - page.green(), 255 - page.blue());
  // The pattern is a checkerboard: a pixel is inverted where x + y is even, as at (1, 201), and
  // keeps the page's colour where it is odd, as at (1, 200).
  for (QPoint at : {QPoint(0, 200), QPoint(2, 200), QPoint(1, 201)}) {
    EXPECT_EQ(drawn.pixelColor(at), inverted) << at.x() << "," << at.y();
  }
  for (QPoint at : {QPoint(1, 200), QPoint(0, 201), QPoint(2, 201)}) {
    EXPECT_EQ(drawn.pixelColor(at), page) << at.x() << "," << at.y();
  }
  QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(101, 100));
  EXPECT_EQ(window_->Splitter1->SizedPaneWidth(), 204);
}

TEST_F(SplitterDrag, ACollapsedMemoCanBeWidenedAgain) {
  // 304 - 300 = 4 falls in the range that collapses. The next drag then counts from 0, so 120 to
  // the left gives 120.
  EXPECT_EQ(Drag(300), 0);
  EXPECT_EQ(Drag(-120), 120);
}

// The cases divide at the character code of the full stop, 0x2E. A last character at or below it,
// such as ) at 0x29, leaves the message alone; / at 0x2F is the next one up and gets a stop, as do
// letters, digits and Chinese. An empty message stays empty.
TEST(StandardError, FullStopRule) {
  struct Case {
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {"Cannot open", "Cannot open."},
      {"ends in a full stop.", "ends in a full stop."},
      {"Unknown picture file extension (.txt)", "Unknown picture file extension (.txt)"},
      {"quoted \"x\"", "quoted \"x\""},
      {"trailing blank ", "trailing blank "},
      {"bang!", "bang!"},
      {"slash/", "slash/."},
      {"digit 7", "digit 7."},
      {"中文错误", "中文错误."},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WithFullStop(c.message), c.shown) << c.message;
}

TEST(StandardError, ShowsTheErrorInAnErrorBoxWithOkAlone) {
  ModalDriver driver;
  RunHandler([] { throw Error("JPEG error #42"); });
  ASSERT_EQ(driver.Messages().size(), 1u);
  const test::SeenMessage& seen = driver.Messages()[0];
  EXPECT_EQ(seen.caption, QStringLiteral("OCR识别"));
  EXPECT_EQ(seen.text, QStringLiteral("JPEG error #42."));
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

TEST(StandardError, DropsTheSilentAbort) {
  ModalDriver driver;
  bool after = false;
  RunHandler([] { throw SilentAbort(); });
  RunHandler([&] { after = true; });
  // Gives a box that was only queued the time to appear before the count is checked.
  ModalDriver::Settle();
  EXPECT_TRUE(driver.Messages().empty());
  EXPECT_TRUE(after);
}

// A control whose own event handler fails and does not catch: the application
// object is the net. (Our windows catch at their handlers; Qt's frames between a
// handler and notify() keep no cleanup, which is why they do.)
class FailingWidget : public QWidget {
public:
  // The first value Qt leaves to applications, so none of its own events can set off the throw.
  static constexpr QEvent::Type Failing = QEvent::User;
  int calls = 0;

protected:
  bool event(QEvent* event) override {
    if (event->type() != Failing) return QWidget::event(event);
    ++calls;
    throw Error("handler failed");
  }
};

TEST(StandardError, ApplicationObjectCatchesWhatLeavesAnEventHandler) {
  ModalDriver driver;
  FailingWidget widget;
  QEvent sent(FailingWidget::Failing);
  // A sent event is handled before the call returns; false means the error was caught on the way
  // and the event counts as not handled.
  EXPECT_FALSE(QCoreApplication::sendEvent(&widget, &sent));
  // The queue deletes a posted event, so this one must come from the heap. It reaches the handler
  // in Settle().
  QCoreApplication::postEvent(&widget, new QEvent(FailingWidget::Failing));
  ModalDriver::Settle();
  // Both reached the handler, both were shown, and the loop went on.
  EXPECT_EQ(widget.calls, 2);
  ASSERT_EQ(driver.Messages().size(), 2u);
  EXPECT_EQ(driver.Messages()[0].text, QStringLiteral("handler failed."));
  EXPECT_EQ(driver.Messages()[1].text, QStringLiteral("handler failed."));
}

TEST(StandardError, MouseCaptureIsCancelledBeforeTheBox) {
  ModalDriver driver;
  QWidget holder;
  holder.resize(40, 40);
  holder.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
  holder.grabMouse();
  ASSERT_EQ(QWidget::mouseGrabber(), &holder);
  // Starts as the holder, so the check for null below fails if the timer never ran.
  QWidget* grabberWhileShown = &holder;
  // Fires in the event loop of the box while RunHandler() is still waiting, which is the only
  // moment to see the state under it.
  QTimer::singleShot(0, [&] { grabberWhileShown = QWidget::mouseGrabber(); });
  RunHandler([] { throw Error("x"); });
  EXPECT_EQ(grabberWhileShown, nullptr);
  EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
  EXPECT_EQ(driver.Messages().size(), 1u);
}

} // namespace
} // namespace ocrdesk
