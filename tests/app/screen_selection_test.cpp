// The region-selection window driven through the window system's mouse events, as a user would drive
// it, on a snapshot of known pixels.

#include "TImage.h"
#include "TShape.h"
#include "TfrmScreen.h"
#include "helpers/case_name.h"
#include "helpers/picture_source.h"
#include "imaging/png_reader.h"
#include "memory_stream.h"
#include "shared_objects.h"

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

static void PrintTo(const QRect& r, std::ostream* os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
static void PrintTo(const QPoint& p, std::ostream* os) {
  *os << "QPoint(" << p.x() << ", " << p.y() << ")";
}
static void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace ocrdesk {
namespace {

constexpr int kShotWidth = 1600;
constexpr int kShotHeight = 1200;

// Every pixel of the test snapshot differs from every other, so a crop taken from the wrong place or
// with the wrong size cannot match by chance.
QRgb ShotPixel(int x, int y) {
  return qRgb(x & 0xFF, y & 0xFF, ((x >> 8) & 0x0F) | (((y >> 8) & 0x0F) << 4));
}

std::unique_ptr<QImage> MakeShot() {
  auto shot = std::make_unique<QImage>(kShotWidth, kShotHeight, QImage::Format_RGB888);
  for (int y = 0; y < kShotHeight; ++y) {
    for (int x = 0; x < kShotWidth; ++x)
      shot->setPixel(x, y, ShotPixel(x, y));
  }
  return shot;
}

const QImage& Shot() {
  static const std::unique_ptr<QImage> shot = MakeShot();
  return *shot;
}

class ScreenSelection : public ::testing::Test {
protected:
  void SetUp() override {
    stream_ = std::make_unique<MemoryStream>();
    main_image_ = std::make_unique<TImage>();
    ImageStream = stream_.get();
    MainImage = main_image_.get();
  }

  void TearDown() override {
    screen_.reset();
    ImageStream = nullptr;
    MainImage = nullptr;
  }

  void Open() { Open(source_); }
  void Open(CaptureSource& source) {
    screen_ = std::make_unique<TfrmScreen>(source);
    screen_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen_.get()));
  }

  TShape& Shape() const { return *screen_->findChild<TShape*>("Shape1"); }
  QLabel& Label() const { return *screen_->findChild<QLabel*>("Label1"); }
  QScrollArea& Scroll() const { return *screen_->findChild<QScrollArea*>("ScrollBox1"); }
  QWidget& Picture() const { return *screen_->findChild<QWidget*>("Image1"); }

  void ScrollTo(int x, int y) {
    Scroll().horizontalScrollBar()->setValue(x);
    Scroll().verticalScrollBar()->setValue(y);
    ASSERT_EQ(screen_->PictureOffset(), QPoint(-x, -y));
  }

  // Window coordinates of a picture pixel.
  QPoint At(int x, int y) const { return Picture().mapTo(screen_.get(), QPoint(x, y)); }

  QWindow* Window() const { return screen_->windowHandle(); }
  void Press(int x, int y, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(Window(), button, {}, At(x, y));
  }
  void Move(int x, int y) { QTest::mouseMove(Window(), At(x, y)); }
  void Release(int x, int y, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseRelease(Window(), button, {}, At(x, y));
  }
  void DoubleClick(int x, int y) { QTest::mouseDClick(Window(), Qt::LeftButton, {}, At(x, y)); }
  // The last move ends at (x, y), by way of another pixel: a move to where the pointer already is
  // is no move at all.
  void Drag(int x0, int y0, int x, int y) {
    Press(x0, y0);
    Move(x + 7, y + 7);
    Move(x, y);
    Release(x, y);
  }

  QRect Selection() const { return screen_->SelectionInScrollCoordinates(); }

  // The crop as the service would get it: ImageStream decoded, or nothing when it is empty.
  std::optional<DecodedImage> SentPicture() const {
    if (ImageStream->Size() == 0) return std::nullopt;
    return ReadPng(std::span<const std::uint8_t>(ImageStream->Bytes()));
  }

  // Checks a decoded crop against the snapshot's pixels from picture pixel (left, top); pixels the
  // snapshot does not have must be white.
  static void ExpectCropOfShot(const DecodedImage& crop, int left, int top, int width, int height) {
    ASSERT_EQ(crop.width, static_cast<std::uint32_t>(width));
    ASSERT_EQ(crop.height, static_cast<std::uint32_t>(height));
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int sx = left + x, sy = top + y;
        const QRgb want = Shot().rect().contains(sx, sy) ? ShotPixel(sx, sy) : qRgb(255, 255, 255);
        const std::uint8_t* got = &crop.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        if (got[0] != qRed(want) || got[1] != qGreen(want) || got[2] != qBlue(want) || got[3] != 255) {
          if (++wrong <= 5)
            ADD_FAILURE() << "crop pixel (" << x << ", " << y << ") differs from picture pixel (" << sx
                          << ", " << sy << ")";
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  std::unique_ptr<MemoryStream> stream_;
  std::unique_ptr<TImage> main_image_;
  test::PictureSource source_{Shot()};
  std::unique_ptr<TfrmScreen> screen_;
};

TEST_F(ScreenSelection, OpensWithTheSnapshotAnEmptyStreamAndNoRectangle) {
  const std::uint8_t left_over[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ImageStream->Write(left_over, sizeof left_over);
  Open();
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(ImageStream->Position(), 0);
  EXPECT_EQ(screen_->windowTitle(), QStringLiteral("截图"));
  EXPECT_TRUE(screen_->windowState().testFlag(Qt::WindowMaximized));
  EXPECT_EQ(Label().text(), QString());
  EXPECT_EQ(Label().height(), 20);
  EXPECT_EQ(Label().width(), screen_->width());
  EXPECT_EQ(Label().alignment(), Qt::AlignCenter);
  EXPECT_EQ(Label().font().pixelSize(), 16);
  EXPECT_EQ(Label().palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(screen_->font().pixelSize(), 12);
  EXPECT_FALSE(Shape().isVisible());
  EXPECT_EQ(Selection().size(), QSize(0, 0));
  EXPECT_EQ(Picture().size(), Shot().size());
  EXPECT_EQ(screen_->PictureOffset(), QPoint(0, 0));
  EXPECT_EQ(Picture().cursor().shape(), Qt::CrossCursor);
  EXPECT_EQ(Shape().cursor().shape(), Qt::DragMoveCursor);
  EXPECT_EQ(Shape().toolTip(), QStringLiteral("双击完成截图"));
  EXPECT_EQ(Shape().PenColor(), QColor(Qt::red));
  EXPECT_EQ(Shape().BrushColor(), QColor(Qt::white));
  EXPECT_EQ(Shape().GetPenMode(), TShape::pmMask);
  // The picture is larger than the maximised window, so it scrolls.
  EXPECT_GT(Scroll().horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(Scroll().verticalScrollBar()->maximum(), 0);
}

TEST_F(ScreenSelection, DragAndDoubleClickSendsTheCropUnderTheRectangle) {
  Open();
  Press(100, 50);
  EXPECT_TRUE(Shape().isVisible());
  EXPECT_EQ(Shape().Tag(), 1);
  Move(199, 149);
  EXPECT_EQ(Selection(), QRect(99, 49, 102, 102));
  EXPECT_EQ(Label().text(), QStringLiteral("L:99, T:49, W:102, H:102  x:0, y:0"));
  Release(199, 149);
  EXPECT_EQ(Shape().Tag(), 0);
  EXPECT_EQ(Selection(), QRect(99, 49, 102, 102));

  DoubleClick(150, 100);
  EXPECT_FALSE(screen_->isVisible());
  const std::optional<DecodedImage> sent = SentPicture();
  ASSERT_TRUE(sent);
  ExpectCropOfShot(*sent, 99, 49, 102, 102);

  // The main window's picture shows the same pixels.
  MainImage->resize(102, 102);
  const QImage shown = MainImage->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), QSize(102, 102));
  for (int y = 0; y < 102; ++y) {
    for (int x = 0; x < 102; ++x)
      ASSERT_EQ(shown.pixel(x, y), ShotPixel(99 + x, 49 + y)) << x << ", " << y;
  }
}

TEST_F(ScreenSelection, ScrolledPictureKeepsRectangleOnThePicture) {
  Open();
  ScrollTo(300, 200);
  Press(400, 300);
  Move(409, 309);
  EXPECT_EQ(Selection(), QRect(99, 99, 12, 12));
  EXPECT_EQ(Label().text(), QStringLiteral("L:99, T:99, W:12, H:12  x:-300, y:-200"));
  Release(409, 309);
  // The rectangle is part of the scrolled content: scrolling back moves it with the picture.
  ScrollTo(0, 0);
  EXPECT_EQ(Selection(), QRect(399, 299, 12, 12));
  DoubleClick(405, 305);
  const std::optional<DecodedImage> sent = SentPicture();
  ASSERT_TRUE(sent);
  ExpectCropOfShot(*sent, 399, 299, 12, 12);
}

// A move to (x0 + dx, y0 + dy) after a press at (x0, y0): the size is dx + 3 by dy + 3, and only a
// rectangle of positive size can be finished.
struct SizeCase {
  int dx, dy;
  int width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << "move by (" << c.dx << ", " << c.dy << ")";
}

class ScreenSelectionSizes : public ScreenSelection, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ScreenSelectionSizes, SizeFollowsTheLastMoveAndOnlyAPositiveAreaCanBeFinished) {
  const SizeCase c = GetParam();
  const int x0 = 500, y0 = 400;
  Open();
  Drag(x0, y0, x0 + c.dx, y0 + c.dy);
  EXPECT_EQ(Selection(), QRect(x0 - 1, y0 - 1, c.width, c.height));
  EXPECT_EQ(Label().text(),
            QString::asprintf("L:%d, T:%d, W:%d, H:%d  x:0, y:0", x0 - 1, y0 - 1, c.width, c.height));

  // A double-click on the rectangle's first pixel.
  DoubleClick(x0 - 1, y0 - 1);
  if (c.width > 0 && c.height > 0) {
    EXPECT_FALSE(screen_->isVisible());
    const std::optional<DecodedImage> sent = SentPicture();
    ASSERT_TRUE(sent);
    ExpectCropOfShot(*sent, x0 - 1, y0 - 1, c.width, c.height);
  } else {
    // Nothing to click: the double-click lands on the picture and starts a new rectangle there.
    EXPECT_TRUE(screen_->isVisible());
    EXPECT_EQ(ImageStream->Size(), 0);
    EXPECT_EQ(Selection(), QRect(x0 - 2, y0 - 2, 0, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, ScreenSelectionSizes,
                         ::testing::Values(SizeCase{0, 0, 3, 3}, SizeCase{-1, 5, 2, 8}, SizeCase{-2, 5, 1, 8},
                                           SizeCase{-3, 5, 0, 8}, SizeCase{-4, 5, -1, 8},
                                           SizeCase{5, -1, 8, 2}, SizeCase{5, -2, 8, 1},
                                           SizeCase{5, -3, 8, 0}, SizeCase{5, -9, 8, -6},
                                           SizeCase{-7, -7, -4, -4}));

// What the user sees: the outline keeps only the red of the pixels under it, the inside and
// everything around the rectangle show the picture unchanged.
struct PaintCase {
  int x0, y0, x, y;
};

void PrintTo(const PaintCase& c, std::ostream* os) {
  *os << "press (" << c.x0 << ", " << c.y0 << ") move (" << c.x << ", " << c.y << ")";
}

class ScreenSelectionPaint : public ScreenSelection, public ::testing::WithParamInterface<PaintCase> {};

TEST_P(ScreenSelectionPaint, OutlineIsTheRedOfThePictureAndTheInsideIsUnchanged) {
  const PaintCase c = GetParam();
  Open();
  Drag(c.x0, c.y0, c.x, c.y);
  const QRect r = Selection();
  const QImage seen = Scroll().viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect around = QRect(c.x0 - 4, c.y0 - 4, c.x - c.x0 + 9, c.y - c.y0 + 9) | r.adjusted(-2, -2, 2, 2);
  int wrong = 0;
  for (int y = around.top(); y <= around.bottom(); ++y) {
    for (int x = around.left(); x <= around.right(); ++x) {
      if (!seen.rect().contains(x, y)) continue;
      const bool inside = r.width() > 0 && r.height() > 0 && r.contains(x, y);
      const bool edge = inside && (x == r.left() || x == r.right() || y == r.top() || y == r.bottom());
      const QRgb pixel = ShotPixel(x, y);
      const QRgb want = edge ? qRgb(qRed(pixel), 0, 0) : pixel;
      if ((seen.pixel(x, y) & 0xFFFFFF) != (want & 0xFFFFFF) && ++wrong <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << seen.pixel(x, y) << ", want "
                      << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Rectangles, ScreenSelectionPaint,
                         ::testing::Values(PaintCase{100, 50, 199, 149}, PaintCase{300, 300, 300, 300},
                                           PaintCase{40, 40, 38, 60}, PaintCase{40, 40, 60, 39},
                                           PaintCase{40, 40, 37, 60}, PaintCase{40, 40, 30, 30}));

TEST_F(ScreenSelection, PressAndReleaseWithoutMoveLeavesNothingToFinish) {
  Open();
  Drag(100, 100, 120, 130);
  const QString before = Label().text();
  Press(300, 200);
  Release(300, 200);
  EXPECT_EQ(Selection(), QRect(299, 199, 0, 0));
  EXPECT_EQ(Label().text(), before);
  DoubleClick(299, 199);
  EXPECT_TRUE(screen_->isVisible());
  EXPECT_EQ(ImageStream->Size(), 0);
}

TEST_F(ScreenSelection, PressOnTheFirstColumnAndRowGivesAFullSizeCrop) {
  Open();
  Drag(0, 0, 6, 9);
  EXPECT_EQ(Selection(), QRect(-1, -1, 9, 12));
  EXPECT_EQ(Label().text(), QStringLiteral("L:-1, T:-1, W:9, H:12  x:0, y:0"));
  DoubleClick(3, 3);
  const std::optional<DecodedImage> sent = SentPicture();
  ASSERT_TRUE(sent);
  ExpectCropOfShot(*sent, -1, -1, 9, 12);
}

TEST_F(ScreenSelection, DoubleClickOutsideTheRectangleStartsANewOne) {
  Open();
  Drag(100, 100, 150, 150);
  DoubleClick(300, 250);
  EXPECT_TRUE(screen_->isVisible());
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(Selection(), QRect(299, 249, 0, 0));
  EXPECT_EQ(Shape().Tag(), 0);
}

TEST_F(ScreenSelection, PressOnTheRectangleChangesNothing) {
  Open();
  Drag(100, 100, 150, 150);
  const QString label = Label().text();
  Press(120, 120);
  Move(400, 400);
  Release(400, 400);
  EXPECT_EQ(Selection(), QRect(99, 99, 53, 53));
  EXPECT_EQ(Label().text(), label);
}

// A left press holds the pointer, so moves over the grown rectangle still size it; a right press does
// not, so those moves go to the rectangle, which ignores them, and a release over it leaves the drag
// going until the next release over the picture.
TEST_F(ScreenSelection, LeftDragSizesTheRectangleFromOverItself) {
  Open();
  Press(100, 100);
  Move(150, 150);
  Move(140, 140);
  EXPECT_EQ(Selection(), QRect(99, 99, 43, 43));
  Release(130, 130);
  EXPECT_EQ(Shape().Tag(), 0);
  Move(200, 200);
  EXPECT_EQ(Selection(), QRect(99, 99, 33, 33));
}

TEST_F(ScreenSelection, RightDragIgnoresMovesAndReleaseOverTheRectangle) {
  Open();
  Press(100, 100, Qt::RightButton);
  EXPECT_EQ(Shape().Tag(), 1);
  Move(150, 150);
  EXPECT_EQ(Selection(), QRect(99, 99, 53, 53));
  Move(140, 140);
  EXPECT_EQ(Selection(), QRect(99, 99, 53, 53));
  Release(130, 130, Qt::RightButton);
  EXPECT_EQ(Shape().Tag(), 1);
  // The drag goes on with no button held, until a release over the picture.
  Move(200, 200);
  EXPECT_EQ(Selection(), QRect(99, 99, 103, 103));
  EXPECT_EQ(Shape().Tag(), 1);
  Press(50, 60, Qt::RightButton);
  Release(50, 60, Qt::RightButton);
  EXPECT_EQ(Shape().Tag(), 0);
  EXPECT_EQ(Selection(), QRect(49, 59, 0, 0));
}

TEST_F(ScreenSelection, MiddleButtonAlsoStartsARectangle) {
  Open();
  Press(40, 30, Qt::MiddleButton);
  Move(49, 39);
  Release(49, 39, Qt::MiddleButton);
  EXPECT_EQ(Selection(), QRect(39, 29, 12, 12));
  EXPECT_EQ(Shape().Tag(), 1); // released over the rectangle
}

TEST_F(ScreenSelection, RightDoubleClickOnTheRectangleFinishesNothing) {
  Open();
  Drag(100, 100, 150, 150);
  QTest::mouseDClick(Window(), Qt::RightButton, {}, At(120, 120));
  EXPECT_TRUE(screen_->isVisible());
  EXPECT_EQ(ImageStream->Size(), 0);
}

TEST_F(ScreenSelection, EachFinishedSelectionLeavesExactlyOnePng) {
  Open();
  Drag(10, 10, 19, 29);
  DoubleClick(15, 15);
  const std::int64_t first_size = ImageStream->Size();
  ASSERT_GT(first_size, 0);
  // The same window finished a second time must not append a second PNG after the first.
  screen_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(screen_.get()));
  Drag(200, 100, 203, 101);
  DoubleClick(201, 100);
  const std::optional<DecodedImage> sent = SentPicture();
  ASSERT_TRUE(sent);
  ExpectCropOfShot(*sent, 199, 99, 6, 4);
  const std::vector<std::uint8_t>& bytes = ImageStream->Bytes();
  const std::uint8_t iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  ASSERT_GE(bytes.size(), sizeof iend);
  EXPECT_TRUE(std::equal(std::begin(iend), std::end(iend), bytes.end() - sizeof iend));
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin(iend), std::end(iend)) + sizeof iend,
            bytes.end());
}

TEST_F(ScreenSelection, CloseWithoutDoubleClickLeavesStreamEmptyAndMainImageAsItWas) {
  QImage before(5, 5, QImage::Format_RGB888);
  before.fill(Qt::green);
  MainImage->SetPicture(before);
  const QImage shown_before = MainImage->grab().toImage();
  Open();
  Drag(100, 100, 150, 150);
  screen_->close();
  EXPECT_FALSE(screen_->isVisible());
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(MainImage->grab().toImage(), shown_before);
}

// A scaled screen (and an unscaled one, ratio 1): the snapshot has `ratio` device pixels per logical
// pixel and is shown at one of its pixels per device pixel. Pointer positions arrive in logical
// pixels, to a fraction of one; the selection, the label and the crop are all in picture pixels. The
// suite also runs in a window of device-pixel ratio 2 (QT_SCALE_FACTOR=2), as on a Wayland output
// at scale 2.
struct ScaleCase {
  const char* name;
  qreal ratio;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
  *os << c.name;
}

class ScaledScreenSelection : public ScreenSelection, public ::testing::WithParamInterface<ScaleCase> {
protected:
  void OpenScaled() {
    QImage shot = Shot();
    shot.setDevicePixelRatio(GetParam().ratio);
    scaled_source_ = std::make_unique<test::PictureSource>(shot);
    Open(*scaled_source_);
  }

  // Window coordinates of the middle of a picture pixel, which may lie inside a logical pixel.
  QPointF Middle(QPoint p) const {
    const qreal r = GetParam().ratio;
    return QPointF(Picture().mapTo(screen_.get(), QPoint(0, 0))) + QPointF((p.x() + 0.5) / r, (p.y() + 0.5) / r);
  }
  void Send(QEvent::Type type, QPoint p, Qt::MouseButtons held) {
    const QPointF at = Middle(p);
    qt_handleMouseEvent(Window(), at, Window()->mapToGlobal(at), held, Qt::LeftButton, type, {}, ++timestamp_);
    QCoreApplication::processEvents();
  }
  void PressAt(QPoint p) { Send(QEvent::MouseButtonPress, p, Qt::LeftButton); }
  void MoveAt(QPoint p) { Send(QEvent::MouseMove, p, Qt::LeftButton); }
  void ReleaseAt(QPoint p) { Send(QEvent::MouseButtonRelease, p, Qt::NoButton); }
  void DragPixels(QPoint from, QPoint to) {
    PressAt(from);
    MoveAt(to + QPoint(9, 9));
    MoveAt(to);
    ReleaseAt(to);
  }
  void DoubleClickPixel(QPoint p) {
    const QPoint at = Middle(p).toPoint();
    QTest::mouseDClick(Window(), Qt::LeftButton, {}, at);
  }

  std::unique_ptr<test::PictureSource> scaled_source_;
  // Later than any QTest event, so that no two events look like a double-click by their times.
  int timestamp_ = 1 << 24;
};

TEST_P(ScaledScreenSelection, PictureTakesOneLogicalPixelPerRatioPicturePixels) {
  OpenScaled();
  const qreal r = GetParam().ratio;
  EXPECT_EQ(screen_->PixelRatio(), r);
  const QSize logical(static_cast<int>(std::ceil(kShotWidth / r)), static_cast<int>(std::ceil(kShotHeight / r)));
  EXPECT_EQ(Picture().size(), logical);
}

// Odd pixels, which a scale of 2 puts inside a logical pixel: the −1 / +2 rule holds in picture pixels.
TEST_P(ScaledScreenSelection, DragSelectsPicturePixelsOneBeyondOnEachSide) {
  OpenScaled();
  DragPixels({101, 51}, {200, 151});
  EXPECT_EQ(Selection(), QRect(100, 50, 102, 103));
  EXPECT_EQ(Label().text(), QStringLiteral("L:100, T:50, W:102, H:103  x:0, y:0"));
  DoubleClickPixel({150, 100});
  const std::optional<DecodedImage> sent = SentPicture();
  ASSERT_TRUE(sent);
  ExpectCropOfShot(*sent, 100, 50, 102, 103);
  // The main window shows the crop as large as it was on the screen.
  const auto* shown = dynamic_cast<const BitmapPicture*>(MainImage->CurrentPicture());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Image().size(), QSize(102, 103));
  EXPECT_EQ(shown->Image().devicePixelRatio(), GetParam().ratio);
}

TEST_P(ScaledScreenSelection, ScrollOffsetIsCountedInPicturePixels) {
  OpenScaled();
  const qreal r = GetParam().ratio;
  // A small window, so that the picture scrolls at every ratio.
  screen_->setWindowState(Qt::WindowNoState);
  screen_->resize(300, 200);
  QCoreApplication::processEvents();
  Scroll().horizontalScrollBar()->setValue(30);
  Scroll().verticalScrollBar()->setValue(20);
  const QPoint offset(-static_cast<int>(std::lround(30 * r)), -static_cast<int>(std::lround(20 * r)));
  ASSERT_EQ(screen_->PictureOffset(), offset);
  DragPixels({100, 80}, {109, 91});
  EXPECT_EQ(Selection(), QRect(QPoint(99, 79) + offset, QSize(12, 14)));
  EXPECT_EQ(Label().text(), QString::asprintf("L:%d, T:%d, W:12, H:14  x:%d, y:%d", 99 + offset.x(),
                                              79 + offset.y(), offset.x(), offset.y()));
  // The rectangle stays on the picture's pixels when the picture scrolls back.
  Scroll().horizontalScrollBar()->setValue(0);
  Scroll().verticalScrollBar()->setValue(0);
  EXPECT_EQ(Selection(), QRect(99, 79, 12, 14));
  DoubleClickPixel({105, 85});
  const std::optional<DecodedImage> sent = SentPicture();
  ASSERT_TRUE(sent);
  ExpectCropOfShot(*sent, 99, 79, 12, 14);
}

TEST_P(ScaledScreenSelection, PressOnTheFirstPixelStartsOnePicturePixelOutside) {
  OpenScaled();
  DragPixels({0, 0}, {4, 5});
  EXPECT_EQ(Selection(), QRect(-1, -1, 7, 8));
  DoubleClickPixel({2, 2});
  const std::optional<DecodedImage> sent = SentPicture();
  ASSERT_TRUE(sent);
  ExpectCropOfShot(*sent, -1, -1, 7, 8);
}

// Where the window's own pixels are the picture's (device-pixel ratio 2 and a picture of ratio 2), what
// it shows is the snapshot pixel for pixel, with the outline on the selection's outermost pixels.
TEST_P(ScaledScreenSelection, ShowsThePictureUnmagnifiedWithAOnePixelOutline) {
  const qreal r = GetParam().ratio;
  OpenScaled();
  if (screen_->devicePixelRatioF() != r) GTEST_SKIP() << "runs where the window's device-pixel ratio is " << r;
  DragPixels({41, 31}, {60, 52});
  const QRect sel = Selection();
  ASSERT_EQ(sel, QRect(40, 30, 22, 24));
  const QImage seen = Scroll().viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(seen.devicePixelRatio(), r);
  int wrong = 0;
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 90; ++x) {
      const bool inside = sel.contains(x, y);
      const bool edge = inside && (x == sel.left() || x == sel.right() || y == sel.top() || y == sel.bottom());
      const QRgb want = edge ? qRgb(qRed(ShotPixel(x, y)), 0, 0) : ShotPixel(x, y);
      if ((seen.pixel(x, y) & 0xFFFFFF) != (want & 0xFFFFFF) && ++wrong <= 5)
        ADD_FAILURE() << "device pixel (" << x << ", " << y << ") is " << std::hex << seen.pixel(x, y) << ", want " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Ratios, ScaledScreenSelection,
                         // At ratio 1 too the pointer is in the middle of a pixel, as a Wayland
                         // compositor gives it, which Qt Widgets would round up to the next one.
                         ::testing::Values(ScaleCase{"ratio_1", 1.0}, ScaleCase{"ratio_1_25", 1.25},
                                           ScaleCase{"ratio_1_5", 1.5}, ScaleCase{"ratio_2", 2.0}),
                         test::CaseName<ScaleCase>);

} // namespace
} // namespace ocrdesk
