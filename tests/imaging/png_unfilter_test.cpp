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
      predictor = (a + b) / 2;
      break;
    case 4: {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      break;
    }
    default:
      break;
    }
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
  Bytes actual = row;
  ASSERT_TRUE(UnfilterPngRow(c.type, actual.data(), prev.data(), length, c.bpp));
  EXPECT_EQ(actual, Reference(c.type, row, prev, c.bpp));
}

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

TEST(UnfilterType, AboveFourIsRefused) {
  Bytes row(6, 1), prev(6, 2);
  for (int type : {5, 6, 255})
    EXPECT_FALSE(UnfilterPngRow(static_cast<std::uint8_t>(type), row.data(), prev.data(), 6, 3));
}

} // namespace
} // namespace ocrdesk
