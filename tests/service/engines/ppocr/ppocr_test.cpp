// The PP-OCR engine's pure pieces: detection sizes, DB post-processing, reading order, CTC
// decoding, the dictionary, word spaces and the models folder's checks.
#include <gtest/gtest.h>

#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>

#include "service/engines/ppocr/ppocr_depthwise.h"
#include "service/engines/ppocr/ppocr_layers.h"
#include "service/engines/ppocr/ppocr_detect.h"
#include "service/engines/ppocr/ppocr_models.h"
#include "service/engines/ppocr/ppocr_reader.h"
#include "service/engines/ppocr/ppocr_split.h"
#include "service/engines/ppocr/ppocr_text.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

TEST(PpOcrDetectionSize, TheScaledPictureIsPaddedToMultiplesOf32WithinThePixelBudget) {
  struct Case {
    int width, height;
    double scale, maxPixels;
    int expectWidth, expectHeight; // the scaled picture
    int inputWidth, inputHeight;   // padded
  } cases[] = {
      {100, 40, 1.0, 2.4e6, 100, 40, 128, 64},          // padded up, never squeezed
      {10, 5, 1.0, 2.4e6, 10, 5, 32, 32},               // never below one cell of the network
      {300, 20, 2.0, 2.4e6, 600, 40, 608, 64},          // enlarged first
      {1920, 1080, 1.0, 2.4e6, 1920, 1080, 1920, 1088}, // a screen at its own size
      {1920, 1080, 0.6, 2.4e6, 1152, 648, 1152, 672},   // shrunk
      {1920, 1080, 2.0, 2.4e6, 2066, 1162, 2080, 1184}, // held to the budget, the shape kept
      {3264, 2448, 1.0, 2.4e6, 1789, 1342, 1792, 1344},
      {34000, 40, 2.0, 2.4e6, 45166, 53, 45184, 64},    // a long strip
  };
  for (const Case& c : cases) {
    const DetectionSize size = DetectionSizeFor(c.width, c.height, c.scale, c.maxPixels);
    EXPECT_EQ(size.scaled, cv::Size(c.expectWidth, c.expectHeight)) << c.width << "x" << c.height << " at " << c.scale;
    EXPECT_EQ(size.width, c.inputWidth) << c.width << "x" << c.height << " at " << c.scale;
    EXPECT_EQ(size.height, c.inputHeight) << c.width << "x" << c.height << " at " << c.scale;
    // The budget holds for the scaled picture, and padding comes on top of it. The long strip
    // shows how much: 45184 x 64 is 2891776 pixels, above 2.4 million but within the quarter
    // allowed here.
    EXPECT_LE(static_cast<double>(size.width) * size.height, 1.25 * c.maxPixels);
    // The scales must be those of the rounded size, not the one asked for, because boxes are
    // mapped back to the picture with them. They can differ slightly between the two directions.
    EXPECT_DOUBLE_EQ(size.scaleX, static_cast<double>(c.expectWidth) / c.width);
    EXPECT_DOUBLE_EQ(size.scaleY, static_cast<double>(c.expectHeight) / c.height);
  }
}

// At 2.0 the 30 x 20 picture becomes 60 x 40 in the top left corner of a 64 x 64 input. That
// leaves a strip of 4 columns on the right and one of 24 rows at the foot to be filled with white.
TEST(PpOcrDetectionInput, IsTheScaledPictureInThreeChannelsPaddedWithWhite) {
  cv::Mat picture(20, 30, CV_8UC1, cv::Scalar(40));
  const DetectionSize size = DetectionSizeFor(picture.cols, picture.rows, 2.0, 2.4e6);
  const cv::Mat input = DetectionInput(picture, size);
  ASSERT_EQ(input.size(), cv::Size(64, 64));
  ASSERT_EQ(input.type(), CV_8UC3);
  // reshape(1) lays the three channels side by side as single values, so one count covers them
  // all; countNonZero does not take several channels.
  EXPECT_EQ(cv::countNonZero(input(cv::Rect(0, 0, 60, 40)).reshape(1) != 40), 0);
  EXPECT_EQ(cv::countNonZero(input(cv::Rect(60, 0, 4, 64)).reshape(1) != 255), 0);
  EXPECT_EQ(cv::countNonZero(input(cv::Rect(0, 40, 64, 24)).reshape(1) != 255), 0);
}

// The expected scales follow 24 divided by the glyph height, within limits: 12 gives 2.0 and 40
// gives 0.6, while 4 would give 6 and is held to 3, and 400 would give 0.06 and is held to 0.25.
// Enlarging also stops at the tile of 1920: a 1280 px picture gets at most 1920 / 1280 = 1.5. A
// glyph height of 0 means unknown and leaves the size alone.
TEST(PpOcrDetectionScale, BringsTheGlyphsToTheNetworksSizeBothWays) {
  struct Case {
    const char* name;
    cv::Size picture;
    double glyphHeight, expect;
  } cases[] = {
      {"unknown glyph height", {800, 600}, 0, 1.0},
      {"small text on a crop", {400, 60}, 12, 2.0},
      {"tiny text, at most three times", {400, 60}, 4, 3.0},
      {"a screen is not enlarged past the tile", {1920, 1080}, 11, 1.0},
      {"a smaller page up to the tile", {1280, 900}, 12, 1.5},
      {"a 300-dpi scan's large text shrunk", {3300, 2550}, 40, 0.6},
      {"large text on a screen shrunk too", {1920, 1080}, 48, 0.5},
      {"a glyph estimate thrown by a huge shape", {1920, 1080}, 400, 0.25},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(DetectionScale(c.picture, c.glyphHeight, {}, 1920), c.expect) << c.name;
}

// Tiles are at most 2048 long and overlap by 256, so each further one adds 1792: a length of 5000
// needs three, as two reach just 3840. The cores divide the picture among the tiles without
// overlap, which is what lets a find in an overlap be credited to one tile.
TEST(PpOcrDetectionTiles, EveryPointBelongsToTheCoreOfExactlyOneTile) {
  struct Case {
    cv::Size picture;
    std::size_t expectTiles;
  } cases[] = {{{1920, 1088}, 1}, {{5000, 1024}, 3}, {{45152, 64}, 26}, {{128, 17952}, 10}, {{4096, 4096}, 9}};
  for (const Case& c : cases) {
    const std::vector<DetectionTile> tiles = DetectionTiles(c.picture, 2048, 256);
    EXPECT_EQ(tiles.size(), c.expectTiles) << c.picture;
    for (const DetectionTile& t : tiles) {
      // An intersection equal to the rectangle itself means that it lies wholly inside the other:
      // the area inside the picture, and on the next line the core inside its area.
      EXPECT_EQ(t.area & cv::Rect({0, 0}, c.picture), t.area) << c.picture;
      EXPECT_EQ(t.core & t.area, t.core) << c.picture;
      EXPECT_LE(t.area.width, 2048);
      EXPECT_LE(t.area.height, 2048);
    }
    // A grid of sample points keeps the larger pictures quick to check. Its steps do not divide
    // the tile length, so the points fall at varying places within the tiles.
    for (int y = 0; y < c.picture.height; y += 97)
      for (int x = 0; x < c.picture.width; x += 89) {
        const auto owners = std::count_if(tiles.begin(), tiles.end(),
                                          [&](const DetectionTile& t) { return t.core.contains({x, y}); });
        // No owner would mean a point that no tile answers for, two owners a point answered twice.
        // ASSERT stops at the first such point in place of reporting thousands.
        ASSERT_EQ(owners, 1) << c.picture << " at " << x << "," << y;
      }
  }
}

// A level box of 200 x 20 at scale 2 becomes 100 x 10. Once the box is turned by 90 degrees its
// width runs down the picture and has to be divided by scaleY: 200 / 4 = 50, while the height 20 /
// 2 = 10 takes scaleX.
TEST(PpOcrDetectionBoxes, MapBackToThePicturesPixels) {
  DetectionSize size;
  size.scaleX = 2.0;
  size.scaleY = 2.0;
  const cv::RotatedRect level = ToPictureBox(cv::RotatedRect({100, 40}, {200, 20}, 0), size);
  EXPECT_EQ(level.center, cv::Point2f(50, 20));
  EXPECT_NEAR(level.size.width, 100, 1e-4);
  EXPECT_NEAR(level.size.height, 10, 1e-4);
  size.scaleY = 4.0; // a quarter turn swaps which scale each side takes
  const cv::RotatedRect upright = ToPictureBox(cv::RotatedRect({100, 40}, {200, 20}, 90), size);
  EXPECT_NEAR(upright.size.width, 50, 1e-3);
  EXPECT_NEAR(upright.size.height, 10, 1e-3);
}

// Each side moves out by area * ratio / perimeter, so width and height both grow by twice that.
// For 100 x 10 at 1.5 it is 1000 * 1.5 / 220 = 6.82, giving about 113.6 x 23.6. Centre and angle
// must stay exactly as they were.
TEST(PpOcrUnclip, GrowsEverySideByAreaTimesRatioOverPerimeter) {
  struct Case {
    float width, height, angle;
    double ratio, expectWidth, expectHeight;
  } cases[] = {
      {100, 10, 0, 1.5, 100 + 2 * 1000 * 1.5 / 220, 10 + 2 * 1000 * 1.5 / 220},
      {10, 10, 45, 2.0, 10 + 2 * 100 * 2.0 / 40, 10 + 2 * 100 * 2.0 / 40},
      {50, 0, 0, 1.5, 50, 0}, // a degenerate box stays as it is
  };
  for (const Case& c : cases) {
    const cv::RotatedRect grown = Unclip(cv::RotatedRect({20, 30}, {c.width, c.height}, c.angle), c.ratio);
    EXPECT_NEAR(grown.size.width, c.expectWidth, 1e-4);
    EXPECT_NEAR(grown.size.height, c.expectHeight, 1e-4);
    EXPECT_EQ(grown.center, cv::Point2f(20, 30));
    EXPECT_EQ(grown.angle, c.angle);
  }
}

// The map is 200 wide and 100 high with probability 0 outside the given regions. map(rect) is a
// view of the same pixels, so setTo writes into the map itself.
cv::Mat MapWith(const std::vector<std::pair<cv::Rect, float>>& regions) {
  cv::Mat map = cv::Mat::zeros(100, 200, CV_32F);
  for (const auto& [rect, value] : regions)
    map(rect).setTo(value);
  return map;
}

// A region has to pass several checks in turn: 0.25 finds nothing, 0.5 is found but scores too low
// as a box, and a confident region two pixels high is too thin. What passes is grown outwards
// again, so the expected rectangles need the arithmetic in the loop.
TEST(PpOcrDbPostProcessing, KeepsConfidentRegionsGrownBackAndDropsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::pair<cv::Rect, float>> regions;
    std::vector<cv::Rect> expect; // before growing
  } cases[] = {
      {"two lines", {{{10, 10, 100, 8}, 0.9f}, {{10, 40, 60, 8}, 0.8f}}, {{10, 10, 100, 8}, {10, 40, 60, 8}}},
      {"above the threshold but below the box score", {{{10, 10, 100, 8}, 0.5f}}, {}},
      {"below the threshold", {{{10, 10, 100, 8}, 0.25f}}, {}},
      {"a speck thinner than the smallest side", {{{10, 10, 40, 2}, 0.95f}}, {}},
      {"empty map", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<DetectedLine> lines = LinesFromProbability(MapWith(c.regions));
    ASSERT_EQ(lines.size(), c.expect.size()) << c.name;
    // Sorted by height on the page so that the result lines up with expect; the order in which
    // regions are found is not part of the test.
    std::sort(lines.begin(), lines.end(),
              [](const DetectedLine& a, const DetectedLine& b) { return a.box.center.y < b.box.center.y; });
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const cv::Rect& r = c.expect[i];
      // The contour runs through the outer pixels' centres, so the region measures one less.
      const double w = r.width - 1, h = r.height - 1, d = w * h * 1.5 / (2 * (w + h));
      const cv::Rect2f box = lines[i].box.boundingRect2f();
      // For the 100 x 8 region w = 99 and h = 7, d = 693 * 1.5 / 212 = 4.9, and the box should
      // measure about 108.8 x 16.8. The longer side is compared with the longer one because a
      // level rectangle may be described with its sides swapped.
      EXPECT_NEAR(std::max(box.width, box.height), w + 2 * d, 0.6) << c.name;
      EXPECT_NEAR(std::min(box.width, box.height), h + 2 * d, 0.6) << c.name;
      EXPECT_NEAR(lines[i].box.center.x, r.x + w / 2, 0.6) << c.name;
      EXPECT_NEAR(lines[i].box.center.y, r.y + h / 2, 0.6) << c.name;
      EXPECT_GE(lines[i].score, 0.6f) << c.name;
    }
  }
}

// In the last case the boxes cover y = 18 to 32 and y = 10 to 24. They share 6 rows of 14, less
// than half, so they are separate rows and the higher one comes first although it lies further
// right.
TEST(PpOcrReadingOrder, RowsTopToBottomAndLeftToRightWithinARow) {
  const auto box = [](float x, float y, float w, float h) {
    return cv::RotatedRect({x + w / 2, y + h / 2}, {w, h}, 0);
  };
  struct Case {
    const char* name;
    std::vector<cv::RotatedRect> boxes;
    std::vector<float> expectLeft;
  } cases[] = {
      {"one row given right to left, tops a little uneven",
       {box(300, 12, 50, 14), box(100, 10, 50, 14), box(200, 11, 50, 14)},
       {100, 200, 300}},
      {"two rows, the lower one given first",
       {box(10, 40, 80, 14), box(200, 10, 50, 14), box(20, 10, 50, 14)},
       {20, 200, 10}},
      {"a line overlapping the row above by less than half is a row of its own",
       {box(10, 18, 50, 14), box(100, 10, 50, 14)},
       {100, 10}},
  };
  for (Case& c : cases) {
    // The boxes are sorted in place, which is why the loop takes the cases by plain reference and
    // not as const.
    SortReadingOrder(c.boxes);
    std::vector<float> left;
    for (const auto& b : c.boxes)
      left.push_back(b.boundingRect2f().x);
    EXPECT_EQ(left, c.expectLeft) << c.name;
  }
}

// Two level boxes of similar height join when the gap between them is less than the line height:
// 60 to 75 is 15 against 20 and joins, 60 to 85 is 25 and does not. The joined box covers both, so
// tops at 10 and 11 give a height of 21. Gutters change this both ways: one in the gap keeps boxes
// apart, and one beside the row lets a wider gap join.
TEST(PpOcrRowMerge, CloseBoxesOfOneRowBecomeOneLine) {
  const auto box = [](float x, float y, float w, float h, float angle = 0) {
    return cv::RotatedRect({x + w / 2, y + h / 2}, {w, h}, angle);
  };
  struct Case {
    const char* name;
    std::vector<cv::RotatedRect> boxes;
    std::vector<cv::Rect> expect; // sorted by x, then y
    // Empty unless a case gives gutters, and then the gap alone decides. In the last case the
    // gutter ends at y = 35, so the gap of 30 is bridged in the row at 10 and left open in the row
    // at 40.
    std::vector<Gutter> gutters = {};
  } cases[] = {
      {"gap under a line height", {box(10, 10, 50, 20), box(75, 11, 40, 20)}, {{10, 10, 105, 21}}},
      {"gap of more than a line height", {box(10, 10, 50, 20), box(85, 10, 40, 20)}, {{10, 10, 50, 20}, {85, 10, 40, 20}}},
      {"a chain of cells given out of order",
       {box(70, 10, 20, 20), box(10, 10, 20, 20), box(40, 10, 20, 20)},
       {{10, 10, 80, 20}}},
      {"different rows", {box(10, 10, 50, 20), box(65, 40, 40, 20)}, {{10, 10, 50, 20}, {65, 40, 40, 20}}},
      {"a heading beside body text", {box(10, 10, 50, 40), box(65, 20, 40, 20)}, {{10, 10, 50, 40}, {65, 20, 40, 20}}},
      {"a tilted box is left alone", {box(10, 10, 50, 20, 10), box(65, 10, 40, 20)}, {{9, 6, 53, 28}, {65, 10, 40, 20}}},
      {"two columns' lines on one baseline, close but for a gutter",
       {box(10, 10, 300, 20), box(318, 10, 300, 20)},
       {{10, 10, 300, 20}, {318, 10, 300, 20}},
       {{cv::Rect2f(310, 0, 8, 100)}}},
      {"a justified line's stretched space beside a gutter",
       {box(10, 10, 60, 20), box(100, 10, 200, 20), box(10, 40, 60, 20), box(100, 40, 200, 20)},
       {{10, 10, 290, 20}, {10, 40, 60, 20}, {100, 40, 200, 20}},
       {{cv::Rect2f(310, 0, 20, 35)}}},
  };
  for (const Case& c : cases) {
    std::vector<cv::Rect> got;
    for (const cv::RotatedRect& b : MergeRowNeighbours(c.boxes, 1.0, c.gutters)) {
      const cv::Rect2f r = b.boundingRect2f();
      // Rounded to whole pixels so that the rectangles can be compared exactly. The tilted box
      // shows up as its upright bounds: 50 x 20 at 10 degrees measures 52.7 x 28.4, hence 53 x 28.
      got.emplace_back(cvRound(r.x), cvRound(r.y), cvRound(r.width), cvRound(r.height));
    }
    // The order of the merged boxes is not what is tested here, so it is fixed before comparing.
    std::sort(got.begin(), got.end(), [](const cv::Rect& a, const cv::Rect& b) {
      return std::tie(a.x, a.y) < std::tie(b.x, b.y);
    });
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// The three descriptions are all the rectangle from x = 10 to 90 and y = 15 to 25. The corners
// must come as top left, top right, bottom right, bottom left for each of them; starting elsewhere
// would turn the line when it is cut out by its corners.
TEST(PpOcrCorners, TopLeftFirstWhicheverWayTheBoxIsDescribed) {
  // minAreaRect describes one level rectangle either as w x h at 0 degrees or as h x w at 90.
  for (const cv::RotatedRect& box : {cv::RotatedRect({50, 20}, {80, 10}, 0), cv::RotatedRect({50, 20}, {10, 80}, 90),
                                     cv::RotatedRect({50, 20}, {10, 80}, -90)}) {
    const std::vector<cv::Point2f> c = OrderedCorners(box);
    EXPECT_NEAR(c[0].x, 10, 1e-3);
    EXPECT_NEAR(c[0].y, 15, 1e-3);
    EXPECT_NEAR(c[1].x, 90, 1e-3);
    EXPECT_NEAR(c[1].y, 15, 1e-3);
    EXPECT_NEAR(c[2].x, 90, 1e-3);
    EXPECT_NEAR(c[2].y, 25, 1e-3);
    EXPECT_NEAR(c[3].x, 10, 1e-3);
    EXPECT_NEAR(c[3].y, 25, 1e-3);
  }
}

// Enough windows are taken to cover the width, up to the given number. They are spread evenly,
// with the last one ending at the line's end: for 500 and a window of 192 the last start is 308
// and the middle one 154. With fewer windows than would cover the line, the middle of it is
// skipped. One start at 0 is the least ever returned.
TEST(PpOcrDirectionWindows, SpreadFromTheStartToTheEndOfTheLineAtMostTheGivenNumber) {
  struct Case {
    int width;
    std::size_t most;
    std::vector<int> expect;
  } cases[] = {
      {100, 2, {0}},                 // narrower than a window: padded by the blob
      {192, 2, {0}},                 // exactly one window
      {193, 2, {0, 1}},              // a column more takes a second window, flush with the end
      {300, 2, {0, 108}},
      {500, 3, {0, 154, 308}},       // overlapping so the last one ends at the end
      {3500, 2, {0, 3308}},          // a long line: its start and its end
      {3500, 3, {0, 1654, 3308}},
      {3500, 0, {0}},                // never none
      {0, 2, {0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DirectionWindowStarts(c.width, 192, c.most), c.expect) << c.width << " wide, " << c.most;
}

// Within a line the windows are averaged by their ink: (0.99 * 6 + 0.01 * 180) / 186 is about
// 0.04, so a nearly empty window can't turn a line. With no ink the weights sum to 0 and the
// answer must be 0, not a division by it. On a page, lines at or above the bound count with their
// area, and these must make up more than half.
TEST(PpOcrDirection, WindowsVoteByTheirInkAndLinesByTheirArea) {
  struct LineCase {
    const char* name;
    std::vector<DirectionVote> votes;
    double expect;
  } lines[] = {
      {"a window of a few dots sure it is turned is outweighed", {{0.99, 6}, {0.01, 180}}, (0.99 * 6 + 0.01 * 180) / 186},
      {"no window held ink: upright", {{0.99, 0}, {0.95, 0}}, 0.0},
      {"no windows at all: upright", {}, 0.0},
      {"all agree", {{0.97, 100}, {0.97, 40}}, 0.97},
  };
  for (const LineCase& c : lines)
    EXPECT_NEAR(CombinedTurned(c.votes), c.expect, 1e-9) << c.name;

  struct PageCase {
    const char* name;
    std::vector<LineDirection> lines;
    bool expect;
  } pages[] = {
      {"one long turned line outweighs two short upright ones", {{3000, 0.95}, {1000, 0.0}, {1000, 0.1}}, true},
      {"many short turned lines do not outweigh one long upright one",
       {{500, 0.99}, {500, 0.99}, {500, 0.99}, {2000, 0.02}}, false},
      {"lines not surely turned count as upright", {{1000, 0.85}, {1000, 0.8}, {100, 0.0}}, false},
      {"half the area is not most of it", {{1000, 0.95}, {1000, 0.0}}, false},
      {"every line turned", {{1000, 0.9}, {800, 0.99}}, true},
      {"no lines", {}, false},
  };
  // The bound of 0.9 is inclusive: in the case of every line turned, the larger line sits exactly
  // on it, and the other's 800 of 1800 would not be a majority alone.
  for (const PageCase& c : pages)
    EXPECT_EQ(MostAreaTurned(c.lines, 0.9), c.expect) << c.name;
}

TEST(PpOcrDirection, ABoxOfAPageTurnedUpsideDownLiesWhereTheTurnedPageHasIt) {
  // Pixel x of a 100 x 50 picture is pixel 99 - x of the picture turned by 180 degrees.
  const cv::RotatedRect box({10, 20}, {16, 6}, 0);
  // The centre goes from 10 to 99 - 10 = 89 across and from 20 to 49 - 20 = 29 down, while the
  // size stays. Subtracting from 100 and 50 would put the box one pixel off.
  const cv::RotatedRect turned = TurnedBox(box, {100, 50});
  EXPECT_EQ(turned.center, cv::Point2f(89, 29));
  EXPECT_EQ(turned.size, box.size);
  // Turning twice must give the first box back, so the same function serves for both directions.
  const cv::RotatedRect back = TurnedBox(turned, {100, 50});
  EXPECT_EQ(back.center, box.center);
  // On a real picture: the ink under the box is under the turned box once the picture is turned.
  cv::Mat picture(50, 100, CV_8U, cv::Scalar(255));
  cv::rectangle(picture, box.boundingRect(), cv::Scalar(0), cv::FILLED);
  cv::rotate(picture, picture, cv::ROTATE_180);
  // The count equals the whole area when the turned box covers the turned ink exactly; a shift by
  // one pixel would bring white pixels in and lower it.
  EXPECT_EQ(cv::countNonZero(picture(turned.boundingRect()) == 0), box.boundingRect().area());
}

// Ink of a region: rows [top, bottom) inked across columns [left, right), one box per entry.
cv::Mat InkWith(cv::Size size, const std::vector<cv::Rect>& inked) {
  // Ink is marked with 1 on a background of 0, in the full size of the region, so blank margins
  // around the lines are part of what is tested.
  cv::Mat ink = cv::Mat::zeros(size, CV_8U);
  for (const cv::Rect& r : inked)
    ink(r).setTo(1);
  return ink;
}

// Glyphs of a line: boxes 8 wide with a gap of 2, from x to x + width, rows [top, bottom).
std::vector<cv::Rect> Glyphs(int x, int width, int top, int bottom) {
  // A glyph that would not fit whole is left out: from x = 5 over a width of 290 there are 29
  // glyphs, the last from 285 to 293. A row of such a line then has 29 * 8 = 232 inked columns.
  std::vector<cv::Rect> glyphs;
  for (int left = x; left + 8 <= x + width; left += 10)
    glyphs.emplace_back(left, top, 8, bottom - top);
  return glyphs;
}

// Only the stems of those glyphs, 3 of their 8 columns.
std::vector<cv::Rect> Stems(int x, int width, int top, int bottom) {
  // Same places, less ink: 29 stems of 3 columns give 87 inked columns in a row against 232 for
  // full glyphs. That makes a dip that is visible but far from blank.
  std::vector<cv::Rect> stems = Glyphs(x, width, top, bottom);
  for (cv::Rect& stem : stems)
    stem.width = 3;
  return stems;
}

std::vector<cv::Rect> Joined(std::vector<cv::Rect> a, const std::vector<cv::Rect>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The spans cover the region from its first row to its last without gaps, so cutting loses no
// rows. A cut goes to the middle of the valley: ink ending at 18 and starting again at 26 is cut
// at 22. The touching lines have a single row between them with 4 inked columns, and that is still
// deep enough, whereas the stems are not.
TEST(PpOcrLineSplit, RegionsAreCutAtDeepValleysBetweenLinesOnly) {
  LineSplitSettings settings;
  // The least height of a line, in rows. The glyph lines in these cases are 10 to 16 rows high,
  // while the underline's 2 rows fall far below it.
  settings.minLine = 10;
  struct Case {
    const char* name;
    cv::Mat ink;
    std::vector<RowSpan> expect;
  } cases[] = {
      {"one line", InkWith({300, 30}, Glyphs(5, 290, 8, 22)), {{0, 30}}},
      {"two lines apart: cut in the middle of the blank rows",
       InkWith({300, 50}, Joined(Glyphs(5, 290, 4, 18), Glyphs(5, 290, 26, 40))), {{0, 22}, {22, 50}}},
      {"two lines touching through a few descenders",
       InkWith({300, 40}, Joined(Joined(Glyphs(5, 290, 3, 17), Glyphs(5, 290, 18, 32)), {{40, 17, 2, 1}, {90, 17, 2, 1}})),
       {{0, 17}, {17, 40}}},
      {"three lines, the last one short",
       InkWith({300, 60}, Joined(Joined(Glyphs(5, 290, 2, 16), Glyphs(5, 290, 20, 34)), Glyphs(5, 40, 38, 52))),
       {{0, 18}, {18, 36}, {36, 60}}},
      {"a shallow dip inside one line (the middle of small letters) is no valley",
       InkWith({300, 40}, Joined(Joined(Glyphs(5, 290, 6, 16), Glyphs(5, 290, 22, 32)), Stems(5, 290, 16, 22))),
       {{0, 40}}},
      {"an underline closer than a line's height stays with its line",
       InkWith({300, 34}, Joined(Glyphs(5, 290, 4, 20), {{5, 26, 290, 2}})), {{0, 34}}},
      {"a column of vertical text is not cut into its characters",
       InkWith({12, 100}, {{2, 2, 8, 14}, {2, 22, 8, 14}, {2, 42, 8, 14}, {2, 62, 8, 14}, {2, 82, 8, 14}}), {{0, 100}}},
      {"no ink", cv::Mat::zeros(40, 100, CV_8U), {{0, 40}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitLines(c.ink, settings), c.expect) << c.name;
}

// Across, a box takes the line's own ink and a fifth of its height on either side: with a height
// of 20 the margin is 4, so ink from 5 to 293 gives 1 to 297, and the short line's ink from 5 to
// 63 gives 1 to 67. Down the page the cut in the middle of rows 17 to 23 is kept.
TEST(PpOcrLineSplit, EachLineOfARegionSpansItsOwnInk) {
  LineSplitSettings settings;
  settings.minLine = 10;
  // A full line above a short one: the short one's box ends a fifth of its height after its ink.
  const cv::Mat ink = InkWith({300, 40}, Joined(Glyphs(5, 290, 3, 17), Glyphs(5, 60, 23, 37)));
  const std::vector<cv::Rect> lines = LinesOfRegion(ink, settings);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], cv::Rect(1, 0, 296, 20));
  EXPECT_EQ(lines[1], cv::Rect(1, 20, 66, 20));
  // A region that holds a single line comes back whole and is not trimmed to its ink.
  EXPECT_EQ(LinesOfRegion(InkWith({300, 30}, Glyphs(5, 290, 8, 22)), settings),
            std::vector<cv::Rect>{cv::Rect(0, 0, 300, 30)});
}

// Rendered text with lines set closer than usual, as one region.
cv::Mat RenderedLines(const std::string& text, const std::string& font, int pixels, int spacing) {
  // The picture is drawn by ImageMagick's convert and read back from a temporary folder. At a
  // density of 72 a point is one pixel, so the point size is the size in pixels, and a negative
  // line spacing pushes the lines together.
  test::TempDir dir;
  const auto file = dir.path() / "lines.png";
  // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_EQ(test::RunProgram({"convert", "-background", "white", "-fill", "black", "-font", font, "-density", "72",
                              "-pointsize", std::to_string(pixels), "-interline-spacing", std::to_string(spacing),
                              "label:" + text, "-bordercolor", "white", "-border", "6", "-alpha", "off",
                              file.string()}),
            0);
  return cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
}

// The first four texts have one line per newline-separated part and must come apart despite the
// negative spacing. The last three are single lines with gaps of their own, from accents,
// descenders or the inner spaces of characters, which must not be taken for a valley.
TEST(PpOcrLineSplit, RenderedLinesOfTightSpacingComeApartAndOneLineStaysWhole) {
  struct Case {
    std::string text;
    const char* font;
    int pixels, spacing;
    std::size_t expect;
  } cases[] = {
      {"The quick brown fox jumps over\nthe lazy dog; quite gently, by\nday and by night, beyond the hedge", "DejaVu-Serif",
       16, -3, 3},
      {"Typography gets judged by its\nspacing: lines kept tight yet\nlegible", "DejaVu-Sans", 24, -5, 3},
      {"本程序可以识别屏幕上的文字\n并把结果复制到剪贴板\n按下快捷键之后开始识别\n识别完成后文字显示在窗口中",
       "Noto-Sans-CJK-SC", 14, -2, 4},
      {"Jumping quickly, high gliders\nproudly fly by", "DejaVu-Sans-Bold", 20, -4, 2},
      {"Gypsy jugglers quietly applaud", "DejaVu-Serif", 40, 0, 1},    // ascenders and descenders
      {"Été à l'Île: Ærø, Ñandú", "DejaVu-Sans", 36, 0, 1},             // accents above capitals
      {"识别屏幕上的文字", "Noto-Sans-CJK-SC", 40, 0, 1},
  };
  for (const Case& c : cases) {
    const cv::Mat ink = InkOf(RenderedLines(c.text, c.font, c.pixels, c.spacing));
    LineSplitSettings settings;
    // The least line height is set from the glyphs found in the same picture, so one rule serves
    // sizes from 14 to 40 pixels.
    settings.minLine = static_cast<int>(std::lround(0.7 * GlyphHeightOf(ink)));
    EXPECT_EQ(LinesOfRegion(ink, settings).size(), c.expect) << c.text;
  }
}

// A probability matrix whose most likely class per step is the given one.
std::vector<float> Steps(const std::vector<int>& best, int classes) {
  // One row of classes after another, as the network gives them. The rows do not add up to 1 (with
  // five classes they make 0.94), which does no harm here because greedy decoding looks for the
  // largest value of a step.
  std::vector<float> p(best.size() * static_cast<std::size_t>(classes), 0.01f);
  for (std::size_t t = 0; t < best.size(); ++t)
    p[t * static_cast<std::size_t>(classes) + static_cast<std::size_t>(best[t])] = 0.9f;
  return p;
}

// Equal labels on neighbouring steps are one character, and class 0 separates. In 0, 2, 2, 3, 0,
// 0, 3 the label 2 covers steps 1 to 2, the 3 follows at once as a different label, and the second
// 3 is a character of its own because blanks lie between.
TEST(PpOcrCtc, GreedyDecodingMergesRepeatsAndDropsBlanks) {
  struct Case {
    std::vector<int> best;
    std::vector<std::array<int, 3>> expect; // label, first step, last step
  } cases[] = {
      {{0, 0, 0}, {}},
      {{1, 1, 1}, {{1, 0, 2}}},
      {{1, 0, 1}, {{1, 0, 0}, {1, 2, 2}}}, // a blank between repeats keeps both
      {{0, 2, 2, 3, 0, 0, 3}, {{2, 1, 2}, {3, 3, 3}, {3, 6, 6}}},
      {{4, 0}, {{4, 0, 0}}}, // the last class is a character like any other
  };
  for (const Case& c : cases) {
    const std::vector<float> p = Steps(c.best, 5);
    const std::vector<CtcCharacter> out = GreedyCtc(p.data(), static_cast<int>(c.best.size()), 5);
    std::vector<std::array<int, 3>> got;
    for (const auto& ch : out) {
      got.push_back({ch.label, ch.firstStep, ch.lastStep});
      // All steps of a character have the same probability here, so this does not settle how
      // differing ones are combined.
      EXPECT_FLOAT_EQ(ch.confidence, 0.9f);
    }
    EXPECT_EQ(got, c.expect);
  }
}

// Class 0 is the blank, the lines follow from 1, and a space is added after them, so three lines
// make five classes. A carriage return is not part of an entry, and a class outside the range
// gives empty text instead of an error.
TEST(PpOcrDictionary, ClassKIsLineKMinusOneAndTheLastIsASpace) {
  const Dictionary d = Dictionary::FromText("a\n中\r\n!\n");
  EXPECT_EQ(d.classes(), 5u);
  EXPECT_EQ(d.Text(1), "a");
  EXPECT_EQ(d.Text(2), "中");
  EXPECT_EQ(d.Text(3), "!");
  EXPECT_EQ(d.Text(4), " ");
  EXPECT_EQ(d.Text(0), "");
  EXPECT_EQ(d.Text(5), "");
  EXPECT_EQ(Dictionary::FromText("a\nb").classes(), 4u); // no newline after the last entry
}

// A class is found by its line number, so skipping a bad line would give each later class the
// wrong character. An empty line, a byte that can't occur in UTF-8 and a character cut short are
// therefore refused, with the line counted from 1 in the message.
TEST(PpOcrDictionary, RefusesEntriesThatWouldShiftEveryLaterClass) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {{"a\n\nb\n", "line 2"}, {"a\nb\xff\n", "line 2"}, {"\xe4\xb8\n", "line 1"}};
  for (const Case& c : cases) {
    try {
      Dictionary::FromText(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::runtime_error& e) {
      // The message must name the line, since that is what leads to the bad entry in a dictionary
      // of thousands.
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
}

// "ab cd" style lines: each character a label of the dictionary "a".."z", placed at steps.
const Dictionary& Letters() {
  // Built once and shared by the tests below. It has eight entries, so their labels are 1 to 8 and
  // the added space is 9.
  static const Dictionary d = Dictionary::FromText("a\nb\nc\nd\ne\nf\n中\n文\n");
  return d;
}
// Labels start at 1 because 0 is the blank. The result fits the dictionary above for 'a' to 'f'.
int Label(char c) {
  return c - 'a' + 1;
}
// These repeat the places of the two Chinese characters and the space in Letters, and have to be
// changed together with its text.
constexpr int kHan = 7, kWen = 8, kSpace = 9;

// Whether a gap is a space is decided from the blank columns between two characters' ink: in the
// first case 13 to 16 is 3 columns and stays closed, while 30 to 42 is 12 and opens. The kind of
// the neighbours matters too, as a far wider gap between Chinese characters gives nothing.
TEST(PpOcrSpaces, InkGapsBetweenLatinCharactersBecomeSpaces) {
  // Columns: blank except where a character's ink is; a wide blank run between two characters.
  const auto blankExcept = [](std::vector<std::pair<int, int>> ink) {
    // Columns not named as ink stay blank up to 200, so a long blank run follows the last
    // character in each case, and it must not become a space.
    std::vector<bool> blank(200, true);
    for (auto [from, to] : ink)
      for (int x = from; x < to; ++x)
        blank[static_cast<std::size_t>(x)] = false;
    return blank;
  };
  struct Case {
    const char* name;
    std::vector<CtcCharacter> characters;
    std::vector<bool> blank;
    const char* expect;
  } cases[] = {
      {"word gap of 12 columns, letter gaps of 3",
       {{Label('a'), 1, 1}, {Label('b'), 3, 3}, {Label('c'), 6, 6}},
       blankExcept({{4, 13}, {16, 30}, {42, 55}}),
       "ab c"},
      {"no gap wide enough", {{Label('a'), 1, 1}, {Label('b'), 3, 3}}, blankExcept({{4, 13}, {16, 30}}), "ab"},
      {"never between Chinese characters",
       {{kHan, 1, 1}, {kWen, 6, 6}},
       blankExcept({{4, 13}, {42, 55}}),
       "中文"},
      {"the network's own space is kept, once",
       {{Label('a'), 1, 1}, {kSpace, 3, 3}, {Label('b'), 6, 6}},
       blankExcept({{4, 13}, {42, 55}}),
       "a b"},
      {"leading and trailing spaces go", {{kSpace, 0, 0}, {Label('a'), 2, 2}, {kSpace, 4, 4}}, blankExcept({{16, 24}}),
       "a"},
  };
  for (const Case& c : cases) {
    const std::vector<bool> spaces = SpacesFromInkGaps(c.characters, Letters(), c.blank, 8.0, 8.0);
    // The flags alone say little, so the finished text is compared. That also shows that a space
    // read by the network and a wide gap in the same place give one space, and that spaces at
    // either end of the line are dropped.
    EXPECT_EQ(LineText(c.characters, Letters(), spaces), c.expect) << c.name;
  }
}

// The probability kept with a character speaks for the gap after it, and a value equal to the
// bound of 0.01 is enough. Both neighbours have to be Latin: even 0.5 adds nothing beside a
// Chinese character.
TEST(PpOcrSpaces, ARaisedSpaceProbabilityBetweenLatinCharactersIsASpace) {
  struct Case {
    const char* name;
    std::vector<CtcCharacter> characters;
    const char* expect;
  } cases[] = {
      {"raised after b only", {{Label('a'), 0, 0, 0.9f, 0.001f}, {Label('b'), 3, 3, 0.9f, 0.2f}, {Label('c'), 6, 6}}, "ab c"},
      {"just at the bound", {{Label('a'), 0, 0, 0.9f, 0.01f}, {Label('b'), 3, 3}}, "a b"},
      {"never between Chinese characters", {{kHan, 0, 0, 0.9f, 0.5f}, {kWen, 3, 3}}, "中文"},
      {"nor between Chinese and Latin", {{kHan, 0, 0, 0.9f, 0.5f}, {Label('a'), 3, 3}}, "中a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LineText(c.characters, Letters(), SpacesFromSpaceProbability(c.characters, Letters(), 0.01f)), c.expect)
        << c.name;
}

// A mark is changed according to the characters around it, so the same comma becomes ASCII between
// a and b and stays as it is between Chinese characters. The dictionary needs both forms, because
// a character is a label and can only change into another entry.
TEST(PpOcrPunctuation, FullWidthMarksOfLatinTextBecomeAscii) {
  const Dictionary d = Dictionary::FromText("a\nb\n,\n，\n(\n（\n)\n）\n中\n3\n");
  const auto line = [&](const std::vector<std::string>& texts) {
    std::vector<CtcCharacter> characters;
    for (const std::string& t : texts)
      characters.push_back({d.Label(t), 0, 0, 0.9f, 0});
    // The labels are replaced in place. The text is then put together with an empty list of
    // spaces, so none are added.
    LatinPunctuation(characters, d);
    return LineText(characters, d, {});
  };
  struct Case {
    std::vector<std::string> read;
    const char* expect;
  } cases[] = {
      {{"a", "，", "b"}, "a,b"},
      {{"a", "b", "，"}, "ab,"},           // at the line's end
      {{"（", "a", "）"}, "(a)"},
      {{"a", "（", "b", "）"}, "a(b)"},
      {{"中", "，", "中"}, "中，中"},      // Chinese text keeps its own
      {{"3", "，", "中"}, "3，中"},        // a number inside Chinese text too
      {{"中", "（", "a", "）", "中"}, "中（a）中"},
      {{"，", "a"}, "，a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(line(c.read), c.expect) << c.expect;
  EXPECT_EQ(d.Label("中"), 9);
  // A text the dictionary does not hold gives 0, the label of the blank.
  EXPECT_EQ(d.Label("x"), 0);
}

// The highest space probability on the blank steps after a character is kept: 0.2 and 0.1 follow
// a, so it gets 0.2. No blank step follows b, so it gets 0, although the space has 0.05 on its own
// step.
TEST(PpOcrCtc, TheSpaceProbabilityOnTheBlankStepsAfterACharacterIsKept) {
  // Classes: blank, a, b, space.
  const std::vector<float> p = {0.1f, 0.8f, 0.05f, 0.05f,  // a
                                0.7f, 0.1f, 0.0f,  0.2f,   // blank, space raised
                                0.9f, 0.0f, 0.0f,  0.1f,   // blank
                                0.1f, 0.0f, 0.85f, 0.05f}; // b
  const std::vector<CtcCharacter> out = GreedyCtc(p.data(), 4, 4);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].spaceAfter, 0.2f);
  EXPECT_FLOAT_EQ(out[1].spaceAfter, 0.0f);
}

// The two rectangles hold 600 + 200 = 800 of the 4800 pixels, so they are the smaller side both as
// light on dark and as dark on light.
TEST(PpOcrInkColumns, InkIsTheSmallerSideWhicheverIsDarker) {
  for (const bool dark : {false, true}) {
    cv::Mat line(48, 100, CV_8UC3, dark ? cv::Scalar(30, 30, 30) : cv::Scalar(250, 250, 250));
    const cv::Scalar ink = dark ? cv::Scalar(220, 220, 220) : cv::Scalar(20, 20, 20);
    cv::rectangle(line, cv::Rect(10, 10, 20, 30), ink, cv::FILLED);
    cv::rectangle(line, cv::Rect(60, 14, 10, 20), ink, cv::FILLED);
    const InkColumns columns = InkColumnsOf(line);
    ASSERT_EQ(columns.blank.size(), 100u);
    for (int x = 0; x < 100; ++x)
      EXPECT_EQ(columns.blank[static_cast<std::size_t>(x)], !((x >= 10 && x < 30) || (x >= 60 && x < 70)))
          << "column " << x << (dark ? " dark" : " light");
    // Rows 14 to 34 of the second rectangle lie within rows 10 to 40 of the first, so together
    // they ink 30 rows and not 50.
    EXPECT_EQ(columns.inkRows, 30);
  }
}

// This has the same name as a helper in the packing tests; the unnamed namespace keeps the two
// apart when they are linked into one program.
float At(const cv::Mat& blob, int channel, int y, int x) {
  const int index[] = {0, channel, y, x};
  return blob.at<float>(index);
}

// The line is 4 columns wide and the blob 8, so columns 4 to 7 are padding. Their 0 is the value
// midway between black at -1 and white at 1. The channels stay in OpenCV's order of blue, green,
// red.
TEST(PpOcrLineBlob, ScaledIntoMinusOneToOneAndPaddedWithTheMidTone) {
  cv::Mat line(48, 4, CV_8UC3, cv::Scalar(0, 255, 0));
  const cv::Mat blob = LineBlob(line, 8);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(blob.size[3], 8);
  EXPECT_FLOAT_EQ(At(blob, 0, 5, 2), -1.0f); // blue
  EXPECT_FLOAT_EQ(At(blob, 1, 5, 2), 1.0f);  // green
  EXPECT_FLOAT_EQ(At(blob, 2, 47, 3), -1.0f);
  EXPECT_FLOAT_EQ(At(blob, 1, 5, 4), 0.0f); // padding
  EXPECT_FLOAT_EQ(At(blob, 0, 47, 7), 0.0f);
}

// The cases fill this by position, so the order of the fields matters: height before width, and
// the borders as top, left, bottom, right, which is also the order the layer's "pad" takes.
struct DepthwiseCase {
  int batch, channels, height, width;
  int strideY, strideX;
  int top, left, bottom, right;
  bool bias;
};

// Groups, channels and outputs are the same number, which makes the convolution depthwise: each
// channel has one kernel of its own, hence the weight shape of channels x 1 x kernel x kernel. The
// kernel size can be changed so that the refusal test can ask for another one.
cv::dnn::LayerParams DepthwiseParams(const DepthwiseCase& c, int kernel = 5) {
  cv::dnn::LayerParams params;
  params.name = "conv";
  params.type = "Convolution";
  const int kernelSize[] = {kernel, kernel}, stride[] = {c.strideY, c.strideX}, dilation[] = {1, 1};
  const int pad[] = {c.top, c.left, c.bottom, c.right};
  params.set("kernel_size", cv::dnn::DictValue::arrayInt(kernelSize, 2));
  params.set("stride", cv::dnn::DictValue::arrayInt(stride, 2));
  params.set("dilation", cv::dnn::DictValue::arrayInt(dilation, 2));
  params.set("pad", cv::dnn::DictValue::arrayInt(pad, 4));
  params.set("group", c.channels);
  params.set("num_output", c.channels);
  const int weightShape[] = {c.channels, 1, kernel, kernel};
  cv::Mat weights(4, weightShape, CV_32F);
  cv::randu(weights, -1.0f, 1.0f);
  // OpenCV expects the weights as the first blob and the bias, if there is one, as the second.
  params.blobs.push_back(weights);
  if (c.bias) {
    cv::Mat bias(1, c.channels, CV_32F);
    cv::randu(bias, -1.0f, 1.0f);
    params.blobs.push_back(bias);
  }
  params.set("bias_term", c.bias);
  return params;
}

cv::Mat RunOneLayer(const std::string& type, cv::dnn::LayerParams params, const cv::Mat& input, bool* direct) {
  cv::dnn::Net net;
  net.addLayerToPrev(params.name, type, params);
  net.setInput(input);
  // Cloned because the output may share memory owned by the net, which is gone when this function
  // returns.
  cv::Mat out = net.forward().clone();
  // Tells which implementation the factory made: OpenCV's own layer is a ConvolutionLayer, so a
  // failed cast means that another one took its place. A caller that does not need to know passes
  // nullptr.
  if (direct != nullptr)
    *direct = dynamic_cast<cv::dnn::ConvolutionLayer*>(net.getLayer(params.name).get()) == nullptr;
  return out;
}

// Has the signature that LayerFactory asks of a creator, so OpenCV's layer can be registered under
// a second name.
cv::Ptr<cv::dnn::Layer> OpenCvConvolution(cv::dnn::LayerParams& params) {
  return cv::dnn::ConvolutionLayer::create(params);
}

// The same weights and input go through both layers, and the results must agree in shape and in
// each value. The cases vary what moves the borders: strides, uneven padding, an input of a single
// window, and one with fewer rows than the kernel.
TEST(PpOcrDirectDepthwise, GivesOpenCvsOwnConvolutionsResult) {
  UsePpOcrLayers();
  // After UsePpOcrLayers the type "Convolution" no longer leads to OpenCV's layer for these
  // parameters, so the reference needs a name of its own.
  cv::dnn::LayerFactory::registerLayer("OpenCvConvolution", OpenCvConvolution);
  const DepthwiseCase cases[] = {
      {1, 3, 12, 40, 1, 1, 2, 2, 2, 2, true},   // the networks' usual: same size out
      {1, 4, 12, 41, 2, 1, 2, 2, 2, 2, true},   // halved in height only, odd width
      {2, 2, 9, 17, 2, 2, 2, 2, 2, 2, false},   // two pictures, halved both ways, no bias
      {1, 5, 7, 9, 1, 2, 1, 0, 1, 0, true},     // borders of their own across and down
      {1, 1, 5, 5, 1, 1, 0, 0, 0, 0, true},     // one window
      {1, 2, 3, 30, 1, 1, 2, 2, 2, 2, true},    // thinner than the kernel
  };
  for (const DepthwiseCase& c : cases) {
    const int shape[] = {c.batch, c.channels, c.height, c.width};
    cv::Mat input(4, shape, CV_32F);
    cv::randu(input, -1.0f, 1.0f);
    const cv::dnn::LayerParams params = DepthwiseParams(c);
    ASSERT_TRUE(DirectDepthwiseFits(params));
    bool direct = false;
    const cv::Mat ours = RunOneLayer("Convolution", params, input, &direct);
    const cv::Mat theirs = RunOneLayer("OpenCvConvolution", params, input, nullptr);
    // Without this check the comparison would also pass if OpenCV had computed both sides.
    EXPECT_TRUE(direct) << c.channels << "x" << c.height << "x" << c.width;
    ASSERT_EQ(ours.size, theirs.size) << c.channels << "x" << c.height << "x" << c.width;
    // The largest single difference counts. Exact equality can't be asked for, since the order of
    // the additions changes the rounding.
    EXPECT_LT(cv::norm(ours, theirs, cv::NORM_INF), 1e-4) << c.channels << "x" << c.height << "x" << c.width;
  }
  // The factory is shared by the whole process, so the extra name is taken out again.
  cv::dnn::LayerFactory::unregisterLayer("OpenCvConvolution");
}

// Each check starts from the usual parameters, which the test above shows to fit, and changes one
// thing: a kernel of 3, a single group, a dilation of 2, a stride of 3, or a padding mode given by
// name. A refusal can then be put down to that change.
TEST(PpOcrDirectDepthwise, LeavesOtherConvolutionsToOpenCv) {
  const DepthwiseCase usual{1, 3, 12, 40, 1, 1, 2, 2, 2, 2, true};
  EXPECT_FALSE(DirectDepthwiseFits(DepthwiseParams(usual, 3)));
  cv::dnn::LayerParams grouped = DepthwiseParams(usual);
  grouped.set("group", 1);
  EXPECT_FALSE(DirectDepthwiseFits(grouped));
  cv::dnn::LayerParams dilated = DepthwiseParams(usual);
  const int two[] = {2, 2};
  dilated.set("dilation", cv::dnn::DictValue::arrayInt(two, 2));
  EXPECT_FALSE(DirectDepthwiseFits(dilated));
  const DepthwiseCase strided{1, 3, 12, 40, 3, 1, 2, 2, 2, 2, true};
  EXPECT_FALSE(DirectDepthwiseFits(DepthwiseParams(strided)));
  cv::dnn::LayerParams sameMode = DepthwiseParams(usual);
  sameMode.set("pad_mode", "SAME");
  EXPECT_FALSE(DirectDepthwiseFits(sameMode));
}

// The large scores would overflow exp in a float, so the largest of a row has to be taken off
// first: 1000, 1000, -1000, 999 become 0, 0, -2000, -1, whose exponentials are 1, 1, 0 and 0.368,
// and 1 / 2.368 is 0.4223.
TEST(PpOcrSoftmax, EachRowBecomesProbabilitiesOfItsOwnScores) {
  struct Case {
    std::vector<float> scores;
    std::vector<float> expected;
  } cases[] = {
      {{0, 0, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {{1, 2, 3, 4}, {0.0320586f, 0.0871443f, 0.2368828f, 0.6439142f}},
      {{1000, 1000, -1000, 999}, {0.4223188f, 0.4223188f, 0.0f, 0.1553624f}}, // no overflow
      {{-50, -50, -50, -49}, {0.1748777f, 0.1748777f, 0.1748777f, 0.4753669f}},
  };
  // All cases go into one matrix, so that scaling over the whole matrix or over a neighbouring row
  // would fail.
  cv::Mat rows(static_cast<int>(std::size(cases)), 4, CV_32F);
  for (int r = 0; r < rows.rows; ++r)
    for (int c = 0; c < 4; ++c)
      rows.at<float>(r, c) = cases[r].scores[static_cast<std::size_t>(c)];
  // Works in place: the scores are overwritten by the probabilities.
  SoftmaxRows(rows);
  for (int r = 0; r < rows.rows; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(rows.at<float>(r, c), cases[r].expected[static_cast<std::size_t>(c)], 1e-6) << "row " << r;
}

// A line is 64 lower-case hex digits, two spaces and a plain file name. The bad texts each break
// one part of this: a single space, 63 digits, a G, no name, a name that leads out of the folder,
// and an empty line.
TEST(PpOcrManifest, ReadsSha256sumLinesAndRefusesAnythingElse) {
  const std::string hex(64, 'a');
  const auto sums = ParseManifest(hex + "  det.onnx\n" + std::string(64, '0') + "  keys.txt\n");
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums.at("det.onnx"), hex);
  EXPECT_EQ(sums.at("keys.txt"), std::string(64, '0'));
  const std::string bad[] = {hex + " det.onnx\n", hex.substr(1) + "  det.onnx\n", std::string(64, 'G') + "  x\n",
                             hex + "  \n", hex + "  ../det.onnx\n", "\n"};
  for (const std::string& text : bad)
    EXPECT_THROW(ParseManifest(text), std::runtime_error) << text;
}

// The digest is the well-known one of the three bytes abc, so the file must hold no newline. The
// temporary stream closes at the end of its statement, which puts the bytes on disk before they
// are read.
TEST(PpOcrManifest, Sha256OfAFile) {
  test::TempDir dir;
  std::ofstream(dir.path() / "abc") << "abc";
  EXPECT_EQ(FileSha256(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(FileSha256(dir.path() / "none"), std::runtime_error);
}

// Gives a test a folder that passes the check, with small text files in place of real models. That
// is enough because the check compares digests and does not load the models.
class PpOcrModelFolder : public ::testing::Test {
protected:
  // The four files are written and closed first, since the manifest takes its digests from what is
  // on disk. Opening for writing empties an existing file, so calling this again also repairs a
  // folder that was spoilt.
  void SetUp() override {
    for (const char* name : {"det.onnx", "rec.onnx", "cls.onnx", "keys.txt"})
      std::ofstream(dir.path() / name) << "contents of " << name;
    std::ofstream manifest(dir.path() / "MANIFEST");
    for (const char* name : {"det.onnx", "rec.onnx", "cls.onnx", "keys.txt"})
      manifest << FileSha256(dir.path() / name) << "  " << name << "\n";
  }
  // Turns the outcome into text: empty when the folder passes, the error's message otherwise. An
  // exception of another type is not caught and fails the test.
  std::string Message() {
    try {
      CheckPpOcrModels(dir.path());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  test::TempDir dir;
};

TEST_F(PpOcrModelFolder, CompleteFolderPasses) {
  EXPECT_TRUE(HoldsPpOcrModels(dir.path()));
  EXPECT_EQ(Message(), "");
}

TEST_F(PpOcrModelFolder, EachFaultIsNamed) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas capture nothing and get the folder
    // as an argument.
    void (*spoil)(const std::filesystem::path&);
    const char* expect;
  } cases[] = {
      {"damaged", [](const std::filesystem::path& d) { std::ofstream(d / "rec.onnx", std::ios::app) << "x"; },
       "rec.onnx is damaged"},
      {"missing", [](const std::filesystem::path& d) { std::filesystem::remove(d / "cls.onnx"); }, "cls.onnx is missing"},
      {"not listed",
       [](const std::filesystem::path& d) {
         // Replaces the whole manifest by one correct line, so the files are intact and the first
         // one found unlisted is rec.onnx.
         std::ofstream(d / "MANIFEST") << FileSha256(d / "det.onnx") << "  det.onnx\n";
       },
       "does not list rec.onnx"},
      {"manifest damaged", [](const std::filesystem::path& d) { std::ofstream(d / "MANIFEST") << "nonsense\n"; },
       "MANIFEST is damaged"},
      {"no manifest", [](const std::filesystem::path& d) { std::filesystem::remove(d / "MANIFEST"); }, "has no MANIFEST"},
  };
  for (const Case& c : cases) {
    // The fixture has run this once before the test, but each case spoils the folder anew. Without
    // the call a file removed by one case would still be missing in the next, and the wrong fault
    // would be named.
    SetUp();
    c.spoil(dir.path());
    const std::string message = Message();
    EXPECT_NE(message.find(c.expect), std::string::npos) << c.name << ": " << message;
    // Whatever the fault, the message has to name the script that fetches the models.
    EXPECT_NE(message.find("scripts/fetch-models"), std::string::npos) << c.name << ": " << message;
  }
}

// A missing folder is told apart from one with missing files. The yes-or-no question answers false
// for it and does not throw.
TEST(PpOcrModelFolderMissing, NamesTheFolder) {
  try {
    CheckPpOcrModels("/nonexistent/ocrdesk-models");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/ocrdesk-models does not exist"), std::string::npos);
  }
  EXPECT_FALSE(HoldsPpOcrModels("/nonexistent/ocrdesk-models"));
}

// A request given up stops the detection between its tiles, and the reader is whole afterwards.
TEST(PpOcrReaderSteps, TheCheckpointComesBeforeEachTileAndBeforeTheDirection) {
  // These tests need the real networks, so without the variable they are skipped and not failed.
  const char* models = std::getenv("OCRDESK_MODELS");
  if (models == nullptr) GTEST_SKIP() << "OCRDESK_MODELS is not set: no PP-OCR models to test with";
  PpOcrReader reader(PpOcrModelFilesIn(models));
  // Held to the pixel budget it is detected at 480 x 4896: three tiles of 1920 rows.
  const cv::Mat tall(6000, 600, CV_8UC1, cv::Scalar(255));
  int calls = 0;
  const PageLines whole = reader.FindLines(tall, 0, [&] { ++calls; });
  EXPECT_TRUE(whole.boxes.empty());
  // Three tiles and the direction step make four calls. The page is blank, so the count does not
  // depend on any line being found.
  EXPECT_EQ(calls, 4);
  struct Stopped {};
  calls = 0;
  // The checkpoint throws on its second call, after one tile has been detected. The exception has
  // to reach the caller unchanged, which a type of the test's own proves.
  EXPECT_THROW(reader.FindLines(tall, 0,
                                [&] {
                                  if (++calls == 2) throw Stopped{};
                                }),
               Stopped);
  EXPECT_EQ(calls, 2) << "the tiles after the stop were not detected";
  cv::Mat line(40, 400, CV_8UC1, cv::Scalar(255));
  cv::putText(line, "Settings saved", {10, 30}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0), 2);
  const PageLines after = reader.FindLines(line, 0);
  // A new reader that was never stopped gives the reference for the same picture; leftovers from
  // the broken-off page would make the two differ.
  const PageLines fresh = PpOcrReader(PpOcrModelFilesIn(models)).FindLines(line, 0);
  ASSERT_FALSE(fresh.boxes.empty());
  ASSERT_EQ(after.boxes.size(), fresh.boxes.size()) << "the reader reads on after a stop as a new one does";
  for (std::size_t i = 0; i < fresh.boxes.size(); ++i) {
    EXPECT_EQ(after.boxes[i].center, fresh.boxes[i].center) << i;
    EXPECT_EQ(after.boxes[i].size, fresh.boxes[i].size) << i;
  }
}

// A packed entry costs its input's whole width, however short its lines; a line alone its length.
TEST(PpOcrReaderSteps, AnEntrysReadingCostIsTheLengthOfItsInput) {
  const char* models = std::getenv("OCRDESK_MODELS");
  if (models == nullptr) GTEST_SKIP() << "OCRDESK_MODELS is not set: no PP-OCR models to test with";
  const PpOcrReader reader(PpOcrModelFilesIn(models));
  // Centre, size and angle: one long line, two short ones below each other, and an upright box 300
  // high. The costs below refer to them by index.
  const std::vector<cv::RotatedRect> boxes = {
      {{200, 10}, {400, 20}, 0}, {{20, 40}, {40, 20}, 0}, {{20, 70}, {40, 20}, 0}, {{10, 200}, {20, 300}, 0}};
  struct Case {
    LineRange entry;
    // Length in units of the input's height. The long line costs 400 / 20 = 20, and the upright
    // one 300 / 20 = 15, its longer side over its shorter. The short line would come to 2 but
    // costs 320 / 48, as an input has a least width of 320, and two lines packed together cost the
    // full 1280 / 48.
    double cost;
  } cases[] = {{{0, 1}, 20.0}, {{1, 2}, 320.0 / 48}, {{1, 3}, 1280.0 / 48}, {{3, 4}, 15.0}};
  for (const Case& c : cases)
    EXPECT_NEAR(reader.ReadingCost(boxes, c.entry), c.cost, 1e-9) << c.entry.first << "-" << c.entry.end;
}

} // namespace
} // namespace ocrdesk
