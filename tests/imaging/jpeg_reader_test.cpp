#include "imaging/jpeg_reader.h"

#include "common/error.h"
#include "jpeg_samples.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace ocrdesk {
namespace {

using test::EncodeJpeg;
using test::FindMarker;
using test::JpegSpec;

// A smooth picture that survives JPEG's loss within a few levels per channel.
JpegSpec Gradient(unsigned width = 48, unsigned height = 32) {
  JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.pixel = [=](unsigned x, unsigned y, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(x * 255 / width);
    p[1] = static_cast<std::uint8_t>(y * 255 / height);
    p[2] = 128;
  };
  return spec;
}

// "JPEG error #" and libjpeg's code, nothing else.
bool IsLibjpegError(const std::string& message) {
  const std::string prefix = "JPEG error #";
  return message.size() > prefix.size() && message.compare(0, prefix.size(), prefix) == 0 &&
         message.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string OpenError(std::vector<std::uint8_t> file) {
  return ErrorOf([&] { JpegPicture::Open(std::move(file)); });
}

std::string DecodeError(std::vector<std::uint8_t> file) {
  const JpegPicture picture = JpegPicture::Open(std::move(file));
  return ErrorOf([&] { picture.Decode(); });
}

// Largest difference of any channel between the decoded picture and the expected RGB.
int MaxDifference(const DecodedImage& image, const std::function<void(unsigned, unsigned, int*)>& expected) {
  int worst = 0;
  for (unsigned y = 0; y < image.height; ++y)
    for (unsigned x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
      int want[3];
      expected(x, y, want);
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(p[c] - want[c]));
    }
  return worst;
}

bool AllOpaque(const DecodedImage& image) {
  for (std::size_t i = 3; i < image.rgba.size(); i += 4)
    if (image.rgba[i] != 255) return false;
  return true;
}

void PutU16(std::vector<std::uint8_t>& f, std::size_t at, unsigned v) {
  f[at] = static_cast<std::uint8_t>(v >> 8);
  f[at + 1] = static_cast<std::uint8_t>(v);
}

// SOF segment (baseline C0, progressive C2): FF Cn, length (2), precision (1), height (2), width (2).
void SetFrameSize(std::vector<std::uint8_t>& f, unsigned width, unsigned height,
                  std::uint8_t sofCode = 0xC0) {
  const std::size_t sof = FindMarker(f, sofCode);
  PutU16(f, sof + 5, height);
  PutU16(f, sof + 7, width);
}

std::size_t ImageDataStart(const std::vector<std::uint8_t>& f) {
  const std::size_t sos = FindMarker(f, 0xDA);
  return sos + 2 + (std::size_t{f[sos + 2]} << 8 | f[sos + 3]);
}

TEST(JpegReader, OpenReadsTheSizeAndDecodeTheColours) {
  const JpegSpec spec = Gradient(48, 32);
  const JpegPicture picture = JpegPicture::Open(EncodeJpeg(spec));
  EXPECT_EQ(picture.Width(), 48u);
  EXPECT_EQ(picture.Height(), 32u);
  const DecodedImage image = picture.Decode();
  ASSERT_EQ(image.width, 48u);
  ASSERT_EQ(image.height, 32u);
  ASSERT_EQ(image.rgba.size(), 48u * 32u * 4u);
  EXPECT_TRUE(AllOpaque(image));
  EXPECT_LE(MaxDifference(image,
                          [&](unsigned x, unsigned y, int* want) {
                            std::uint8_t p[3];
                            spec.pixel(x, y, p);
                            std::copy(p, p + 3, want);
                          }),
            10);
}

std::vector<std::uint8_t> ReadData(const std::string& name) {
  return test::ReadFileAs<std::vector<std::uint8_t>>(std::string(OCRDESK_TEST_DATA) + "/jpeg/" + name);
}

// Files written by ImageMagick (JFIF, Adobe CMYK, greyscale, progressive, restart markers, 2x1
// chroma), with pixels as ImageMagick's own reader gives them.
TEST(JpegReader, ShippedSamplesMatchAnIndependentReader) {
  struct Pixel {
    unsigned x, y;
    int r, g, b;
  };
  struct Sample {
    const char* name;
    unsigned width, height;
    std::vector<Pixel> pixels;
  };
  const Sample samples[] = {
      {"baseline.jpg", 32, 24, {{0, 0, 253, 1, 0}, {31, 23, 0, 1, 254}, {16, 12, 122, 1, 132}}},
      {"cmyk.jpg", 32, 24, {{0, 0, 1, 255, 255}, {31, 23, 254, 0, 254}, {16, 12, 132, 122, 255}}},
      {"gray.jpg", 32, 24, {{0, 0, 255, 255, 255}, {31, 23, 0, 0, 0}, {16, 12, 122, 122, 122}}},
      {"progressive.jpg", 32, 24, {{0, 0, 0, 128, 1}, {31, 23, 255, 255, 1}, {16, 12, 133, 195, 0}}},
      {"restart.jpg", 40, 24, {{0, 0, 199, 161, 96}, {39, 23, 59, 77, 163}, {20, 12, 64, 102, 81}}},
      {"subsampled.jpg", 16, 16, {{0, 0, 254, 167, 0}, {15, 15, 254, 167, 0}, {8, 8, 254, 167, 0}}},
  };
  for (const Sample& sample : samples) {
    const JpegPicture picture = JpegPicture::Open(ReadData(sample.name));
    ASSERT_EQ(picture.Width(), sample.width) << sample.name;
    ASSERT_EQ(picture.Height(), sample.height) << sample.name;
    const DecodedImage image = picture.Decode();
    EXPECT_TRUE(AllOpaque(image)) << sample.name;
    for (const Pixel& p : sample.pixels) {
      const std::uint8_t* got = &image.rgba[(std::size_t{p.y} * image.width + p.x) * 4];
      // Exact today; two levels allow for a libjpeg that rounds its transforms differently.
      EXPECT_NEAR(got[0], p.r, 2) << sample.name << " at " << p.x << "," << p.y;
      EXPECT_NEAR(got[1], p.g, 2) << sample.name << " at " << p.x << "," << p.y;
      EXPECT_NEAR(got[2], p.b, 2) << sample.name << " at " << p.x << "," << p.y;
    }
  }
}

TEST(JpegReader, DecodeCanRunAgainWithTheSameResult) {
  const JpegPicture picture = JpegPicture::Open(EncodeJpeg(Gradient()));
  EXPECT_EQ(picture.Decode().rgba, picture.Decode().rgba);
}

// What each kind of file stores, and the RGB that must come out.
struct ColourCase {
  const char* name;
  J_COLOR_SPACE input, stored;
  bool adobe_marker;
  std::function<void(unsigned, unsigned, std::uint8_t*)> pixel;
  std::function<void(unsigned, unsigned, int*)> expected;
};

int Ramp(unsigned x) {
  return static_cast<int>(x * 255 / 47);
}

class JpegColourSpaces : public ::testing::TestWithParam<ColourCase> {};

TEST_P(JpegColourSpaces, ComeOutAsOpaqueRgb) {
  const ColourCase& c = GetParam();
  JpegSpec spec;
  spec.width = 48;
  spec.height = 16;
  spec.input = c.input;
  spec.stored = c.stored;
  spec.adobe_marker = c.adobe_marker;
  spec.pixel = c.pixel;
  const DecodedImage image = JpegPicture::Open(EncodeJpeg(spec)).Decode();
  ASSERT_EQ(image.width, 48u);
  EXPECT_TRUE(AllOpaque(image));
  EXPECT_LE(MaxDifference(image, c.expected), 10) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegColourSpaces,
    ::testing::Values(
        ColourCase{"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, true,
                   [](unsigned x, unsigned, std::uint8_t* p) { p[0] = static_cast<std::uint8_t>(Ramp(x)); },
                   [](unsigned x, unsigned, int* w) { w[0] = w[1] = w[2] = Ramp(x); }},
        // Adobe's convention: 255 is no ink. Cyan ramp with no black gives a red ramp.
        ColourCase{"adobe cmyk", JCS_CMYK, JCS_CMYK, true,
                   [](unsigned x, unsigned, std::uint8_t* p) {
                     p[0] = static_cast<std::uint8_t>(Ramp(x)), p[1] = 255, p[2] = 0, p[3] = 255;
                   },
                   [](unsigned x, unsigned, int* w) { w[0] = Ramp(x), w[1] = 255, w[2] = 0; }},
        // Half the black darkens every channel to half.
        ColourCase{
            "adobe cmyk with black", JCS_CMYK, JCS_CMYK, true,
            [](unsigned, unsigned, std::uint8_t* p) { p[0] = 255, p[1] = 200, p[2] = 100, p[3] = 128; },
            [](unsigned, unsigned, int* w) { w[0] = 128, w[1] = 100, w[2] = 50; }},
        ColourCase{"adobe ycck", JCS_CMYK, JCS_YCCK, true,
                   [](unsigned x, unsigned, std::uint8_t* p) {
                     p[0] = static_cast<std::uint8_t>(Ramp(x)), p[1] = 255, p[2] = 0, p[3] = 255;
                   },
                   [](unsigned x, unsigned, int* w) { w[0] = Ramp(x), w[1] = 255, w[2] = 0; }},
        // Without Adobe's marker the channels are ink amounts: full cyan, no black, is cyan.
        ColourCase{"plain cmyk", JCS_CMYK, JCS_CMYK, false,
                   [](unsigned x, unsigned, std::uint8_t* p) {
                     p[0] = static_cast<std::uint8_t>(Ramp(x)), p[1] = 0, p[2] = 0, p[3] = 0;
                   },
                   [](unsigned x, unsigned, int* w) { w[0] = 255 - Ramp(x), w[1] = 255, w[2] = 255; }}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(JpegReader, ProgressiveDecodesLikeBaseline) {
  JpegSpec spec = Gradient();
  const DecodedImage baseline = JpegPicture::Open(EncodeJpeg(spec)).Decode();
  spec.progressive = true;
  const DecodedImage progressive = JpegPicture::Open(EncodeJpeg(spec)).Decode();
  ASSERT_EQ(progressive.rgba.size(), baseline.rgba.size());
  EXPECT_LE(MaxDifference(progressive,
                          [&](unsigned x, unsigned y, int* want) {
                            for (int c = 0; c < 3; ++c)
                              want[c] = baseline.rgba[(y * baseline.width + x) * 4 + c];
                          }),
            2);
}

// The message codes below are libjpeg's (interface version 62): JERR_NO_SOI, JERR_INPUT_EMPTY,
// JERR_NO_IMAGE, JERR_SOF_NO_SOS, JERR_EMPTY_IMAGE, JERR_IMAGE_TOO_BIG, JERR_BAD_PROGRESSION,
// JERR_SOF_DUPLICATE.
TEST(JpegReader, FilesThatAreNoJpegGiveLibjpegsCode) {
  EXPECT_EQ(OpenError({'h', 'e', 'l', 'l', 'o'}), "JPEG error #53");
  EXPECT_EQ(OpenError({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}), "JPEG error #53");
  EXPECT_EQ(OpenError({}), "JPEG error #42");
  EXPECT_EQ(OpenError({0xFF, 0xD8}), "JPEG error #51");             // a start marker and nothing else
  EXPECT_EQ(OpenError({0xFF, 0xD8, 0xFF, 0xD9}), "JPEG error #51"); // start and end, no picture
}

TEST(JpegReader, EmptyFrameIsLibjpegsError) {
  std::vector<std::uint8_t> file = EncodeJpeg(Gradient());
  SetFrameSize(file, 0, 32);
  EXPECT_EQ(OpenError(file), "JPEG error #32");
}

// JERR_BAD_PRECISION, JERR_SOF_UNSUPPORTED, JERR_BAD_SAMPLING, JERR_BAD_LENGTH: frames this
// 8-bit libjpeg cannot decode, refused while the header is read.
TEST(JpegReader, FramesLibjpegCannotDecodeFailAtOpen) {
  struct Patch {
    const char* what;
    std::size_t offset; // from the frame marker's first byte
    std::uint8_t value;
    const char* message;
  };
  // FF C0, length (2), precision, height (2), width (2), count, then id, sampling, table per component.
  for (const Patch& p : {Patch{"12-bit samples", 4, 12, "JPEG error #15"},
                         Patch{"lossless process", 1, 0xC3, "JPEG error #60"},
                         Patch{"sampling factor 0", 11, 0x00, "JPEG error #18"},
                         Patch{"sampling factor 5", 11, 0x55, "JPEG error #18"},
                         Patch{"segment length short of its components", 3, 11, "JPEG error #11"}}) {
    std::vector<std::uint8_t> file = EncodeJpeg(Gradient());
    file[FindMarker(file, 0xC0) + p.offset] = p.value;
    EXPECT_EQ(OpenError(file), p.message) << p.what;
  }
}

TEST(JpegReader, HugeClaimsAreRefusedAtOpenBeforeAnyAllocation) {
  struct Case {
    unsigned width, height;
    const char* message;
  };
  // Past 65500 pixels a side libjpeg refuses the frame itself.
  for (const Case& c : {Case{65535, 65535, "JPEG error #41"}, Case{65501, 16, "JPEG error #41"},
                        Case{65500, 65500, "JPEG image is too large (65500 x 65500 pixels)"},
                        Case{65500, 1025, "JPEG image is too large (65500 x 1025 pixels)"},
                        Case{8193, 8192, "JPEG image is too large (8193 x 8192 pixels)"}}) {
    std::vector<std::uint8_t> file = EncodeJpeg(Gradient(16, 16));
    SetFrameSize(file, c.width, c.height);
    EXPECT_EQ(OpenError(file), c.message);
  }
}

TEST(JpegReader, TheLargestAcceptedClaimOpens) {
  std::vector<std::uint8_t> file = EncodeJpeg(Gradient(16, 16));
  SetFrameSize(file, 8192, 8192);
  const JpegPicture picture = JpegPicture::Open(file);
  EXPECT_EQ(picture.Width(), 8192u);
  EXPECT_EQ(picture.Height(), 8192u);
}

TEST(JpegReader, TruncatedHeaderFailsAtOpenTruncatedDataStillDecodes) {
  const std::vector<std::uint8_t> file = EncodeJpeg(Gradient(48, 32));
  const std::size_t scanHeader = FindMarker(file, 0xDA), dataStart = ImageDataStart(file);
  for (std::size_t cut = 1; cut < file.size(); ++cut) {
    std::vector<std::uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    if (cut <= scanHeader) {
      const std::string error = OpenError(part);
      EXPECT_TRUE(IsLibjpegError(error)) << "cut at " << cut << ": " << error;
    } else if (cut < dataStart) {
      // Inside the scan header libjpeg reads its own filler as the missing fields: the outcome is
      // either its error or a picture of the full size, at Open or at Decode.
      const std::string error = ErrorOf([&] {
        const DecodedImage image = JpegPicture::Open(part).Decode();
        if (image.rgba.size() != 48u * 32u * 4u) throw Error("wrong size");
      });
      EXPECT_TRUE(error == "(no error)" || IsLibjpegError(error)) << "cut at " << cut;
    } else {
      // libjpeg warns of the early end and fills in the rest; the warning is ignored.
      const JpegPicture picture = JpegPicture::Open(part);
      const DecodedImage image = picture.Decode();
      EXPECT_EQ(image.rgba.size(), 48u * 32u * 4u) << "cut at " << cut;
    }
  }
}

TEST(JpegReader, TruncationAtEveryHeaderMarkerFailsAtOpen) {
  const std::vector<std::uint8_t> file = EncodeJpeg(Gradient());
  const std::size_t frame = FindMarker(file, 0xC0);
  for (std::size_t at : test::HeaderMarkerOffsets(file)) {
    if (at == 0) continue;
    std::vector<std::uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    // Cut just before a marker, libjpeg meets its own inserted end marker where the next one should
    // be: no picture at all before the frame header, no scan after it.
    EXPECT_EQ(OpenError(part), at <= frame ? "JPEG error #51" : "JPEG error #59") << "cut at " << at;
  }
}

TEST(JpegReader, GarbageInTheImageDataIsDecodedAsLibjpegRebuildsIt) {
  const std::vector<std::uint8_t> good = EncodeJpeg(Gradient(48, 32));
  std::vector<std::uint8_t> damaged = good;
  const std::size_t start = ImageDataStart(damaged);
  for (std::size_t i = start + 10; i < start + 40 && i + 2 < damaged.size(); ++i)
    damaged[i] = static_cast<std::uint8_t>(i * 37); // no 0xFF: stays entropy data, not markers
  const JpegPicture picture = JpegPicture::Open(damaged);
  const DecodedImage image = picture.Decode();
  ASSERT_EQ(image.rgba.size(), 48u * 32u * 4u);
  EXPECT_NE(image.rgba, JpegPicture::Open(good).Decode().rgba);
  EXPECT_TRUE(AllOpaque(image));
}

TEST(JpegReader, BadScanAfterTheHeaderFailsOnlyAtDecode) {
  JpegSpec spec = Gradient();
  spec.progressive = true;
  std::vector<std::uint8_t> file = EncodeJpeg(spec);
  // The second scan of libjpeg's simple progression codes AC 1..5 of one component:
  // FF DA, length, count 1, component, tables, Ss, Se, Ah/Al. Ss past Se is invalid.
  const std::size_t sos = FindMarker(file, 0xDA, 1);
  ASSERT_EQ(file[sos + 4], 1);
  file[sos + 7] = 9;
  file[sos + 8] = 5;
  EXPECT_EQ(DecodeError(file), "JPEG error #16");
}

TEST(JpegReader, SecondFrameMarkerInsideTheDataFailsAtDecode) {
  std::vector<std::uint8_t> file = EncodeJpeg(Gradient(48, 32));
  const std::size_t start = ImageDataStart(file);
  const std::vector<std::uint8_t> sof(file.begin() + static_cast<std::ptrdiff_t>(FindMarker(file, 0xC0)),
                                      file.begin() +
                                          static_cast<std::ptrdiff_t>(FindMarker(file, 0xC0) + 19));
  std::copy(sof.begin(), sof.end(), file.begin() + static_cast<std::ptrdiff_t>(start + 20));
  EXPECT_EQ(DecodeError(file), "JPEG error #58");
}

TEST(JpegReader, StrayBytesBetweenMarkersAreOnlyAWarning) {
  const std::vector<std::uint8_t> good = EncodeJpeg(Gradient());
  std::vector<std::uint8_t> file = good;
  file.insert(file.begin() + 2, {0x00, 0x12, 0x34});
  const DecodedImage image = JpegPicture::Open(file).Decode();
  EXPECT_EQ(image.rgba, JpegPicture::Open(good).Decode().rgba);
}

// A small progressive file whose last scan (a refinement) is repeated until it has `scans` scans.
std::vector<std::uint8_t> ManyScans(int scans) {
  return test::WithRepeatedLastScan(Gradient(16, 16), scans);
}

TEST(JpegReader, EndlessScansAreCutOff) {
  EXPECT_EQ(DecodeError(ManyScans(kMaxJpegScans + 1)), "JPEG image has more than 500 scans");
  EXPECT_EQ(DecodeError(ManyScans(kMaxJpegScans)), "(no error)");
}

// Scans counted the plain way: every FF DA in the file. Right for files an encoder wrote (their
// entropy data stuffs every FF), wrong wherever FF DA stands inside a segment.
int EveryStartOfScan(const std::vector<std::uint8_t>& f) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < f.size(); ++i)
    n += f[i] == 0xFF && f[i + 1] == 0xDA;
  return n;
}

std::vector<std::uint8_t> WithSegmentAfterSoi(std::vector<std::uint8_t> file,
                                              std::vector<std::uint8_t> segment) {
  file.insert(file.begin() + 2, segment.begin(), segment.end());
  return file;
}

TEST(JpegReader, ScansAreCountedFromTheBytesAsTheDecoderMeetsThem) {
  JpegSpec progressive = Gradient();
  progressive.progressive = true;
  const std::vector<std::uint8_t> many = ManyScans(600);
  const std::vector<std::uint8_t> baseline = EncodeJpeg(Gradient());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    int stopAfter;
    int scans;
  };
  const std::vector<Case> cases = {
      {"baseline", baseline, 500, 1},
      {"progressive", EncodeJpeg(progressive), 500, EveryStartOfScan(EncodeJpeg(progressive))},
      {"600 scans", many, 1000, 600},
      {"counting stops one past the bound", many, 50, 51},
      {"FF DA inside a comment is no scan",
       WithSegmentAfterSoi(baseline, {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xDA, 0xFF, 0xDA}), 500, 1},
      {"stray bytes between markers", WithSegmentAfterSoi(baseline, {0x00, 0x12, 0x34}), 500, 1},
      {"fill bytes before a marker", WithSegmentAfterSoi(baseline, {0xFF, 0xFF, 0xFF}), 500, 1},
      {"cut inside the first scan's header",
       std::vector<std::uint8_t>(
           baseline.begin(), baseline.begin() + static_cast<std::ptrdiff_t>(FindMarker(baseline, 0xDA) + 3)),
       500, 0},
      {"cut after 300 scans",
       std::vector<std::uint8_t>(many.begin(),
                                 many.begin() + static_cast<std::ptrdiff_t>(FindMarker(many, 0xDA, 300))),
       1000, 300},
      {"only SOI", {0xFF, 0xD8}, 500, 0},
      {"empty", {}, 500, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CountJpegScans(c.file, c.stopAfter), c.scans) << c.name;
  // The samples written by other encoders (restart markers, subsampling, CMYK, progressive).
  for (const char* name :
       {"baseline.jpg", "cmyk.jpg", "gray.jpg", "progressive.jpg", "restart.jpg", "subsampled.jpg"}) {
    const std::vector<std::uint8_t> file = ReadData(name);
    EXPECT_EQ(CountJpegScans(file, 500), EveryStartOfScan(file)) << name;
  }
}

TEST(JpegReader, ScanCountCheckRefusesWhatTheDecoderWould) {
  EXPECT_THROW(
      {
        try {
          CheckJpegScanCount(ManyScans(kMaxJpegScans + 1), 16, 16);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "JPEG image has more than 500 scans");
          throw;
        }
      },
      Error);
  EXPECT_NO_THROW(CheckJpegScanCount(ManyScans(kMaxJpegScans), 16, 16));
}

TEST(JpegReader, TheScanBoundShrinksAsPicturesGrow) {
  struct Case {
    std::uint32_t width, height;
    int scans;
  };
  for (const Case& c : {Case{16, 16, 500}, Case{1280, 1258, 500}, Case{4000, 3000, 67}, Case{8192, 8192, 12},
                        Case{65500, 1024, 12}})
    EXPECT_EQ(MaxJpegScans(c.width, c.height), c.scans) << c.width << " x " << c.height;
  // The same twenty scans pass at 16 x 16 and are refused when the frame claims the largest size.
  std::vector<std::uint8_t> file = ManyScans(20);
  EXPECT_EQ(DecodeError(file), "(no error)");
  SetFrameSize(file, 8192, 8192, 0xC2);
  EXPECT_EQ(DecodeError(file), "JPEG image has more than 12 scans");
}

} // namespace
} // namespace ocrdesk
