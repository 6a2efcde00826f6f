/*
 * Checks the row unfilter functions against a plain byte-at-a-time version of PNG filters 0 to 4.
 * Rows of generated bytes go through both, and the results must agree byte for byte. The sweep
 * runs over pixel sizes and row lengths, first for single rows and then for two consecutive rows
 * undone in one call. The variants that also write RGBA are compared with expected pixels built
 * from the same reference.
 */
#include "imaging/png_unfilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace ocrdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The filters as the format defines them, one byte at a time.
Bytes Reference(std::uint8_t type, Bytes row, const Bytes& prev, std::size_t bpp) {
  // Works in place on its own copy, so row[i - bpp] is already an undone byte when it is used.
  // prev must be an undone row too, at least as long as row.
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    int predictor = 0;
    switch (type) {
    case 1:
      predictor = a;
      break;
    case 2:
      predictor = b;
      break;
    case 3:
      // The sum is an int and keeps its ninth bit: 200 and 100 average to 150, where a sum cut to
      // a byte would give 22.
      predictor = (a + b) / 2;
      break;
    case 4: {
      // Takes the neighbour nearest to a + b - c, with ties going to a, then b. For a = 10, b =
      // 20, c = 15, p is 15 and the distances are 5, 5 and 0, so c is chosen.
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      break;
    }
    default:
      break;
    }
    // The cast keeps the sum modulo 256, as the filters require: 250 + 11 becomes 5.
    row[i] = static_cast<std::uint8_t>(row[i] + predictor);
  }
  return row;
}

struct UnfilterCase {
  std::uint8_t type;
  std::size_t bpp, pixels;
};

class Unfilter : public testing::TestWithParam<UnfilterCase> {};

TEST_P(Unfilter, MatchesTheDefinition) {
  const UnfilterCase& c = GetParam();
  // The seed comes from the case itself, so a failing case gets the same bytes on the next run.
  std::mt19937 random(static_cast<unsigned>(c.type * 1000 + c.bpp * 10 + c.pixels));
  // Values near 0 and 255 as well as anywhere, so that sums wrap and every Paeth branch is taken.
  auto value = [&] {
    const unsigned r = random();
    return static_cast<std::uint8_t>(r % 3 == 0 ? (r >> 8) % 4 : r % 3 == 1 ? 252 + (r >> 8) % 4 : r >> 8);
  };
  const std::size_t length = c.bpp * c.pixels;
  Bytes row(length), prev(length);
  for (auto& b : row)
    b = value();
  for (auto& b : prev)
    b = value();
  // The function undoes the row in place, and the filtered bytes are still needed for Reference.
  Bytes actual = row;
  ASSERT_TRUE(UnfilterPngRow(c.type, actual.data(), prev.data(), length, c.bpp));
  EXPECT_EQ(actual, Reference(c.type, row, prev, c.bpp));
}

// Crosses 5 filter types, 6 pixel sizes and 4 row lengths into 120 cases, used by both
// parameterized suites. One-pixel rows have no left neighbour at all.
std::vector<UnfilterCase> AllCases() {
  std::vector<UnfilterCase> cases;
  for (std::uint8_t type = 0; type <= 4; ++type)
    for (std::size_t bpp : {1, 2, 3, 4, 6, 8})
      for (std::size_t pixels : {1, 2, 5, 333})
        cases.push_back({type, bpp, pixels});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFilterAndPixelSize, Unfilter, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<UnfilterCase>& info) {
                           return "Type" + std::to_string(info.param.type) + "Bpp" +
                                  std::to_string(info.param.bpp) + "Pixels" +
                                  std::to_string(info.param.pixels);
                         });

class UnfilterPair : public testing::TestWithParam<UnfilterCase> {};

TEST_P(UnfilterPair, MatchesTwoRowsOneAfterTheOther) {
  const UnfilterCase& c = GetParam();
  std::mt19937 random(static_cast<unsigned>(c.type * 1000 + c.bpp * 10 + c.pixels + 7));
  const std::size_t length = c.bpp * c.pixels;
  Bytes row0(length), row1(length), prev(length);
  for (Bytes* bytes : {&row0, &row1, &prev})
    for (auto& b : *bytes)
      b = static_cast<std::uint8_t>(random() >> 24);
  const Bytes expected0 = Reference(c.type, row0, prev, c.bpp);
  // The second row is predicted from the first one undone, so expected0 is passed here and not
  // row0.
  const Bytes expected1 = Reference(c.type, row1, expected0, c.bpp);

  Bytes actual0 = row0, actual1 = row1;
  ASSERT_TRUE(UnfilterPngRowPair(c.type, actual0.data(), actual1.data(), prev.data(), length, c.bpp));
  EXPECT_EQ(actual0, expected0);
  EXPECT_EQ(actual1, expected1);

  if (c.bpp != 3) return;
  // The same with the pixels also written out as opaque RGBA.
  Bytes rgba0(c.pixels * 4, 0x11), rgba1(c.pixels * 4, 0x22), expectedRgba0, expectedRgba1;
  // The output buffers start as 0x11 and 0x22, so an alpha byte left unwritten cannot pass for
  // 255.
  for (std::size_t i = 0; i < length; i += 3) {
    expectedRgba0.insert(expectedRgba0.end(), {expected0[i], expected0[i + 1], expected0[i + 2], 255});
    expectedRgba1.insert(expectedRgba1.end(), {expected1[i], expected1[i + 1], expected1[i + 2], 255});
  }
  // The first call overwrote both rows with undone bytes, so the filtered ones are loaded again.
  actual0 = row0, actual1 = row1;
  ASSERT_TRUE(UnfilterPngRowPair(c.type, actual0.data(), actual1.data(), prev.data(), length, 3, rgba0.data(),
                                 rgba1.data()));
  EXPECT_EQ(actual0, expected0);
  EXPECT_EQ(actual1, expected1);
  EXPECT_EQ(rgba0, expectedRgba0);
  EXPECT_EQ(rgba1, expectedRgba1);
}

INSTANTIATE_TEST_SUITE_P(EveryFilterAndPixelSize, UnfilterPair, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<UnfilterCase>& info) {
                           return "Type" + std::to_string(info.param.type) + "Bpp" +
                                  std::to_string(info.param.bpp) + "Pixels" +
                                  std::to_string(info.param.pixels);
                         });

// Both results count: the row undone in place, which the next row would be predicted from, and the
// RGBA copy.
TEST(UnfilterRgbToRgba, WritesTheUndoneRowAsOpaquePixels) {
  for (std::uint8_t type = 0; type <= 4; ++type) {
    std::mt19937 random(type);
    Bytes row(3 * 41), prev(3 * 41);
    for (auto& b : row)
      b = static_cast<std::uint8_t>(random() >> 24);
    for (auto& b : prev)
      b = static_cast<std::uint8_t>(random() >> 24);
    const Bytes expected = Reference(type, row, prev, 3);
    Bytes rgba(4 * 41, 0), expectedRgba;
    for (std::size_t i = 0; i < expected.size(); i += 3)
      expectedRgba.insert(expectedRgba.end(), {expected[i], expected[i + 1], expected[i + 2], 255});
    ASSERT_TRUE(UnfilterPngRgbRowToRgba(type, row.data(), prev.data(), row.size(), rgba.data()));
    EXPECT_EQ(row, expected) << int{type};
    EXPECT_EQ(rgba, expectedRgba) << int{type};
  }
}

TEST(UnfilterType, AboveFourIsRefused) {
  Bytes row(6, 1), prev(6, 2);
  // 5 is the first value past the defined filters and 255 the largest a filter byte can hold.
  for (int type : {5, 6, 255})
    EXPECT_FALSE(UnfilterPngRow(static_cast<std::uint8_t>(type), row.data(), prev.data(), 6, 3));
}

} // namespace
} // namespace ocrdesk
