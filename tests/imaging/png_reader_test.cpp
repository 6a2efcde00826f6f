/*
 * Checks that ReadPng gives the right pixels for sound files and obeys the limits a caller passes.
 * The main suite encodes generated pictures with libpng, decodes each file with both libpng and
 * ReadPng, and compares the RGBA bytes. A round trip then feeds WritePng's output to ReadPng and
 * compares it with the source RGB, without libpng. The last test reads one small file under
 * default, too tight and exactly fitting limits. Random data comes from fixed seeds, so a failure
 * can be repeated.
 */
#include "imaging/png_reader.h"

#include "common/error.h"
#include "imaging/png_writer.h"
#include "png_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace ocrdesk {
namespace {

using pngtest::Bytes;

// Smooth ramps with a little noise, so that libpng's per-row choice meets every filter type.
Bytes SmoothBytes(std::size_t rowBytes, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(rowBytes * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < rowBytes; ++x) {
      // Bands are 16 rows high and 64 bytes wide, counted in bytes rather than pixels. For y = 20,
      // x = 130 the band is (1 + 2) % 4 = 3, which gets full random noise; the other bands get
      // only 0 to 3 on top of their ramp.
      const unsigned band = (y / 16 + x / 64) % 4;
      const unsigned noise = band == 3 ? random() % 256 : random() % 4;
      bytes[y * rowBytes + x] = static_cast<std::uint8_t>((x * (band + 1) + y * 3 + noise) & 0xFF);
    }
  return bytes;
}

// `keyed`: whether the file's transparency must make some pixels transparent (colour types without alpha).
void ExpectSameAsLibpng(const Bytes& file, std::optional<bool> keyed) {
  const auto reference = pngtest::DecodeWithLibpng(file);
  ASSERT_TRUE(reference.ok) << reference.error;
  // Only alpha 0 counts as transparent; partly transparent pixels do not. The count is taken from
  // libpng's result, so a fixture without the intended transparency fails before ReadPng is tried.
  std::size_t transparent = 0;
  for (std::size_t i = 3; i < reference.rgba.size(); i += 4)
    transparent += reference.rgba[i] == 0;
  if (keyed) {
    ASSERT_EQ(transparent != 0, *keyed) << "the fixture does not test what it should";
  }
  DecodedImage image;
  // The image is declared outside because the macro runs its statement in an inner block, and the
  // checks below still need the result.
  ASSERT_NO_THROW(image = ReadPng(file));
  ASSERT_EQ(image.width, reference.width);
  ASSERT_EQ(image.height, reference.height);
  ASSERT_EQ(image.rgba.size(), reference.rgba.size());
  // Counting the differing bytes keeps a failure report to one number instead of printing two
  // large vectors. The size check above keeps the indexing in range.
  std::size_t differences = 0;
  for (std::size_t i = 0; i < image.rgba.size(); ++i)
    differences += image.rgba[i] != reference.rgba[i];
  EXPECT_EQ(differences, 0u);
}

struct LayoutCase {
  int colorType, depth;
  bool interlaced;
  bool transparency;
};

// Builds names such as Type3Depth4Adam7Trns. They have to be unique within the suite and use only
// characters GoogleTest accepts, so a new field in LayoutCase needs its own part here.
std::string LayoutName(const testing::TestParamInfo<LayoutCase>& info) {
  const LayoutCase& c = info.param;
  return "Type" + std::to_string(c.colorType) + "Depth" + std::to_string(c.depth) +
         (c.interlaced ? "Adam7" : "") + (c.transparency ? "Trns" : "");
}

class ReaderAgainstLibpng : public testing::TestWithParam<LayoutCase> {};

// Pictures large enough that the image data spans many IDAT chunks and many inflate steps.
TEST_P(ReaderAgainstLibpng, LargePictureDecodesToTheSamePixels) {
  const LayoutCase& c = GetParam();
  pngtest::LibpngPicture picture;
  // Neither side is a multiple of 8, so Adam7 passes end in partial blocks. At depth 1 a row takes
  // 77 bytes, with 3 bits of the last one unused.
  picture.width = 613;
  picture.height = 419;
  picture.colorType = c.colorType;
  picture.depth = c.depth;
  picture.interlaced = c.interlaced;
  picture.rows = SmoothBytes(picture.RowBytes(), picture.height,
                             static_cast<std::uint32_t>(c.colorType * 100 + c.depth));
  if (c.colorType == 3) {
    // The palette has an entry for each value the depth can hold, so no random index falls outside
    // it. The alpha list covers half the entries plus one: 3 of 4 at depth 2. Entry 0 gets alpha
    // 0, which provides the transparent pixels that ExpectSameAsLibpng demands.
    const std::size_t entries = std::size_t{1} << c.depth;
    for (std::size_t i = 0; i < entries * 3; ++i)
      picture.palette.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    if (c.transparency)
      for (std::size_t i = 0; i < entries / 2 + 1; ++i)
        picture.transparency.push_back(static_cast<std::uint8_t>(i * 5));
  } else if (c.transparency) {
    // A key that occurs in the picture: the first sample(s) of the second row.
    const std::uint8_t* s = picture.rows.data() + picture.RowBytes();
    // A tRNS key stores each sample in two bytes, high byte first, whatever the depth. Below 8
    // bits the first pixel sits in the top bits of its byte: at depth 4, 0xB7 >> 4 gives 0x0B and
    // the key {0, 0x0B}.
    const unsigned mask = c.depth >= 8 ? 0xFFFF : (1u << c.depth) - 1;
    if (c.colorType == 0)
      picture.transparency = c.depth == 16 ? Bytes{s[0], s[1]}
                             : c.depth == 8
                                 ? Bytes{0, s[0]}
                                 : Bytes{0, static_cast<std::uint8_t>((s[0] >> (8 - c.depth)) & mask)};
    else
      picture.transparency =
          c.depth == 16 ? Bytes{s[0], s[1], s[2], s[3], s[4], s[5]} : Bytes{0, s[0], 0, s[1], 0, s[2]};
  }
  ExpectSameAsLibpng(pngtest::EncodeWithLibpng(picture), c.colorType == 4 || c.colorType == 6
                                                             ? std::nullopt
                                                             : std::optional<bool>(c.transparency));
}

std::vector<LayoutCase> AllLayouts() {
  std::vector<LayoutCase> cases;
  const std::pair<int, std::vector<int>> depths[] = {
      {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const auto& [type, list] : depths)
    for (int depth : list)
      for (bool interlaced : {false, true}) {
        cases.push_back({type, depth, interlaced, false});
        // Types 4 and 6 carry their own alpha, and PNG allows no tRNS chunk with them.
        if (type == 0 || type == 2 || type == 3) cases.push_back({type, depth, interlaced, true});
      }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, ReaderAgainstLibpng, testing::ValuesIn(AllLayouts()), LayoutName);

TEST(ReaderRoundTrip, ReadsWhatTheWriterWrites) {
  const std::uint32_t width = 1283, height = 719;
  Bytes rgb(std::size_t{width} * height * 3);
  std::mt19937 random(77);
  // Red is noise while green and blue rise by one every 4099 bytes, so the writer meets data that
  // compresses badly and data that compresses well in the same rows.
  for (std::size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<std::uint8_t>((i % 3 == 0) ? random() : i / 4099);
  Bytes file;
  WritePng(width, height, rgb.data(), std::size_t{width} * 3, file);
  const DecodedImage image = ReadPng(file);
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  ASSERT_EQ(image.rgba.size(), std::size_t{width} * height * 4);
  std::size_t differences = 0;
  for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
    differences += image.rgba[4 * p] != rgb[3 * p] || image.rgba[4 * p + 1] != rgb[3 * p + 1] ||
                   image.rgba[4 * p + 2] != rgb[3 * p + 2] || image.rgba[4 * p + 3] != 255;
  }
  EXPECT_EQ(differences, 0u);
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

// A caller that wants less than the defaults (a service reading untrusted uploads, say) sets its own
// limits; the refusal names the limit that was set, in the default's words.
TEST(PngLimits, SetLimitsRefuseWhatTheDefaultsTakeAndNameTheirValue) {
  const Bytes file = pngtest::PngFile({pngtest::Ihdr(40, 30, 8, 2),
                                       pngtest::Chunk("IDAT", pngtest::Deflate(Bytes(30 * (1 + 40 * 3), 0))),
                                       pngtest::Chunk("IEND", {})});
  // Shows that the file is sound, so the refusals below can only come from the limits.
  ASSERT_EQ(ReadPng(file).width, 40u);
  struct Case {
    PngLimits limits;
    std::string message;
  };
  // Each case breaks one limit only: width 40 exceeds 39 while the pixel count is far below 1 <<
  // 28, and 40 x 30 = 1200 exceeds 1199 while both sides are well within 65535.
  const Case cases[] = {
      {{39, 1 << 28},
       "This \"Portable Network Graphics\" image is not supported because either it's width or height "
       "exceeds the maximum size, which is 39 pixels length."},
      {{65535, 1199},
       "This \"Portable Network Graphics\" image is too large to be loaded: it holds more than 1199 pixels."},
  };
  for (const Case& c : cases) {
    try {
      ReadPng(file, c.limits);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Both limits are inclusive: a width of exactly 40 and exactly 1200 pixels are accepted.
  EXPECT_EQ(ReadPng(file, PngLimits{40, 1200}).height, 30u);
}

} // namespace
} // namespace ocrdesk
