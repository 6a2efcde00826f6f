/*
 * Builds GIF, BMP and other picture files in memory, many of them claiming more pixels than their
 * bytes hold, and checks how they are measured, refused or cut down. The GIF and BMP builders
 * return byte vectors that operator+ joins, so a case can be read block by block. The first tests
 * call the GIF and BMP readers directly, later ones go through ProbePicture with a limit of
 * 40,000,000 pixels, and the last ones decode what the probe accepted. Cases that need a real
 * encoder run ImageMagick's convert in a temporary directory, so those tests depend on that
 * program.
 */
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "service/pictures/picture.h"
#include "service/wire/request_error.h"
#include "service/pictures/picture_probe.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as GIF and BMP store numbers, and bits above the sixteenth are dropped: 46000 is
// 0xB3B0 and is written as B0 B3.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The low half goes first, so the whole value is little-endian: 0x80000000 is written as 00 00 00
// 80.
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// The left side is taken by value so that a chain of pieces can grow one temporary. Bytes is just
// an alias of a standard vector, so the operator is found through the enclosing namespace and not
// through its arguments.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// GIF pieces by hand: only the structure matters to the walk, so the image data is a few bytes.
Bytes GifHeader(std::uint32_t width, std::uint32_t height, bool colourTable = true) {
  // The signature takes 6 bytes and the screen descriptor 7, so the header is 13 bytes long, or 19
  // with the colour table. Other tests count on these offsets.
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(b, width);
  Put16(b, height);
  // The top bit announces a global colour table and the low three bits give its length as 2^(n+1)
  // entries. Here n is 0, which makes two entries of three bytes, the six bytes appended below.
  b.push_back(colourTable ? 0x80 : 0x00); // two entries
  b.push_back(0);
  b.push_back(0);
  if (colourTable) b.insert(b.end(), {0, 0, 0, 255, 255, 255});
  return b;
}

// An image descriptor of 10 bytes, then the optional local table, the code size and the data in
// sub-blocks. With the defaults that is 10 + 1 + (1 + 3) + 1 = 16 bytes.
Bytes GifFrame(std::uint32_t width, std::uint32_t height, std::size_t dataBytes = 3, bool localTable = false) {
  Bytes b = {0x2C, 0, 0, 0, 0};
  Put16(b, width);
  Put16(b, height);
  // The low bits hold 1, so the table has 2^(1+1) = 4 entries, the 12 bytes inserted next. Flag
  // and table must change together or the walk would take colours for data.
  b.push_back(localTable ? 0x81 : 0x00); // four entries
  if (localTable) b.insert(b.end(), 12, 0x7F);
  b.push_back(2); // LZW code size
  // A sub-block's length is a single byte, so longer data is split: 300 bytes become blocks of 255
  // and 45.
  while (dataBytes > 0) {
    const std::size_t n = std::min<std::size_t>(dataBytes, 255);
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), n, 0x44);
    dataBytes -= n;
  }
  // A zero length ends the chain of sub-blocks. Without it the bytes that follow the frame would
  // be read as more of its data.
  b.push_back(0);
  return b;
}

// Uses the same chain of sub-blocks as a frame, so an extension of 600 bytes is stored as 255, 255
// and 90, then the zero that ends it.
Bytes GifExtension(std::uint8_t label, std::size_t dataBytes) {
  Bytes b = {0x21, label};
  for (std::size_t left = dataBytes; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 255);
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), n, 'x');
    left -= n;
  }
  b.push_back(0);
  return b;
}

// Kept as a one-byte vector and not a plain byte so that it can be joined to the other pieces with
// operator+.
const Bytes kTrailer = {0x3B};

// `keep` must not exceed the present size, since resize would then pad with zeros and lengthen the
// file.
Bytes Cut(Bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

TEST(ReadGifLayout, SizeOfTheFirstFrameAndTheWholeFramesCounted) {
  struct Case {
    const char* name;
    Bytes gif;
    std::uint32_t width, height, frames;
  };
  Bytes manyFrames = GifHeader(2, 2);
  // A frame with one data byte is 14 bytes long, so the file comes to about 70,000 bytes.
  for (int i = 0; i < 5000; ++i) manyFrames = manyFrames + GifFrame(2, 2, 1);
  // Neither frame has the screen's size of 10 x 10, so a result of 3 x 2 can only come from the
  // first frame.
  const Bytes twoFrames = GifHeader(10, 10) + GifFrame(3, 2) + GifFrame(500, 400);
  // A frame counts once its closing zero has been read: dropping the last two bytes of `twoFrames`
  // takes that zero away and leaves a count of 1. In the last case 60 bytes cover the 19 of the
  // header and the 10 of the descriptor, so the size is known, but the data breaks off and the
  // count is 0. An unknown byte after a whole frame ends the walk without an error.
  const std::vector<Case> cases = {
      {"one frame of 46000 x 46000", GifHeader(46000, 46000) + GifFrame(46000, 46000) + kTrailer, 46000, 46000, 1},
      {"the frame's size, not the screen's", GifHeader(1, 1) + GifFrame(65535, 7) + kTrailer, 65535, 7, 1},
      {"first of two sizes", twoFrames + kTrailer, 3, 2, 2},
      {"5000 frames", manyFrames + kTrailer, 2, 2, 5000},
      {"extensions before and between frames",
       GifHeader(5, 5) + GifExtension(0xF9, 4) + GifExtension(0xFE, 600) + GifFrame(5, 5) +
           GifExtension(0xFF, 11) + GifFrame(5, 5) + kTrailer,
       5, 5, 2},
      {"local colour table and long data", GifHeader(4, 4, false) + GifFrame(4, 4, 1000, true) + kTrailer, 4, 4, 1},
      {"no trailer", GifHeader(8, 9) + GifFrame(8, 9), 8, 9, 1},
      {"stray byte after the first frame", GifHeader(8, 9) + GifFrame(8, 9) + Bytes{0x00, 0x2C}, 8, 9, 1},
      {"second frame cut short", Cut(twoFrames, twoFrames.size() - 2), 3, 2, 1},
      {"first frame's data cut short: its size still known", Cut(GifHeader(46000, 46000) + GifFrame(46000, 46000, 300), 60),
       46000, 46000, 0},
  };
  for (const Case& c : cases) {
    // An unexpected Error is turned into a failure that names its case, so the remaining cases
    // still run.
    try {
      const GifLayout layout = ReadGifLayout(c.gif);
      EXPECT_EQ(layout.width, c.width) << c.name;
      EXPECT_EQ(layout.height, c.height) << c.name;
      EXPECT_EQ(layout.frames, c.frames) << c.name;
    } catch (const Error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(ReadGifLayout, RefusesWhatLeavesNoSize) {
  const Bytes header = GifHeader(10, 10);
  Bytes bigTable = GifHeader(10, 10, false);
  // Byte 10 follows the signature and the two screen sizes and holds the table flag. 0x87 promises
  // 2^(7+1) = 256 entries, or 768 bytes, far more than the frame and trailer supply.
  bigTable[10] = 0x87; // 256 entries, none of them present
  // What these cases share is that no usable size of a first frame can be read. The descriptor
  // case keeps 6 of its 10 bytes, and the extension case announces 200 bytes but holds one. The
  // unknown block is an error here because no frame came before it, unlike the stray byte in the
  // test above.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"not a GIF", Bytes{'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0, 0, 0, 0}},
      {"screen descriptor cut short", Cut(header, 11)},
      {"colour table cut short", Cut(header, header.size() - 1)},
      {"colour table bigger than the file", bigTable + GifFrame(10, 10) + kTrailer},
      {"only a trailer", header + kTrailer},
      {"nothing after the header", header},
      {"image descriptor cut short", Cut(header + GifFrame(10, 10), header.size() + 6)},
      {"extension running past the end", header + Bytes{0x21, 0xFE, 200, 'a'}},
      {"unknown block before the first frame", header + Bytes{0x2A} + GifFrame(10, 10) + kTrailer},
      {"first frame of zero width", header + GifFrame(0, 10) + kTrailer},
      {"first frame of zero height", header + GifFrame(10, 0) + kTrailer},
  };
  for (const auto& [name, gif] : cases)
    EXPECT_THROW((void)ReadGifLayout(gif), Error) << name;
}

TEST(GifFirstFrameOnly, KeepsTheHeaderTablesAndFirstFrameAndEndsTheFile) {
  const Bytes head = GifHeader(5, 5);
  const Bytes first = GifFrame(5, 5, 300, true);
  // The second frame is far larger than the first and has extensions before it, so anything copied
  // past the first frame would show in the comparison.
  const Bytes gif = head + GifExtension(0xFF, 11) + GifExtension(0xF9, 4) + first + GifExtension(0xFE, 99) +
                    GifFrame(60000, 60000, 2000) + kTrailer;
  const Bytes cut = GifFirstFrameOnly(gif, ReadGifLayout(gif));
  // The extensions ahead of the first frame are dropped as well: header with its colour table,
  // frame with its local table, and trailer are all that remain.
  EXPECT_EQ(cut, head + first + kTrailer);
  // Reading the result again shows that it is itself a well-formed GIF, with one frame of the same
  // size.
  const GifLayout again = ReadGifLayout(cut);
  EXPECT_EQ(again.frames, 1u);
  EXPECT_EQ(again.width, 5u);

  // Descriptor, local table and code size take 23 of the 40 bytes, so the cut falls inside the
  // first data block. A layout can still be read from such a file, but there is no whole frame to
  // keep.
  const Bytes cutShort = Cut(head + first, head.size() + 40);
  EXPECT_THROW((void)GifFirstFrameOnly(cutShort, ReadGifLayout(cutShort)), Error);
}

// A bitmap's file header and info header (40 bytes, or the 12-byte core header), then `data` bytes.
Bytes Bmp(std::int32_t width, std::int32_t height, std::uint16_t bits, std::size_t data,
          std::uint32_t compression = 0, std::uint32_t headerBytes = 40) {
  Bytes b = {'B', 'M'};
  // The file header is 14 bytes, so the rows begin at byte 54 after the usual info header and at
  // byte 26 after the core header.
  const std::uint32_t offset = 14 + headerBytes;
  Put32(b, offset + static_cast<std::uint32_t>(data));
  Put32(b, 0);
  Put32(b, offset);
  Put32(b, headerBytes);
  // The core header stores width and height in 16 bits each and has no compression field, so
  // `compression` is ignored here.
  if (headerBytes == 12) {
    Put16(b, static_cast<std::uint32_t>(width));
    Put16(b, static_cast<std::uint32_t>(height));
    Put16(b, 1);
    Put16(b, bits);
  } else {
    // The cast keeps the two's complement bits, so a height of -5, which marks rows stored from
    // the top down, is written as 0xFFFFFFFB.
    Put32(b, static_cast<std::uint32_t>(width));
    Put32(b, static_cast<std::uint32_t>(height));
    Put16(b, 1);
    Put16(b, bits);
    Put32(b, compression);
    // Fills the remaining header fields with zeros. With a header length of 8 it cuts instead: 22
    // bytes are left, which end just after the width.
    b.resize(14 + headerBytes, 0);
  }
  b.resize(b.size() + data, 0x55);
  return b;
}

TEST(ReadBmpSize, ReadsTheSizeOfEachHeader) {
  struct Case {
    const char* name;
    Bytes bmp;
    std::uint32_t width, height;
  };
  // The most negative height has no positive counterpart in 32 signed bits, so its magnitude,
  // 2147483648, has to come back unsigned. No rows are needed to read a size, as the cases without
  // data show.
  const std::vector<Case> cases = {
      {"46000 x 46000 in a few bytes", Bmp(46000, 46000, 24, 0), 46000, 46000},
      {"top-down rows", Bmp(7, -5, 8, 40), 7, 5},
      {"the most negative height", Bmp(1, INT32_MIN, 1, 0), 1, 0x80000000u},
      {"core header", Bmp(640, 480, 24, 0, 0, 12), 640, 480},
      {"version 5 header", Bmp(3, 3, 32, 36, 0, 124), 3, 3},
  };
  for (const Case& c : cases) {
    try {
      const BmpSize size = ReadBmpSize(c.bmp);
      EXPECT_EQ(size.width, c.width) << c.name;
      EXPECT_EQ(size.height, c.height) << c.name;
    } catch (const Error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(ReadBmpSize, RefusesHeadersThatCannotBeRight) {
  // Cut to 24 bytes, a bitmap still has its whole width but half of its height. The core header
  // case keeps 23 of 26 bytes, with both sizes present and the bit depth missing.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"not BM", Bytes{'B', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"cut inside the info header", Cut(Bmp(10, 10, 24, 0), 24)},
      {"cut inside the core header", Cut(Bmp(10, 10, 24, 0, 0, 12), 23)},
      {"header length of 8", Bmp(10, 10, 24, 0, 0, 8)},
      {"negative width", Bmp(-10, 10, 24, 0)},
      {"zero width", Bmp(0, 10, 24, 0)},
      {"zero height", Bmp(10, 0, 24, 0)},
  };
  for (const auto& [name, bmp] : cases)
    EXPECT_THROW((void)ReadBmpSize(bmp), Error) << name;
}

TEST(RequireWholeBmpRows, UncompressedRowsMustAllBePresent) {
  struct Case {
    const char* name;
    Bytes bmp;
    bool whole;
  };
  // The largest size guards the arithmetic: a row takes (2^31 - 1) x 4 = 2^33 - 4 bytes, and 2^31
  // of them come to 2^64 - 2^33, which just fits in 64 unsigned bits. A narrower product could
  // wrap to a small number and pass.
  const std::vector<Case> cases = {
      // Rows of 3 x 24 bits are padded from 9 to 12 bytes.
      {"every padded row", Bmp(3, 2, 24, 24), true},
      {"one byte short", Bmp(3, 2, 24, 23), false},
      {"top-down, every row", Bmp(3, -2, 24, 24), true},
      {"1-bit rows of 33 pixels take 8 bytes", Bmp(33, 4, 1, 32), true},
      {"1-bit rows, one short", Bmp(33, 4, 1, 31), false},
      {"the largest size, no rows", Bmp(0x7FFFFFFF, INT32_MIN, 32, 16), false},
      {"run-length data is the decoder's to judge", Bmp(300, 300, 8, 10, 1), true},
  };
  for (const Case& c : cases) {
    if (c.whole)
      EXPECT_NO_THROW(RequireWholeBmpRows(c.bmp)) << c.name;
    else
      EXPECT_THROW(RequireWholeBmpRows(c.bmp), Error) << c.name;
  }
}

// An empty result means the picture was accepted. Exceptions of other types are not caught, so
// they fail the calling test.
std::optional<RequestError> ProbeError(const Bytes& bytes, std::uint64_t maxPixels) {
  try {
    ProbePicture(bytes, maxPixels);
  } catch (const RequestError& e) {
    return e;
  }
  return std::nullopt;
}

// The limit's own refusal comes before any complaint about the rest of the bytes.
TEST(ProbePicture, GifsAndBitmapsOverTheLimitAreRefusedForTheirSize) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<RequestFault> fault; // nothing: accepted
    const char* message = "";
  };
  const Bytes bigGif = GifHeader(46000, 46000) + GifFrame(46000, 46000, 600);
  // 46000 x 46000 is 2,116,000,000 pixels, well over the limit. The huge second frame is accepted
  // because the first frame alone is measured, and the cut files show that the size is judged
  // before the wholeness of the data.
  const std::vector<Case> cases = {
      {"GIF 46000 x 46000", bigGif + kTrailer, RequestFault::TooManyPixels, "46000 x 46000 pixels"},
      {"GIF 46000 x 46000 cut inside its data", Cut(bigGif, 100), RequestFault::TooManyPixels, "46000 x 46000"},
      {"GIF small first, huge second", GifHeader(9, 9) + GifFrame(9, 9) + GifFrame(60000, 60000) + kTrailer,
       std::nullopt},
      {"GIF within the limit cut inside its data", Cut(GifHeader(9, 9) + GifFrame(9, 9, 300), 40),
       RequestFault::NotPicture, "first frame is whole"},
      {"GIF without a frame", GifHeader(9, 9) + kTrailer, RequestFault::NotPicture, "before its first frame"},
      {"BMP 46000 x 46000 without rows", Bmp(46000, 46000, 24, 10), RequestFault::TooManyPixels, "46000 x 46000"},
      {"BMP within the limit without rows", Bmp(1000, 1000, 24, 10), RequestFault::NotPicture, "fewer rows"},
      {"BMP with every row", Bmp(3, 2, 24, 24), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<RequestError> error = ProbeError(c.bytes, 40'000'000);
    // Stops the test on a mismatch, because the lines below dereference both optionals and need
    // them to be filled together.
    ASSERT_EQ(error.has_value(), c.fault.has_value()) << c.name << (error ? error->what() : "");
    if (!error) continue;
    EXPECT_EQ(error->fault(), *c.fault) << c.name;
    EXPECT_NE(std::string(error->what()).find(c.message), std::string::npos) << c.name << ": " << error->what();
  }
}

// A small picture of the kind, made by ImageMagick, its header then made to claim another size.
Bytes Converted(const std::string& kind, const std::vector<std::string>& options = {}) {
  test::TempDir dir;
  const auto file = dir.path() / ("small." + kind);
  // The options go after the input picture and before the output name, so they apply when the file
  // is written.
  std::vector<std::string> argv = {"convert", "-size", "8x8", "xc:white"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(file.string());
  // An ASSERT macro returns without a value, so it cannot be used in a function that returns
  // Bytes.
  EXPECT_EQ(test::RunProgram(argv), 0) << kind;
  const std::string text = test::ReadFileBytes(file);
  return Bytes(text.begin(), text.end());
}

void PutBigEndian16(Bytes& b, std::size_t at, std::uint32_t v) {
  // at() throws if the position lies outside the file, so a header found too near the end cannot
  // cause a write past the buffer.
  b.at(at) = static_cast<std::uint8_t>(v >> 8);
  b.at(at + 1) = static_cast<std::uint8_t>(v);
}

// The baseline or progressive frame header's height and width.
Bytes JpegClaiming(std::uint32_t width, std::uint32_t height) {
  Bytes jpeg = Converted("jpg");
  // After the two marker bytes come a two-byte length and one byte of precision, which puts the
  // height at i + 5 and the width at i + 7. The last byte written is i + 8, within the loop's
  // bound.
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      PutBigEndian16(jpeg, i + 5, height);
      PutBigEndian16(jpeg, i + 7, width);
      return jpeg;
    }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The first directory's ImageWidth and ImageLength, in a little-endian file.
Bytes TiffClaiming(std::uint32_t width, std::uint32_t height) {
  Bytes tiff = Converted("tif", {"-compress", "none"});
  // The shift binds tighter than the bitwise or, so this is the low byte joined with the high byte
  // moved up by 8.
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(tiff.at(at) | tiff.at(at + 1) << 8); };
  EXPECT_EQ(tiff.at(0), 'I');
  // Bytes 4 to 7 of the file hold the offset of the first directory, read here as two halves.
  const std::size_t directory = u16(4) | u16(6) << 16;
  // The directory opens with a two-byte count, followed by entries of 12 bytes whose value field
  // starts at byte 8.
  for (std::size_t entry = directory + 2; entry < directory + 2 + 12 * u16(directory); entry += 12) {
    const std::uint32_t tag = u16(entry);
    if (tag != 256 && tag != 257) continue;
    const std::uint32_t v = tag == 256 ? width : height;
    // Rewriting the two low bytes is enough whether the entry is a 16-bit or a 32-bit number: the
    // file is little-endian, the old value of 8 has zeros above them, and 46000 fits in 16 bits.
    tiff.at(entry + 8) = static_cast<std::uint8_t>(v);
    tiff.at(entry + 9) = static_cast<std::uint8_t>(v >> 8);
  }
  return tiff;
}

// A lossless WebP's 14-bit sizes: 16384 x 16384 at most.
Bytes WebpClaiming16384Square() {
  Bytes webp = Converted("webp", {"-define", "webp:lossless=true"});
  // The chunk's name sits at byte 12, after the 12-byte RIFF header. Its 8-byte chunk header ends
  // at byte 19 and the signature byte is at 20, so the sizes start at 21.
  EXPECT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8L");
  // After the signature byte: width - 1 and height - 1, 14 bits each, from the lowest bit on.
  const std::uint32_t sizes = 16383u | 16383u << 14;
  for (int i = 0; i < 3; ++i) webp.at(21 + i) = static_cast<std::uint8_t>(sizes >> (8 * i));
  // The two sizes take 28 bits, three bytes and half of a fourth. The upper half of that byte
  // holds other header bits and is kept.
  webp.at(24) = static_cast<std::uint8_t>((webp.at(24) & 0xF0) | ((sizes >> 24) & 0x0F));
  return webp;
}

// A literal passed here must not contain a zero byte, as its conversion to std::string would stop
// there.
Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Every kind the service decodes is measured from its header: a file that claims a size over the
// limit is refused for it though it holds no pixels for it, which a measure that decodes (as
// Leptonica's does for GIF and BMP) would call damaged instead.
TEST(ProbePicture, EveryKindIsMeasuredFromItsHeaderAlone) {
  struct Case {
    const char* name;
    Bytes bytes;
    // The size as it must appear in the refusal's message, which shows that the header was really
    // read.
    const char* size;
  };
  const std::vector<Case> cases = {
      {"PNG", Text(test::PngHeaderClaiming(46000, 46000)), "46000 x 46000"},
      {"JPEG", JpegClaiming(46000, 46000), "46000 x 46000"},
      {"TIFF", TiffClaiming(46000, 46000), "46000 x 46000"},
      {"WebP", WebpClaiming16384Square(), "16384 x 16384"},
      {"PGM", Text("P5\n46000 46000\n255\n\x01\x02\x03"), "46000 x 46000"},
      {"PPM in text", Text("P3\n46000 46000\n255\n1 2 3\n"), "46000 x 46000"},
      {"PAM", Text("P7\nWIDTH 46000\nHEIGHT 46000\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01"),
       "46000 x 46000"},
      {"GIF", GifHeader(46000, 46000) + GifFrame(46000, 46000) + kTrailer, "46000 x 46000"},
      {"BMP", Bmp(46000, 46000, 24, 0), "46000 x 46000"},
  };
  for (const Case& c : cases) {
    const std::optional<RequestError> error = ProbeError(c.bytes, 40'000'000);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->fault(), RequestFault::TooManyPixels) << c.name << ": " << error->what();
    EXPECT_NE(std::string(error->what()).find(c.size), std::string::npos) << c.name << ": " << error->what();
  }
}

// An animated GIF whose frames differ in size and colour, made by ImageMagick: the one decoded is
// the first.
TEST(DecodePicture, GifGivesItsFirstFrameOnly) {
  test::TempDir dir;
  const auto file = dir.path() / "animated.gif";
  ASSERT_EQ(test::RunProgram({"convert", "-size", "30x20", "xc:black", "-size", "300x200", "xc:white",
                              "-size", "40x40", "xc:gray", file.string()}),
            0);
  const std::string text = test::ReadFileBytes(file);
  const Bytes bytes(text.begin(), text.end());
  const PictureHeader header = ProbePicture(bytes, 40'000'000);
  EXPECT_EQ(header.format, IFF_GIF);
  // The probe counts all three frames, although the decoder gives back just the first.
  EXPECT_EQ(header.frames, 3);
  const Raster raster = DecodePicture(bytes, header);
  ASSERT_EQ(raster.width, 30);
  ASSERT_EQ(raster.height, 20);
  // Samples from the white or grey frame would not be 0, and neither would an opaque alpha
  // channel, so this also shows that the raster has none.
  for (std::uint8_t v : raster.pixels) ASSERT_EQ(v, 0);
}

// Unlike Converted, this takes the whole command between the program's name and the output file,
// so the caller chooses the picture as well.
Bytes ConvertedGif(const std::vector<std::string>& argv) {
  test::TempDir dir;
  const auto file = dir.path() / "picture.gif";
  std::vector<std::string> command = {"convert"};
  command.insert(command.end(), argv.begin(), argv.end());
  command.push_back(file.string());
  EXPECT_EQ(test::RunProgram(command), 0);
  const std::string text = test::ReadFileBytes(file);
  return Bytes(text.begin(), text.end());
}

// The cut keeps what the first frame needs of its own: an interlaced first frame with a local colour
// table, before a plain frame, comes out as the same picture does alone.
TEST(DecodePicture, GifsFirstFrameKeepsItsColoursAndInterlacing) {
  const Bytes interlaced = ConvertedGif({"-size", "6x24", "gradient:black-white", "-interlace", "GIF"});
  const Bytes plain = ConvertedGif({"-size", "6x24", "xc:gray"});
  const GifLayout a = ReadGifLayout(interlaced);
  const GifLayout b = ReadGifLayout(plain);
  // Byte 9 of an image descriptor holds its flags, and 0x40 marks interlaced rows. These checks
  // make sure the two files differ in the way the test depends on.
  ASSERT_TRUE(interlaced[a.frameBegin + 9] & 0x40);
  ASSERT_FALSE(plain[b.frameBegin + 9] & 0x40);
  ASSERT_TRUE(interlaced[10] & 0x80) << "the interlaced picture's colours are in its global table";

  // The interlaced frame with its colours as a local table, then the plain frame.
  Bytes frame(interlaced.begin() + static_cast<std::ptrdiff_t>(a.frameBegin),
              interlaced.begin() + static_cast<std::ptrdiff_t>(a.frameEnd));
  // Sets the local table flag and copies the table's length bits from the global flags, so that
  // the length announced matches the table inserted below. The interlace bit stays as it was.
  frame[9] = static_cast<std::uint8_t>(frame[9] | 0x80 | (interlaced[10] & 0x07));
  // A local table belongs right after the 10-byte descriptor. The global one it is copied from
  // runs from byte 13 to the end of the header.
  frame.insert(frame.begin() + 10, interlaced.begin() + 13, interlaced.begin() + static_cast<std::ptrdiff_t>(a.headerEnd));
  // The header comes from the plain picture, so its global table holds other colours. Had the cut
  // lost the local table, the pixels below would differ.
  const Bytes both = Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(b.headerEnd)) + frame +
                     Bytes(plain.begin() + static_cast<std::ptrdiff_t>(b.frameBegin),
                           plain.begin() + static_cast<std::ptrdiff_t>(b.frameEnd)) +
                     kTrailer;

  const Raster alone = DecodePicture(interlaced, ProbePicture(interlaced, 40'000'000));
  const Raster first = DecodePicture(both, ProbePicture(both, 40'000'000));
  EXPECT_EQ(first.width, alone.width);
  EXPECT_EQ(first.height, alone.height);
  EXPECT_EQ(first.channels, alone.channels);
  EXPECT_EQ(first.pixels, alone.pixels);
}

} // namespace
} // namespace ocrdesk
