// Columns and reading order from line boxes alone: the gutter finder and the block order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/engines/ppocr/ppocr_layout.h"

namespace ocrdesk {
namespace {

// Line boxes 16 px high on a pitch of 20 px, as a page of 13-px text gives them.
constexpr float kHeight = 16, kPitch = 20;

// A block of lines sharing one left edge. Entry i of widths lies at top + 20 * i, so an entry's
// index is its row, and a 0 uses up a row without giving a box.
struct Lines {
  float x, top;
  std::vector<float> widths; // one line each; 0 leaves the row blank (a paragraph's end)
};

// The boxes come out block after block and row after row, with blank rows skipped, so a box's
// index is not its row number once a 0 has been passed. Named walks the blocks in the same way and
// skips the same entries; the block order test relies on the two lists running in step.
std::vector<cv::Rect2f> Boxes(const std::vector<Lines>& blocks) {
  std::vector<cv::Rect2f> boxes;
  for (const Lines& block : blocks)
    for (std::size_t i = 0; i < block.widths.size(); ++i)
      if (block.widths[i] > 0)
        boxes.emplace_back(block.x, block.top + kPitch * static_cast<float>(i), block.widths[i], kHeight);
  return boxes;
}

// Equal widths give the block a straight right edge: 300 from x = 10 ends each line at 310, which
// is the left side of the gutter expected there.
std::vector<float> Justified(std::size_t rows, float width) {
  return std::vector<float>(rows, width);
}

struct Span {
  float left, right;
};

// An expected gutter runs from the right end of the widest line on its left to the left edge of
// the next column, so a ragged column whose longest lines end at 310 gives the same 310 to 350 as
// a justified one. The cases also fix how narrow a gutter may be: 16 px, one line height, counts,
// while the 8 px between 210 and 218 do not, even over ten rows.
TEST(PpOcrGutters, FoundBetweenColumnsAndNowhereElse) {
  struct Case {
    const char* name;
    std::vector<Lines> page;
    // An empty list states that the page has no gutter at all.
    std::vector<Span> expect; // where each gutter lies across, left to right
  } cases[] = {
      {"two justified columns", {{10, 10, Justified(12, 300)}, {350, 10, Justified(12, 300)}}, {{310, 350}}},
      {"three columns, the last one shorter",
       {{10, 10, Justified(12, 200)}, {240, 10, Justified(12, 200)}, {470, 10, Justified(5, 200)}},
       {{210, 240}, {440, 470}}},
      {"ragged lines and a paragraph's break in one column",
       {{10, 10, {300, 280, 120, 0, 300, 300, 60, 0, 300, 290}}, {350, 10, Justified(10, 300)}},
       {{310, 350}}},
      {"the second column's rows half a line lower",
       {{10, 10, Justified(10, 300)}, {350, 20, Justified(10, 300)}},
       {{310, 350}}},
      {"a speck in the gutter halfway down",
       {{10, 10, Justified(12, 300)}, {350, 10, Justified(12, 300)}, {305, 130, {50}}},
       {{310, 350}}},
      {"a gutter of one line height",
       {{10, 10, Justified(8, 300)}, {326, 10, Justified(8, 300)}},
       {{310, 326}}},
      {"one column of ragged lines", {{10, 10, {600, 580, 200, 0, 600, 350, 600, 90}}}, {}},
      {"a word space that lines up on every row",
       {{10, 10, Justified(10, 200)}, {218, 10, Justified(10, 300)}},
       {}},
      {"side by side for two rows only", {{10, 10, Justified(2, 300)}, {350, 10, Justified(2, 300)}}, {}},
      {"a dialog's labels and their values",
       {{10, 10, {70, 0, 90, 0, 60, 0, 80}}, {200, 10, {300, 0, 300, 0, 300, 0, 300}}},
       {}},
      {"a chat's bubbles, left and right in turn",
       {{10, 10, {400, 380}},
        {500, 60, {400, 400, 300}},
        {10, 130, {400}},
        {500, 170, {350, 400}},
        {10, 230, {300, 250}}},
       {}},
  };
  for (const Case& c : cases) {
    const std::vector<Gutter> gutters = FindGutters(Boxes(c.page));
    // The count must match before the loop below indexes expect; ASSERT leaves the test here, so a
    // wrong count can't read past its end.
    ASSERT_EQ(gutters.size(), c.expect.size()) << c.name;
    for (std::size_t i = 0; i < gutters.size(); ++i) {
      // Just the two sides across the page are compared here. How far down a gutter reaches is
      // checked in the heading test.
      EXPECT_FLOAT_EQ(gutters[i].area.x, c.expect[i].left) << c.name;
      EXPECT_FLOAT_EQ(gutters[i].area.x + gutters[i].area.width, c.expect[i].right) << c.name;
    }
  }
}

// The columns start at y = 40 and their tenth row at 40 + 9 * 20 = 220. The gutter has to reach
// from the first row's middle or higher to the last row's middle or lower, without coming up
// beside the heading, which ends at y = 26.
TEST(PpOcrGutters, AHeadingAcrossTheColumnsIsAboveTheGutter) {
  std::vector<cv::Rect2f> boxes = Boxes({{10, 40, Justified(10, 300)}, {350, 40, Justified(10, 300)}});
  // The heading spans x = 10 to 510 and so covers the gutter's 310 to 350. It is added last
  // although it lies highest, so the input is not in top-to-bottom order.
  boxes.emplace_back(10, 10, 500, kHeight);
  const std::vector<Gutter> gutters = FindGutters(boxes);
  ASSERT_EQ(gutters.size(), 1u);
  // The heading is not beside it; the columns' first row is (its middle is what counts).
  EXPECT_GE(gutters[0].area.y, 10 + kHeight);
  // These two bounds are the middles of the first and the last row, 48 and 228. The gutter may end
  // anywhere beyond them, as the exact ends are left open.
  EXPECT_LE(gutters[0].area.y, 40 + kHeight / 2);
  EXPECT_GE(gutters[0].area.y + gutters[0].area.height, 40 + 9 * kPitch + kHeight / 2);
}

// A page without text is ordinary input: the answer is an empty list, not an error.
TEST(PpOcrGutters, NoBoxesNoGutters) {
  EXPECT_TRUE(FindGutters({}).empty());
}

// The one gutter covers x = 310 to 350 and y = 10 to 210. A pair counts as across it when the
// gutter lies between the two boxes and also beside them: the last pair has the same x values as
// the first, but its top at 250 is below 210.
TEST(PpOcrGutters, ALineAcrossAGutterWouldJoinTwoColumns) {
  const std::vector<Gutter> gutters = {{cv::Rect2f(310, 10, 40, 200)}};
  struct Case {
    const char* name;
    cv::Rect2f left, right;
    bool expect;
  } cases[] = {
      {"one on each side", {10, 50, 300, 16}, {350, 50, 300, 16}, true},
      {"both left of it", {10, 50, 100, 16}, {130, 50, 150, 16}, false},
      {"beside it but below its foot", {10, 250, 300, 16}, {350, 250, 300, 16}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AcrossGutter(c.left, c.right, gutters), c.expect) << c.name;
}

// The order as the blocks' names: each box is named by its block and its row in it.
std::vector<std::string> Named(const std::vector<std::pair<std::string, Lines>>& blocks) {
  // A blank row gets no name but still counts in the number: widths 200, 200, 90, 0, 200 in block
  // b give b0, b1, b2, b4. A failure message therefore shows the true row.
  std::vector<std::string> names;
  for (const auto& [name, lines] : blocks)
    for (std::size_t i = 0; i < lines.widths.size(); ++i)
      if (lines.widths[i] > 0) names.push_back(name + std::to_string(i));
  return names;
}

// A page is written down in the order it should be read, so the same list serves as input and as
// expected answer. The boxes are mixed row by row, ordered again by ReadingOrder, and their names
// compared with the list as written. In the case of the line that runs on, a's first line ends at
// 355, past the 350 where b begins, and a must still come before b.
TEST(PpOcrBlockOrder, ColumnsLeftToRightEachTopToBottom) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Lines>> page; // given in reading order
  } cases[] = {
      {"two columns under a heading",
       {{"h", {10, 10, {500}}}, {"a", {10, 40, Justified(6, 300)}}, {"b", {350, 40, Justified(6, 300)}}}},
      {"three columns, the middle one with a paragraph's break",
       {{"a", {10, 10, Justified(8, 200)}},
        {"b", {240, 10, {200, 200, 90, 0, 200, 200, 200, 200}}},
        {"c", {470, 10, Justified(8, 200)}}}},
      {"two columns, then a paragraph across the page, then two columns again",
       {{"a", {10, 10, Justified(5, 300)}},
        {"b", {350, 10, Justified(5, 300)}},
        {"w", {10, 120, {640, 640}}},
        {"c", {10, 170, Justified(4, 300)}},
        {"d", {350, 170, Justified(4, 300)}}}},
      {"the map ran a column's first line on into the next column's",
       {{"a", {10, 10, {345, 300, 300, 300, 300, 300}}}, {"b", {350, 10, Justified(6, 300)}}}},
      {"one column keeps its rows, a row of two boxes left to right",
       {{"r", {10, 10, {600, 600}}},
        {"s", {10, 50, {250}}},
        {"t", {300, 50, {200}}},
        {"u", {10, 70, {600}}}}},
  };
  for (const Case& c : cases) {
    // names[i] belongs to boxes[i] below, since Named and Boxes skip the same blank rows.
    std::vector<std::string> names = Named(c.page);
    std::vector<Lines> lines;
    for (const auto& block : c.page)
      lines.push_back(block.second);
    // Given row by row, as the map finds them, so that only the order finding puts them right.
    std::vector<cv::Rect2f> boxes = Boxes(lines);
    // Indexes are sorted in place of the boxes, so that one permutation can be applied to the
    // boxes and to their names.
    std::vector<std::size_t> byRow(boxes.size());
    for (std::size_t i = 0; i < byRow.size(); ++i)
      byRow[i] = i;
    // Top first, then left: two columns with level rows come out as a0, b0, a1, b1 and so on,
    // which is the wrong reading order for columns.
    std::stable_sort(byRow.begin(), byRow.end(), [&](std::size_t a, std::size_t b) {
      return std::tie(boxes[a].y, boxes[a].x) < std::tie(boxes[b].y, boxes[b].x);
    });
    std::vector<cv::Rect2f> shuffled;
    std::vector<std::string> shuffledNames;
    for (const std::size_t i : byRow) {
      shuffled.push_back(boxes[i]);
      shuffledNames.push_back(names[i]);
    }
    std::vector<std::string> got;
    // The returned indexes refer to the list passed in, so they are looked up in shuffledNames and
    // not in names. The gutters come from the same shuffled boxes.
    for (const std::size_t i : ReadingOrder(shuffled, FindGutters(shuffled)))
      got.push_back(shuffledNames[i]);
    // Comparing the whole lists catches a lost or doubled line as well as a misplaced one.
    EXPECT_EQ(got, names) << c.name;
  }
}

TEST(PpOcrBlockOrder, EveryBoxOnceWhateverTheGutters) {
  // Gutters that fit the boxes badly (one through a line, one beside nothing) lose no line.
  const std::vector<cv::Rect2f> boxes = Boxes({{10, 10, Justified(6, 300)}, {350, 10, Justified(6, 300)}});
  // The first gutter cuts through the left column's lines, which run from 10 to 310; the second
  // lies to the right of everything, as the boxes end at 650; the third is in the right place
  // across but reaches just from y = 30 to 70.
  const std::vector<Gutter> gutters = {
      {cv::Rect2f(100, 0, 20, 200)}, {cv::Rect2f(900, 0, 20, 200)}, {cv::Rect2f(310, 30, 40, 40)}};
  std::vector<std::size_t> order = ReadingOrder(boxes, gutters);
  // Sorting drops the order on purpose. What remains to compare is that each index from 0 to 11
  // appears exactly once.
  std::sort(order.begin(), order.end());
  std::vector<std::size_t> all(boxes.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = i;
  EXPECT_EQ(order, all);
}

} // namespace
} // namespace ocrdesk
