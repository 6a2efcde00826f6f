// Which part of the snapshot a finished selection copies, and where it lands in the crop.

#include "selection_crop.h"

#include "helpers/case_name.h"

#include <gtest/gtest.h>

#include <ostream>

static void PrintTo(const QRect& r, std::ostream* os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
static void PrintTo(const QPoint& p, std::ostream* os) {
  *os << "QPoint(" << p.x() << ", " << p.y() << ")";
}

namespace ocrdesk {
namespace {

struct CropCase {
  const char* name;
  QRect selection;
  QPoint offset;
  QSize picture;
  QRect source;
  QRect copied;
  QPoint destination;
};

void PrintTo(const CropCase& c, std::ostream* os) {
  *os << c.name;
}

class PlanCropTable : public ::testing::TestWithParam<CropCase> {};

TEST_P(PlanCropTable, SourceCopiedPartAndDestination) {
  const CropCase& c = GetParam();
  const CropPlan plan = PlanCrop(c.selection, c.offset, c.picture);
  EXPECT_EQ(plan.source, c.source);
  if (c.copied.isEmpty()) {
    EXPECT_TRUE(plan.copied.isEmpty()) << plan.copied.x() << "," << plan.copied.y();
  } else {
    EXPECT_EQ(plan.copied, c.copied);
    EXPECT_EQ(plan.destination, c.destination);
  }
}

const QSize kScreen(1600, 1200);

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanCropTable,
    ::testing::Values(
        // Press at (100, 50), last move (199, 149), not scrolled.
        CropCase{"unscrolled", {99, 49, 102, 102}, {0, 0}, kScreen, {99, 49, 102, 102}, {99, 49, 102, 102}, {0, 0}},
        // Scrolled by (300, 200): press at picture (400, 300), last move (409, 309).
        CropCase{"scrolled", {99, 99, 12, 12}, {-300, -200}, kScreen, {399, 299, 12, 12}, {399, 299, 12, 12}, {0, 0}},
        // A press on the first column and row starts one pixel outside the picture.
        CropCase{"top left edge", {-1, -1, 9, 12}, {0, 0}, kScreen, {-1, -1, 9, 12}, {0, 0, 8, 11}, {1, 1}},
        // Past the right and bottom edges.
        CropCase{"bottom right edge", {1595, 1190, 10, 20}, {0, 0}, kScreen, {1595, 1190, 10, 20},
                 {1595, 1190, 5, 10}, {0, 0}},
        // Scrolled to the end, reaching one pixel past the picture's last column.
        CropCase{"scrolled past the edge", {100, 10, 4, 3}, {-1497, 0}, kScreen, {1597, 10, 4, 3},
                 {1597, 10, 3, 3}, {0, 0}},
        // Larger than the picture on every side.
        CropCase{"covers the picture", {-2, -3, 1606, 1210}, {0, 0}, kScreen, {-2, -3, 1606, 1210},
                 {0, 0, 1600, 1200}, {2, 3}},
        // Wholly outside: nothing of the snapshot, all white.
        CropCase{"outside", {1700, 10, 5, 5}, {0, 0}, kScreen, {1700, 10, 5, 5}, {}, {}},
        CropCase{"one pixel", {0, 0, 1, 1}, {0, 0}, kScreen, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0}}),
    test::CaseName<CropCase>);

TEST(CopyCrop, PixelsOffThePictureStayWhiteAndTheRestComeFromTheSnapshot) {
  QImage snapshot(4, 3, QImage::Format_RGB888);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      snapshot.setPixel(x, y, qRgb(10 * x, 20 * y, 7));
  const QImage crop = CopyCrop(snapshot, PlanCrop({-1, 1, 6, 3}, {0, 0}, snapshot.size()));
  ASSERT_EQ(crop.size(), QSize(6, 3));
  ASSERT_EQ(crop.format(), QImage::Format_RGB888);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 6; ++x) {
      const int sx = x - 1;
      const int sy = y + 1;
      const bool on = sx >= 0 && sx < 4 && sy < 3;
      EXPECT_EQ(crop.pixel(x, y), on ? qRgb(10 * sx, 20 * sy, 7) : qRgb(255, 255, 255)) << x << ", " << y;
    }
  }
}

TEST(CopyCrop, ASnapshotInAnotherFormatIsCopiedAsRgb) {
  QImage snapshot(3, 2, QImage::Format_RGB32);
  snapshot.fill(qRgb(1, 2, 3));
  snapshot.setPixel(2, 1, qRgb(200, 100, 50));
  const QImage crop = CopyCrop(snapshot, PlanCrop({1, 0, 2, 2}, {0, 0}, snapshot.size()));
  EXPECT_EQ(crop.pixel(0, 0), qRgb(1, 2, 3));
  EXPECT_EQ(crop.pixel(1, 1), qRgb(200, 100, 50));
}

// The logical pixels a widget must cover to show a rectangle of picture pixels, which on a scaled
// screen may start or end inside a logical pixel, or lie left of the picture.
struct CoverCase {
  const char* name;
  QRect picture_rect;
  qreal ratio;
  QRect logical;
};

void PrintTo(const CoverCase& c, std::ostream* os) {
  *os << c.name;
}

class LogicalCoverTable : public ::testing::TestWithParam<CoverCase> {};

TEST_P(LogicalCoverTable, CoversEveryLogicalPixelTheRectangleTouches) {
  const CoverCase& c = GetParam();
  EXPECT_EQ(LogicalCover(c.picture_rect, c.ratio), c.logical);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogicalCoverTable,
    ::testing::Values(CoverCase{"ratio 1 is the rectangle itself", {99, 49, 102, 102}, 1.0, {99, 49, 102, 102}},
                      CoverCase{"ratio 2 on even pixels", {100, 50, 20, 10}, 2.0, {50, 25, 10, 5}},
                      CoverCase{"ratio 2 from and to odd pixels", {99, 49, 3, 3}, 2.0, {49, 24, 2, 2}},
                      CoverCase{"one pixel outside the picture", {-1, -1, 4, 4}, 2.0, {-1, -1, 3, 3}},
                      CoverCase{"ratio 3 over 2", {100, 50, 10, 10}, 1.5, {66, 33, 8, 7}},
                      CoverCase{"ratio 5 over 4", {5, 5, 5, 5}, 1.25, {4, 4, 4, 4}}),
    test::CaseName<CoverCase>);

struct PointerCase {
  const char* name;
  QPointF logical;
  qreal ratio;
  QPoint pixel;
};

void PrintTo(const PointerCase& c, std::ostream* os) {
  *os << c.name;
}

class PicturePixelTable : public ::testing::TestWithParam<PointerCase> {};

TEST_P(PicturePixelTable, PixelUnderThePointer) {
  const PointerCase& c = GetParam();
  EXPECT_EQ(PicturePixelAt(c.logical, c.ratio), c.pixel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PicturePixelTable,
    ::testing::Values(PointerCase{"ratio 1", {100.75, 50}, 1.0, {100, 50}},
                      PointerCase{"ratio 2 first half", {50.25, 25.25}, 2.0, {100, 50}},
                      PointerCase{"ratio 2 second half", {50.5, 25.75}, 2.0, {101, 51}},
                      PointerCase{"ratio 3 over 2", {10, 10.5}, 1.5, {15, 15}},
                      // A left-button drag holds the pointer beyond the picture's edge.
                      PointerCase{"left of the picture", {-0.25, -3}, 2.0, {-1, -6}}),
    test::CaseName<PointerCase>);

TEST(InPicturePixels, ScrollOffsetsGoToTheNearestPicturePixel) {
  EXPECT_EQ(InPicturePixels({-300, -200}, 1.0), QPoint(-300, -200));
  EXPECT_EQ(InPicturePixels({-30, -20}, 2.0), QPoint(-60, -40));
  EXPECT_EQ(InPicturePixels({-3, -1}, 1.5), QPoint(-5, -2));
  EXPECT_EQ(InPicturePixels({-7, 0}, 1.25), QPoint(-9, 0));
}

} // namespace
} // namespace ocrdesk
