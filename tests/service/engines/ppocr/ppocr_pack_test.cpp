// Short lines read several to one recognition input: which lines share an input, where each lies
// in it, which characters go back to which line, and the blank columns left out of a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/engines/ppocr/ppocr_pack.h"

namespace ocrdesk {
namespace {

// Lines are taken in order, and an input is closed as soon as the next line with its gap would not
// fit. Widths and gaps count in steps of 8 columns: 100, 104 and 100 take 104 each, so two need
// 104 + 32 + 104 = 240 of 320, and a third would bring that to 376.
TEST(PpOcrPack, ConsecutiveLinesShareAnInputWhileTheyFitWithTheirGaps) {
  struct Case {
    const char* name;
    std::vector<int> widths;
    // First the width of an input, then the gap between two lines. A width of 0 leaves each line
    // by itself, and a line wider than the input still gets a range of its own instead of being
    // dropped.
    PackSettings settings;
    std::vector<LineRange> expect;
  } cases[] = {
      {"no lines", {}, {1280, 32}, {}},
      {"two fit, the third not", {100, 104, 100}, {320, 32}, {{0, 2}, {2, 3}}},
      {"an exact fit", {600, 640}, {1280, 32}, {{0, 2}}},
      // 97 takes 104 columns: 104 + 32 + 104 = 240.
      {"widths rounded up to a step", {97, 97}, {239, 32}, {{0, 1}, {1, 2}}},
      {"rounded widths that fit", {97, 97}, {240, 32}, {{0, 2}}},
      {"the gap rounded up to a step", {100, 100}, {238, 30}, {{0, 1}, {1, 2}}},
      {"a wide line between short ones is alone", {100, 2000, 100, 100}, {1280, 32}, {{0, 1}, {1, 2}, {2, 4}}},
      {"a line wider than an input", {5000}, {1280, 32}, {{0, 1}}},
      {"packing off", {10, 10, 10}, {0, 32}, {{0, 1}, {1, 2}, {2, 3}}},
      {"reading order kept: no line skipped to fill a gap", {900, 600, 300}, {1280, 32}, {{0, 1}, {1, 3}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PackLines(c.widths, c.settings), c.expect) << c.name;
}

// A line starts where the line before it ends, rounded up to 8 columns, plus the gap rounded
// likewise. With widths 97, 8, 320 and gap 32 that is 0, then 104 + 32 = 136, then 136 + 8 + 32 =
// 176. Divided by 8 these give the steps 0 to 13, 17 to 18 and 22 to 62.
TEST(PpOcrPack, LinesStartOnAStepAfterTheGap) {
  struct Case {
    std::vector<int> widths;
    int gap;
    std::vector<int> offsets;
    std::vector<std::pair<int, int>> spans; // steps [first, end)
  } cases[] = {
      {{}, 32, {}, {}},
      {{97, 8, 320}, 32, {0, 136, 176}, {{0, 13}, {17, 18}, {22, 62}}},
      {{16, 16}, 0, {0, 16}, {{0, 2}, {2, 4}}},
      {{1, 1}, 30, {0, 40}, {{0, 1}, {5, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackOffsets(c.widths, c.gap), c.offsets) << c.widths.size() << " lines, gap " << c.gap;
    std::vector<std::pair<int, int>> spans;
    // The spans are worked out from the expected offsets, not from those PackOffsets returned, so
    // a fault in one function doesn't show up as a failure of the other.
    for (const StepSpan& span : PackedSpans(c.widths, c.offsets))
      spans.emplace_back(span.first, span.end);
    EXPECT_EQ(spans, c.spans) << c.widths.size() << " lines, gap " << c.gap;
  }
}

// A dot is a blank column and any other character is ink, so a line can be drawn as a string in
// the cases below.
std::vector<bool> Blank(const std::string& columns) {
  std::vector<bool> blank;
  for (const char c : columns)
    blank.push_back(c == '.');
  return blank;
}

// The range runs from the first to the last inked column, widened by the margin and held inside
// the line. In "....##..#....." the ink spans 4 to 9, so margin 2 gives 2 to 11, and margin 10 is
// cut back to 0 to 14. Blank columns between inked ones stay in.
TEST(PpOcrPack, BlankColumnsPastTheMarginAreLeftOut) {
  struct Case {
    const char* columns; // '#' holds ink
    int margin;
    int start, end;
  } cases[] = {
      {"....##..#.....", 2, 2, 11},
      {"....##..#.....", 0, 4, 9},
      {"....##..#.....", 10, 0, 14},
      {"#............#", 3, 0, 14},
      {"..............", 2, 0, 14}, // nothing to trim to: the whole line is read
      {"", 2, 0, 0},
      {".#", 1, 0, 2},
  };
  for (const Case& c : cases) {
    const cv::Range range = InkedRange(Blank(c.columns), c.margin);
    EXPECT_EQ(range.start, c.start) << c.columns << " margin " << c.margin;
    EXPECT_EQ(range.end, c.end) << c.columns << " margin " << c.margin;
  }
}

// Confidence and space probability are fixed, because the placing tests look at labels and steps
// alone.
CtcCharacter At(int label, int first, int last) {
  return {label, first, last, 0.9f, 0.0f};
}

// The parts of a character that the placing cases compare, together with the line it went to. The
// defaulted comparison lets EXPECT_EQ work on whole vectors of these.
struct Placed {
  std::size_t line;
  int label, first, last;
  bool operator==(const Placed&) const = default;
};

// Lines are flattened into one list. A line without characters leaves no trace in it, which is why
// the test checks the number of lines separately.
std::vector<Placed> Placing(const std::vector<std::vector<CtcCharacter>>& lines) {
  std::vector<Placed> out;
  for (std::size_t k = 0; k < lines.size(); ++k)
    for (const CtcCharacter& c : lines[k])
      out.push_back({k, c.label, c.firstStep, c.lastStep});
  return out;
}

TEST(PpOcrPack, CharactersGoBackToTheLineUnderThemCountedFromItsStart) {
  // Line 0 covers steps [0, 10), line 1 [14, 20), line 2 [24, 30): gaps of four steps, whose
  // middles are at 12 and 22.
  const std::vector<StepSpan> spans = {{0, 10}, {14, 20}, {24, 30}};
  struct Case {
    const char* name;
    std::vector<CtcCharacter> read;
    std::vector<Placed> expect;
  } cases[] = {
      {"inside their lines", {At(5, 1, 2), At(6, 8, 9), At(7, 14, 15), At(8, 29, 29)},
       {{0, 5, 1, 2}, {0, 6, 8, 9}, {1, 7, 0, 1}, {2, 8, 5, 5}}},
      {"in the first half of a gap: the line before", {At(5, 10, 11)}, {{0, 5, 10, 11}}},
      {"in the second half of a gap: the line after", {At(5, 12, 13)}, {{1, 5, -2, -1}}},
      {"at the gap's very middle: the line before", {At(5, 11, 12)}, {{0, 5, 11, 12}}},
      {"across a seam: the line holding its middle", {At(5, 8, 17)}, {{1, 5, -6, 3}}},
      {"past the last line", {At(5, 31, 33)}, {{2, 5, 7, 9}}},
      {"nothing read", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::vector<CtcCharacter>> lines = SplitPacked(c.read, spans);
    // One list per span is expected even where nothing was read, so that a list's index is still
    // its line's index.
    ASSERT_EQ(lines.size(), spans.size()) << c.name;
    EXPECT_EQ(Placing(lines), c.expect) << c.name;
  }
}

// Splitting may change a character's steps and nothing else. Each value here differs from its
// neighbours', so a mix-up between characters or fields would show.
TEST(PpOcrPack, EveryCharacterKeepsItsReadingAndOrder) {
  const std::vector<StepSpan> spans = {{0, 4}, {6, 10}};
  const std::vector<CtcCharacter> read = {{3, 0, 1, 0.75f, 0.02f}, {4, 2, 2, 0.5f, 0.6f}, {9, 7, 8, 0.25f, 0.0f}};
  const auto lines = SplitPacked(read, spans);
  ASSERT_EQ(lines[0].size(), 2u);
  ASSERT_EQ(lines[1].size(), 1u);
  EXPECT_EQ(lines[0][0].label, 3);
  EXPECT_FLOAT_EQ(lines[0][0].confidence, 0.75f);
  EXPECT_FLOAT_EQ(lines[0][0].spaceAfter, 0.02f);
  EXPECT_EQ(lines[0][1].label, 4);
  EXPECT_FLOAT_EQ(lines[0][1].spaceAfter, 0.6f);
  EXPECT_FLOAT_EQ(lines[1][0].confidence, 0.25f);
  // Without spans there is no line to give the characters to, and the result has no lines even
  // though characters were read.
  EXPECT_TRUE(SplitPacked(read, {}).empty());
}

// Index order is picture, channel, row, column, and the picture is always the first one.
float At(const cv::Mat& blob, int channel, int y, int x) {
  const int index[] = {0, channel, y, x};
  return blob.at<float>(index);
}

// The grey line takes columns 0 to 2 and the colour line starts at 8, so just two of its four
// columns fit the width of 10. Byte 255 becomes 1 and byte 0 becomes -1; the gap holds 0, halfway
// between them.
TEST(PpOcrPack, LinesLieSideBySideWithTheMidToneAroundThem) {
  const cv::Mat white(2, 3, CV_8UC1, cv::Scalar(255));
  cv::Mat colour(2, 4, CV_8UC3, cv::Scalar(0, 255, 0));
  const cv::Mat blob = PackedBlob({white, colour}, {0, 8}, 10);
  ASSERT_EQ(blob.dims, 4);
  ASSERT_EQ(blob.size[1], 3);
  ASSERT_EQ(blob.size[2], 2);
  ASSERT_EQ(blob.size[3], 10);
  struct Expect {
    int channel, y, x;
    float value;
  } expect[] = {
      {0, 0, 0, 1.0f},  {2, 1, 2, 1.0f},                  // the grey line in every channel
      {0, 0, 3, 0.0f},  {1, 1, 7, 0.0f},                  // the gap
      {0, 0, 8, -1.0f}, {1, 0, 8, 1.0f}, {2, 1, 9, -1.0f}, // the second line, cut at the blob's end
  };
  // The second line is pure green in OpenCV's blue, green, red order, so channel 1 is 1 while
  // channels 0 and 2 are -1.
  for (const Expect& e : expect)
    EXPECT_FLOAT_EQ(At(blob, e.channel, e.y, e.x), e.value) << e.channel << "," << e.y << "," << e.x;
}

} // namespace
} // namespace ocrdesk
