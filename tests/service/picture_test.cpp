/*
 * Takes pictures through the service's stages in process, from raw bytes to a picture enlarged for
 * the engine, and maps boxes back to source coordinates. Probing reads the header and refuses by
 * throwing a RequestError; decoding needs the header that probing returned; preparation and
 * enlargement follow in that order. Refusals are tested with bytes built by hand, polarity and
 * scale with rendered text or drawn marks, and the last test sends a folder of PNG files through
 * everything up to preparation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "service/picture.h"
#include "service/preprocess.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A refusal at either stage leaves here as an exception and fails the calling test.
Raster DecodeFile(const std::filesystem::path& file) {
  const std::string text = test::ReadFileBytes(file);
  const Bytes bytes(text.begin(), text.end());
  return DecodePicture(bytes, ProbePicture(bytes, 40'000'000));
}

// Turns the thrown refusal into a value to compare. An accepted picture gives Internal, which no
// case here expects, so wrongly accepting one fails its case.
RequestFault ProbeFault(const Bytes& bytes, std::uint64_t maxPixels = 40'000'000) {
  try {
    ProbePicture(bytes, maxPixels);
  } catch (const RequestError& e) {
    return e.fault();
  }
  return RequestFault::Internal; // accepted
}

TEST(ProbePicture, RefusesBeforeDecoding) {
  struct Case {
    std::string name;
    std::string bytes;
    RequestFault fault;
  };
  // An EMF file starts with record type 1 as a little-endian number and has " EMF" at offset 40,
  // so 44 bytes are the least that show its signature.
  std::string emf(44, '\0');
  emf[0] = 1;
  emf.replace(40, 4, " EMF");
  // Known picture formats the service does not read are told apart from bytes that are no picture.
  // The ICO and WMF headers give their length because zero bytes would end the literal early. Both
  // oversized claims, 4,294,836,225 and 2,147,483,647 pixels, exceed the 40,000,000 allowed.
  const std::vector<Case> cases = {
      {"empty", "", RequestFault::NotPicture},
      {"text", "abc", RequestFault::NotPicture},
      {"html", "<html><body>not a picture</body></html>", RequestFault::NotPicture},
      {"ico", std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0", 14), RequestFault::UnreadableKind},
      {"wmf", std::string("\xD7\xCD\xC6\x9A\0\0\0\0\0\0\0\0\0\0", 14), RequestFault::UnreadableKind},
      {"emf", emf, RequestFault::UnreadableKind},
      {"png claiming 65535 x 65535", test::PngHeaderClaiming(65535, 65535), RequestFault::TooManyPixels},
      {"png claiming 2^31 x 1", test::PngHeaderClaiming(0x7FFFFFFF, 1), RequestFault::TooManyPixels},
      {"png of zero width", test::PngHeaderClaiming(0, 10), RequestFault::NotPicture},
      {"truncated png signature", "\x89PNG\r\n", RequestFault::NotPicture},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProbeFault(Of(c.bytes)), c.fault) << c.name;
}

TEST(ProbePicture, AcceptsAHeaderWithinTheLimitAndDecodeNoticesMissingData) {
  const Bytes png = Of(test::PngHeaderClaiming(640, 480));
  // The limit is inclusive: 307,200 pixels pass at a limit of 307,200 and are refused at 307,199.
  const PictureHeader header = ProbePicture(png, 640 * 480);
  EXPECT_EQ(header.width, 640);
  EXPECT_EQ(header.height, 480);
  EXPECT_EQ(ProbeFault(png, 640 * 480 - 1), RequestFault::TooManyPixels);
  // Probing accepted these bytes on the header alone, so the absent image data can come to light
  // no earlier than here.
  try {
    (void)DecodePicture(png, header);
    FAIL() << "decoded a PNG without image data";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.fault(), RequestFault::NotPicture);
  }
}

// One colour scheme and the polarity it must be given: inverted is true where the ink is lighter
// than the ground. The name ends up in the test's name, hence the underscores.
struct ThemeCase {
  const char* name;
  const char* ink;
  const char* ground;
  bool inverted;
};

class PrepareTheme : public ::testing::TestWithParam<ThemeCase> {};

TEST_P(PrepareTheme, ReadsPolarityFromThePicture) {
  test::TempDir dir;
  const auto file = dir.path() / "text.png";
  test::RenderText({"Polarity check 123", "DejaVu-Sans", 11, GetParam().ink, GetParam().ground}, file);
  const PreparedPicture prepared = PrepareForRecognition(DecodeFile(file));
  EXPECT_EQ(prepared.inverted, GetParam().inverted);
  // After preparation the ground is light whatever the theme: the corner is ground.
  EXPECT_GE(prepared.grey.row(0)[0], 200);
  const EnlargedPicture enlarged = EnlargeForEngine(prepared);
  // Row 0 lies in the added margin, while pad + 1 in both directions is just inside the picture.
  // Checking both catches a margin filled with the wrong shade as well as a ground left dark.
  EXPECT_GE(enlarged.grey.row(0)[0], 200);
  EXPECT_GE(enlarged.grey.row(enlarged.pad + 1)[enlarged.pad + 1], 200);
}

INSTANTIATE_TEST_SUITE_P(Themes, PrepareTheme,
                         ::testing::Values(ThemeCase{"light", "black", "white", false},
                                           ThemeCase{"dark", "#d4d4d4", "#1e1e1e", true},
                                           ThemeCase{"grey_on_grey", "#303030", "#909090", false},
                                           ThemeCase{"light_on_grey", "#f0f0f0", "#707070", true},
                                           ThemeCase{"green_terminal", "#00ff00", "black", true},
                                           ThemeCase{"blue_link", "#0000ee", "#ffffff", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrepareForRecognition, EnlargesSmallTextAndLeavesLargeText) {
  test::TempDir dir;
  struct Case {
    int pixels;
    double minScale, maxScale;
  };
  // The smaller the text, the higher the range its scale must fall in; at 48 pixels the scale must
  // be exactly 1.0.
  for (const Case c : {Case{9, 2.5, 4.0}, Case{12, 1.8, 3.5}, Case{14, 1.5, 3.0}, Case{48, 1.0, 1.0}}) {
    const auto file = dir.path() / ("text" + std::to_string(c.pixels) + ".png");
    test::RenderText({"Height estimate Hxlg", "DejaVu-Sans", c.pixels, "black", "white"}, file);
    const Raster decoded = DecodeFile(file);
    const EnlargedPicture enlarged = EnlargeForEngine(PrepareForRecognition(decoded));
    EXPECT_GE(enlarged.scale, c.minScale) << c.pixels << " px";
    EXPECT_LE(enlarged.scale, c.maxScale) << c.pixels << " px";
    EXPECT_EQ(enlarged.grey.channels, 1);
    // The margin is added on both sides after scaling and is not scaled itself: a width of 100 at
    // scale 2.5 with a pad of 14 would give 250 + 28 = 278.
    EXPECT_EQ(enlarged.grey.width,
              static_cast<int>(std::lround(decoded.width * enlarged.scale)) + 2 * enlarged.pad);
  }
}

// Without ink there is no glyph to measure. The height is then 0.0, which must not lead to any
// scaling.
TEST(PrepareForRecognition, BlankPictureIsLeftAtItsSize) {
  const PreparedPicture prepared = PrepareForRecognition(Raster::Blank(50, 20, 1, 255));
  EXPECT_EQ(EnlargeForEngine(prepared).scale, 1.0);
  EXPECT_EQ(prepared.glyphHeight, 0.0);
}

TEST(PrepareForRecognition, KeepsTheEnlargedPictureWithinItsBound) {
  Raster picture = Raster::Blank(2000, 1000, 1, 255);
  // Marks 3 wide and 6 high in rows 12 apart stand in for a page of tiny text, which calls for
  // enlargement.
  for (int y = 100; y < 900; y += 12)
    for (int x = 10; x < 1990; x += 6)
      for (int dy = 0; dy < 6; ++dy)
        std::fill_n(picture.row(y + dy) + x, 3, 0);
  EnlargeSettings settings;
  // The source has 2,000,000 pixels, so four times as many allow a scale of 2 at most.
  settings.maxScaledPixels = 8'000'000;
  const EnlargedPicture enlarged = EnlargeForEngine(PrepareForRecognition(picture), settings);
  EXPECT_GT(enlarged.scale, 1.0);
  const auto inner = static_cast<std::uint64_t>(enlarged.grey.width - 2 * enlarged.pad) *
                     static_cast<std::uint64_t>(enlarged.grey.height - 2 * enlarged.pad);
  // The slack is for rounding the sides: at 4000 x 2000, half a pixel more on each side adds about
  // 3000 pixels.
  EXPECT_LE(inner, settings.maxScaledPixels + 4000);
}

TEST(MapToSource, UndoesScaleAndPadAndClips) {
  EnlargedPicture prepared;
  prepared.scale = 2.5;
  prepared.pad = 14;
  prepared.sourceWidth = 100;
  prepared.sourceHeight = 20;
  // The arguments are edges, not sizes. Left is (39 - 14) / 2.5 = 10 and right is (264 - 14) / 2.5
  // = 100, so the width is 90; top 4 and bottom 16 give the height of 12.
  const LineBox box = MapToSource(prepared, 14 + 25, 14 + 10, 14 + 250, 14 + 40);
  EXPECT_EQ(box.left, 10);
  EXPECT_EQ(box.top, 4);
  EXPECT_EQ(box.width, 90);
  EXPECT_EQ(box.height, 12);
  // Unclipped, these corners would map to -5.6 and 394.4, outside the 100 x 20 source.
  const LineBox clipped = MapToSource(prepared, 0, 0, 1000, 1000);
  EXPECT_EQ(clipped.left, 0);
  EXPECT_EQ(clipped.top, 0);
  EXPECT_EQ(clipped.width, 100);
  EXPECT_EQ(clipped.height, 20);
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

// Every PngSuite file, the deliberately broken x* ones included, goes through the whole picture
// path a request takes: refused with a reply or decoded and prepared, never a crash.
TEST(PicturePath, SurvivesEveryPngSuiteFile) {
  int decoded = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OCRDESK_TEST_DATA "/pngsuite")) {
    if (entry.path().extension() != ".png") continue;
    const std::string name = entry.path().filename().string();
    const std::string text = test::ReadFileBytes(entry.path());
    const Bytes bytes(text.begin(), text.end());
    try {
      const PictureHeader header = ProbePicture(bytes, 40'000'000);
      const Raster picture = DecodePicture(bytes, header);
      const PreparedPicture prepared = PrepareForRecognition(picture);
      // Preparation keeps the picture's size and packs one byte per pixel with no filler between
      // rows; growing is left to the enlargement step.
      EXPECT_EQ(prepared.grey.channels, 1) << name;
      EXPECT_EQ(prepared.grey.width, picture.width) << name;
      EXPECT_EQ(prepared.grey.pixels.size(), static_cast<std::size_t>(picture.width) * picture.height) << name;
      ++decoded;
      EXPECT_NE(name[0], 'x') << name << " is broken but was decoded";
    } catch (const RequestError& e) {
      ++refused;
      // NotPicture is the one refusal allowed here. An exception of another type is not caught and
      // fails the test.
      EXPECT_TRUE(e.fault() == RequestFault::NotPicture) << name << ": " << e.what();
      EXPECT_EQ(name[0], 'x') << name << " is valid but was refused: " << e.what();
    }
  }
  // Floors on both counts, so that an empty or half-filled folder cannot pass by giving the loop
  // little to check.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 5);
}

} // namespace
} // namespace ocrdesk
