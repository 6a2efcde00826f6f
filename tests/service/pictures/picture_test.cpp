/*
 * Follows a picture from encoded bytes through probing, decoding, orientation, flattening to grey,
 * preparation and enlargement, and checks what these stages hand on. DecodeFile joins probe and
 * decoder, and its raster feeds PrepareForRecognition, whose result EnlargeForEngine scales and
 * pads; MapToSource then takes boxes back to the source picture. The inputs are text rendered for
 * the test, rasters filled by hand, JPEG segments built byte by byte, and the PngSuite files under
 * OCRDESK_TEST_DATA. Refusals are expected as RequestError, and their fault tells an unreadable
 * kind from damaged data or too many pixels.
 */
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "service/pictures/orientation.h"
#include "service/pictures/pix.h"
#include "service/pictures/picture.h"
#include "service/pictures/preprocess.h"
#include "service/wire/request_error.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The decoder must get the header probed from the very same bytes. A refusal by either step passes
// through to the caller.
Raster DecodeFile(const std::filesystem::path& file) {
  const std::string text = test::ReadFileBytes(file);
  const Bytes bytes(text.begin(), text.end());
  return DecodePicture(bytes, ProbePicture(bytes, 40'000'000));
}

// Internal is returned when nothing was refused, so a case must not name it as the fault it
// expects.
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
  // 44 bytes is the shortest length that holds both marks set below: the record type 1 at the
  // start and the signature in bytes 40 to 43.
  std::string emf(44, '\0');
  emf[0] = 1;
  emf.replace(40, 4, " EMF");
  // Strings with zero bytes are given their length, since a plain literal would end at the first
  // zero. The icon and metafile cases are recognised but not decoded, which is a different fault
  // from bytes that are no picture at all.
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
  // The limit is inclusive: 640 x 480 is 307,200 pixels and passes at exactly that limit, while a
  // limit one lower refuses it below.
  const PictureHeader header = ProbePicture(png, 640 * 480);
  EXPECT_EQ(header.width, 640);
  EXPECT_EQ(header.height, 480);
  EXPECT_EQ(ProbeFault(png, 640 * 480 - 1), RequestFault::TooManyPixels);
  try {
    (void)DecodePicture(png, header);
    // Reached if the decoder returns normally. The header was acceptable, so the missing image
    // data has to be noticed at this step.
    FAIL() << "decoded a PNG without image data";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.fault(), RequestFault::NotPicture);
  }
}

struct ThemeCase {
  const char* name;
  const char* ink;
  const char* ground;
  // Whether the ink is lighter than the ground, which is when the prepared picture has to be
  // turned round.
  bool inverted;
};

class PrepareTheme : public ::testing::TestWithParam<ThemeCase> {};

// Polarity is relative: #303030 on #909090 counts as dark text although its ground is a middle
// grey, and #f0f0f0 on #707070 as light text. A fixed threshold on the ground alone would not do
// for such pairs.
TEST_P(PrepareTheme, ReadsPolarityFromThePicture) {
  test::TempDir dir;
  const auto file = dir.path() / "text.png";
  test::RenderText({"Polarity check 123", "DejaVu-Sans", 11, GetParam().ink, GetParam().ground}, file);
  const PreparedPicture prepared = PrepareForRecognition(DecodeFile(file));
  EXPECT_EQ(prepared.inverted, GetParam().inverted);
  // After preparation the ground is light whatever the theme: the corner is ground.
  EXPECT_GE(prepared.grey.row(0)[0], 200);
  const EnlargedPicture enlarged = EnlargeForEngine(prepared);
  EXPECT_GE(enlarged.grey.row(0)[0], 200);
  // The corner read above lies in the added padding, while this pixel lies just inside the
  // enlarged picture. Both must be light, so the border cannot stand out as a dark frame.
  EXPECT_GE(enlarged.grey.row(enlarged.pad + 1)[enlarged.pad + 1], 200);
}

// The last argument names the tests after their theme. Test names take letters, digits and
// underscores, hence grey_on_grey and not a name with spaces.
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
  // Small text gets a range, because the scale follows from a height estimated from the pixels.
  // Text of 48 pixels must stay at exactly 1.0.
  for (const Case c : {Case{9, 2.5, 4.0}, Case{12, 1.8, 3.5}, Case{14, 1.5, 3.0}, Case{48, 1.0, 1.0}}) {
    const auto file = dir.path() / ("text" + std::to_string(c.pixels) + ".png");
    test::RenderText({"Height estimate Hxlg", "DejaVu-Sans", c.pixels, "black", "white"}, file);
    const Raster decoded = DecodeFile(file);
    const EnlargedPicture enlarged = EnlargeForEngine(PrepareForRecognition(decoded));
    EXPECT_GE(enlarged.scale, c.minScale) << c.pixels << " px";
    EXPECT_LE(enlarged.scale, c.maxScale) << c.pixels << " px";
    EXPECT_EQ(enlarged.grey.channels, 1);
    // The scaled width is rounded to a whole pixel before the padding is added on both sides: a
    // width of 100 at scale 2.5 with a pad of 14 gives 250 + 28 = 278.
    EXPECT_EQ(enlarged.grey.width,
              static_cast<int>(std::lround(decoded.width * enlarged.scale)) + 2 * enlarged.pad);
  }
}

TEST(PrepareForRecognition, BlankPictureIsLeftAtItsSize) {
  const PreparedPicture prepared = PrepareForRecognition(Raster::Blank(50, 20, 1, 255));
  // With no marks there is no glyph height to scale by, so the height stays 0 and the scale must
  // fall back to 1.
  EXPECT_EQ(EnlargeForEngine(prepared).scale, 1.0);
  EXPECT_EQ(prepared.glyphHeight, 0.0);
}

TEST(PrepareForRecognition, KeepsTheEnlargedPictureWithinItsBound) {
  Raster picture = Raster::Blank(2000, 1000, 1, 255);
  // Draws marks 3 pixels wide and 6 high, spaced like lines of very small text, so that the
  // picture calls for enlargement.
  for (int y = 100; y < 900; y += 12)
    for (int x = 10; x < 1990; x += 6)
      for (int dy = 0; dy < 6; ++dy)
        std::fill_n(picture.row(y + dy) + x, 3, 0);
  EnlargeSettings settings;
  // The picture has 2,000,000 pixels, so this bound allows a factor of about 2 in each direction,
  // to 4000 x 2000.
  settings.maxScaledPixels = 8'000'000;
  const EnlargedPicture enlarged = EnlargeForEngine(PrepareForRecognition(picture), settings);
  EXPECT_GT(enlarged.scale, 1.0);
  // The bound applies to the scaled picture without its padding. Both factors are widened before
  // the multiplication so that the product is formed in 64 bits.
  const auto inner = static_cast<std::uint64_t>(enlarged.grey.width - 2 * enlarged.pad) *
                     static_cast<std::uint64_t>(enlarged.grey.height - 2 * enlarged.pad);
  // Rounding the sides to whole pixels may exceed the bound slightly. The slack of 4000 equals one
  // more row at a width of 4000.
  EXPECT_LE(inner, settings.maxScaledPixels + 4000);
}

TEST(MapToSource, UndoesScaleAndPadAndClips) {
  EnlargedPicture prepared;
  prepared.scale = 2.5;
  prepared.pad = 14;
  prepared.sourceWidth = 100;
  prepared.sourceHeight = 20;
  // The arguments are left, top, right and bottom in the enlarged picture. Taking off the pad and
  // dividing by 2.5 gives 10, 4, 100 and 16, hence a width of 90 and a height of 12.
  const LineBox box = MapToSource(prepared, 14 + 25, 14 + 10, 14 + 250, 14 + 40);
  EXPECT_EQ(box.left, 10);
  EXPECT_EQ(box.top, 4);
  EXPECT_EQ(box.width, 90);
  EXPECT_EQ(box.height, 12);
  // Corner 0 falls in the padding and would map to -5.6, and 1000 would map to about 394, so both
  // ends have to be clipped to the source's 100 x 20.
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
    // RequestError is the one exception caught here. Any other would leave the loop and fail the
    // test, since a broken file must end in a proper refusal.
    try {
      const PictureHeader header = ProbePicture(bytes, 40'000'000);
      const Raster picture = DecodePicture(bytes, header);
      const PreparedPicture prepared = PrepareForRecognition(picture);
      EXPECT_EQ(prepared.grey.channels, 1) << name;
      // Preparation keeps the picture's size, as enlarging is a separate step. The next check adds
      // that rows are stored without padding bytes.
      EXPECT_EQ(prepared.grey.width, picture.width) << name;
      EXPECT_EQ(prepared.grey.pixels.size(), static_cast<std::size_t>(picture.width) * picture.height) << name;
      ++decoded;
      EXPECT_NE(name[0], 'x') << name << " is broken but was decoded";
    } catch (const RequestError& e) {
      ++refused;
      EXPECT_TRUE(e.fault() == RequestFault::NotPicture) << name << ": " << e.what();
      EXPECT_EQ(name[0], 'x') << name << " is valid but was refused: " << e.what();
    }
  }
  // These two floors keep the test from passing on a directory with few or no PNG files in it.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 5);
}

// PNG went through Leptonica before the program's own reader took it over: each picture must come
// out with the same pixels as Leptonica reads, and with an alpha channel exactly when some pixel
// is not opaque.
TEST(DecodePicture, PngComesOutAsLeptonicaReadsItWithAlphaOnlyWhereNeeded) {
  SilenceDecoderMessages();
  struct Case {
    const char* file;
    int channels;
  };
  // The channel count follows the pixels and not the file's colour type: basn0g08 is grey but
  // comes out with 3 channels, and tbrn2c08 has no alpha channel of its own but gets 4 because it
  // declares a transparent colour.
  for (const Case c : {Case{"basn0g08", 3}, Case{"basn2c08", 3}, Case{"basn3p08", 3}, Case{"basn4a08", 4},
                       Case{"basn6a08", 4}, Case{"tbrn2c08", 4}, Case{"basn2c16", 3}}) {
    const auto path = std::filesystem::path(OCRDESK_TEST_DATA "/pngsuite") / (std::string(c.file) + ".png");
    const Raster ours = DecodeFile(path);
    ASSERT_EQ(ours.channels, c.channels) << c.file;
    PixPtr theirs(pixRead(path.c_str()));
    ASSERT_TRUE(theirs) << c.file;
    // Brings palette, grey and other depths to 32 bits per pixel, so that one way of reading
    // pixels serves all the files.
    PixPtr rgba(pixConvertTo32(theirs.get()));
    ASSERT_EQ(pixGetWidth(rgba.get()), ours.width) << c.file;
    // Differences are counted and reported once per file, where an expectation on each sample
    // could print thousands of lines.
    int differing = 0;
    for (int y = 0; y < ours.height; ++y)
      for (int x = 0; x < ours.width; ++x) {
        l_uint32 value = 0;
        pixGetPixel(rgba.get(), x, y, &value);
        l_int32 rgb[4];
        extractRGBAValues(value, &rgb[0], &rgb[1], &rgb[2], &rgb[3]);
        const std::uint8_t* p = ours.row(y) + static_cast<std::size_t>(x) * ours.channels;
        // Compares red, green and blue. Alpha is extracted because the call gives four values, but
        // it is covered just by the channel count above.
        for (int k = 0; k < 3; ++k)
          differing += p[k] != rgb[k];
      }
    EXPECT_EQ(differing, 0) << c.file;
  }
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

std::string Segment(unsigned char marker, const std::string& body) {
  // A JPEG segment's length includes its own two bytes but not the marker: a body of 14 bytes is
  // written with length 16, high byte first. The body may therefore hold at most 65,533 bytes.
  const std::size_t length = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         body;
}

// An EXIF body whose first directory holds one entry: tag, type, count 1, value.
std::string Exif(bool bigEndian, std::uint16_t tag, std::uint16_t type, std::uint16_t value,
                 std::uint32_t directoryAt = 8, std::uint16_t entries = 1) {
  const auto put16 = [&](std::string& s, std::uint16_t v) {
    const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xFF);
    s += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  };
  const auto put32 = [&](std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(bigEndian ? v >> 16 : v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(bigEndian ? v & 0xFFFF : v >> 16));
  };
  std::string tiff = bigEndian ? "MM" : "II";
  put16(tiff, 42);
  // Changes the stated offset alone. The directory is always written straight after this 8-byte
  // header, so a value other than 8 points away from it.
  put32(tiff, directoryAt);
  // The count is likewise just a claim, since one entry is written whatever it says. This is how a
  // case can promise 65,535 entries.
  put16(tiff, entries);
  put16(tiff, tag);
  put16(tiff, type);
  put32(tiff, 1);
  // A 16-bit value sits at the front of the four-byte field in either byte order, and two zero
  // bytes fill the rest.
  put16(tiff, value);
  put16(tiff, 0);
  // The length is given because the mark ends in two zero bytes, which a plain literal would lose.
  return std::string("Exif\0\0", 6) + tiff;
}

TEST(JpegExifOrientation, ReadsTheFirstDirectorysOrientationAndOtherwiseKeepsTheStoredWay) {
  const std::string soi = "\xFF\xD8";
  const std::string jfif = Segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  const std::string scan = Segment(0xDA, std::string(8, '\0')) + "\x12\x34\xFF\xD9";
  struct Case {
    const char* name;
    std::string jpeg;
    int orientation;
  };
  std::string cutShort = soi + Segment(0xE1, Exif(true, 0x0112, 3, 6));
  // The entry is the last 12 bytes, so removing 9 takes its value and count and part of its type,
  // while the segment's length still promises them.
  cutShort.resize(cutShort.size() - 9);
  std::string lengthPastEnd = soi + Segment(0xE1, Exif(true, 0x0112, 3, 6));
  // Byte 4 is the high byte of the segment's length, after two start bytes and the marker. The
  // length of 30 becomes 0x7F1E, or 32,542, far past the end of the file.
  lengthPastEnd[4] = '\x7F';
  // Whatever cannot be read or makes no sense gives 1, the orientation that leaves the picture as
  // stored. Damaged EXIF data must not cause a refusal.
  const std::vector<Case> cases = {
      {"big-endian 6", soi + Segment(0xE1, Exif(true, 0x0112, 3, 6)) + scan, 6},
      {"little-endian 8", soi + Segment(0xE1, Exif(false, 0x0112, 3, 8)) + scan, 8},
      {"after a JFIF segment", soi + jfif + Segment(0xE1, Exif(true, 0x0112, 3, 3)) + scan, 3},
      // As the decoder reads the file: bytes between segments are passed over.
      {"after stray and fill bytes", soi + jfif + std::string("\x00\x12\xFF\xFF", 4) +
                                         Segment(0xE1, Exif(true, 0x0112, 3, 3)) + scan, 3},
      {"no EXIF", soi + jfif + scan, 1},
      {"another tag", soi + Segment(0xE1, Exif(true, 0x0100, 3, 6)) + scan, 1},
      {"not a short", soi + Segment(0xE1, Exif(true, 0x0112, 4, 6)) + scan, 1},
      {"value beyond 8", soi + Segment(0xE1, Exif(true, 0x0112, 3, 9)) + scan, 1},
      {"value 0", soi + Segment(0xE1, Exif(true, 0x0112, 3, 0)) + scan, 1},
      {"directory past the segment", soi + Segment(0xE1, Exif(true, 0x0112, 3, 6, 4000)) + scan, 1},
      {"more entries than bytes", soi + Segment(0xE1, Exif(false, 0x0100, 3, 6, 8, 0xFFFF)) + scan, 1},
      {"segment cut short", cutShort, 1},
      {"segment length past the end", lengthPastEnd, 1},
      {"EXIF after the scan is never read", soi + scan + Segment(0xE1, Exif(true, 0x0112, 3, 6)), 1},
      {"not a JPEG", "\x89PNG\r\n\x1A\n", 1},
      {"empty", "", 1},
  };
  for (const auto& c : cases) {
    const Bytes bytes(c.jpeg.begin(), c.jpeg.end());
    EXPECT_EQ(JpegExifOrientation(bytes), c.orientation) << c.name;
  }
}

TEST(ApplyOrientation, TurnsAndMirrorsAsAViewerShowsThePicture) {
  Raster stored = Raster::Blank(3, 2, 1);
  // The stored rows are 1 2 3 and 4 5 6, all different, so every turn and mirroring leaves its own
  // order.
  stored.pixels = {1, 2, 3, 4, 5, 6};
  struct Case {
    int orientation;
    int width;
    std::vector<std::uint8_t> shown;
  };
  // Orientations 5 to 8 swap width and height. For 6, a quarter turn clockwise, the left column
  // read from the bottom becomes the top row, giving 4 1, 5 2 and 6 3. The value 0 is outside 1 to
  // 8 and changes nothing.
  const std::vector<Case> cases = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}}, {0, 3, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    const Raster shown = ApplyOrientation(stored, c.orientation);
    EXPECT_EQ(shown.width, c.width) << c.orientation;
    EXPECT_EQ(shown.height, 6 / c.width) << c.orientation;
    EXPECT_EQ(shown.pixels, c.shown) << c.orientation;
  }
  Raster colour = Raster::Blank(2, 1, 3);
  colour.pixels = {10, 20, 30, 40, 50, 60};
  // A row of two pixels turned clockwise becomes a column in the same order, so the bytes match
  // although the shape does not. Mirroring swaps the pixels but must keep the three samples of
  // each together.
  EXPECT_EQ(ApplyOrientation(colour, 6).pixels, (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(ApplyOrientation(colour, 2).pixels, (std::vector<std::uint8_t>{40, 50, 60, 10, 20, 30}));
}

TEST(FlattenToGrey, TransparencyTakesTheToneThatKeepsTheMarksApart) {
  struct Case {
    const char* name;
    std::uint8_t markTone;
    int markPixels; // of 100
    std::uint8_t expectedGround;
  };
  // Few opaque pixels are taken as marks, so the clear part gets the opposite tone. When 90 of 100
  // are opaque they form a panel, and its clear corners get the tone near the panel's own, so that
  // they do not look like marks.
  for (const Case c : {Case{"white marks on clear", 255, 10, 0}, Case{"black marks on clear", 0, 10, 255},
                       Case{"light panel, clear corners", 240, 90, 255}, Case{"dark panel, clear corners", 20, 90, 0}}) {
    // All pixels start fully transparent and the first `markPixels` are then made opaque. Thus the
    // first pixel is a mark and the last one clear in all four cases, which the checks on front()
    // and back() rely on.
    Raster rgba = Raster::Blank(10, 10, 4, 0);
    for (int i = 0; i < c.markPixels; ++i) {
      std::uint8_t* p = rgba.pixels.data() + static_cast<std::size_t>(i) * 4;
      p[0] = p[1] = p[2] = c.markTone;
      p[3] = 255;
    }
    const Raster grey = FlattenToGrey(rgba);
    EXPECT_EQ(grey.channels, 1) << c.name;
    EXPECT_EQ(grey.pixels.back(), c.expectedGround) << c.name;
    EXPECT_EQ(grey.pixels.front(), c.markTone) << c.name;
  }
}

} // namespace
} // namespace ocrdesk
