#include "imaging/png_reader.h"

#include "common/error.h"
#include "png_messages.h"
#include "png_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace ocrdesk {
namespace {

using pngtest::Bytes;
using namespace pngtest;

// The good file the patches apply to: a 4 x 3 picture of palette indices with a gAMA chunk, a palette of
// three colours, transparency for the first, and the image data split over two IDAT chunks.
//   chunk 0 IHDR, 1 gAMA, 2 PLTE, 3 tRNS, 4 IDAT, 5 IDAT, 6 IEND
const Bytes kIndices = {0, 1, 2, 1, 2, 0, 1, 2, 1, 2, 0, 0};

Bytes FilteredRows(const Bytes& filterTypes) {
  // Rows stored unfiltered except row 1 with Sub and row 2 with Up, undone by hand here.
  Bytes raw;
  for (std::size_t y = 0; y < 3; ++y) {
    raw.push_back(filterTypes[y]);
    for (std::size_t x = 0; x < 4; ++x) {
      int v = kIndices[y * 4 + x];
      if (filterTypes[y] == 1 && x > 0) v -= kIndices[y * 4 + x - 1];
      if (filterTypes[y] == 2) v -= kIndices[(y - 1) * 4 + x];
      raw.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return raw;
}

Bytes GoodFile() {
  const Bytes stream = pngtest::Deflate(FilteredRows({0, 1, 2}));
  const Bytes first(stream.begin(), stream.begin() + 5), second(stream.begin() + 5, stream.end());
  return pngtest::PngFile({pngtest::Ihdr(4, 3, 8, 3), pngtest::Chunk("gAMA", {0, 0, 0xB1, 0x8F}),
                           pngtest::Chunk("PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255}),
                           pngtest::Chunk("tRNS", {0x80}), pngtest::Chunk("IDAT", first),
                           pngtest::Chunk("IDAT", second), pngtest::Chunk("IEND", {})});
}

TEST(CorruptionFixture, GoodFileDecodes) {
  const Bytes file = GoodFile();
  const auto chunks = pngtest::ListChunks(file);
  ASSERT_EQ(chunks.size(), 7u);
  const DecodedImage image = ReadPng(file);
  ASSERT_EQ(image.width, 4u);
  ASSERT_EQ(image.height, 3u);
  const std::uint8_t colours[3][4] = {{255, 0, 0, 0x80}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  Bytes expected;
  for (std::uint8_t index : kIndices)
    expected.insert(expected.end(), colours[index], colours[index] + 4);
  EXPECT_EQ(image.rgba, expected);
}

// One edit of the good file, `offset` bytes from the start of chunk `chunk` (its length field; -1 for the
// start of the file): remove `remove` bytes (kToChunkEnd: up to the end of the chunk) and put `insert`
// there, or, with `flip`, XOR the byte there with insert[0].
constexpr std::size_t kToChunkEnd = SIZE_MAX;
struct Patch {
  int chunk;
  std::size_t offset, remove;
  Bytes insert;
  bool flip = false;
};
Patch Flip(int chunk, std::size_t offset, std::uint8_t mask) {
  return {chunk, offset, 0, {mask}, true};
}

struct CorruptionCase {
  const char* name;
  std::vector<Patch> patches;
  std::vector<int>
      fixLengthAndCrc; // chunks of the good file whose length and CRC are made to fit after editing
  std::string message;
};

Bytes Apply(const CorruptionCase& c) {
  Bytes file = GoodFile();
  const auto chunks = pngtest::ListChunks(file);
  auto start = [&](const Patch& p) { return (p.chunk < 0 ? 0 : chunks[p.chunk].offset) + p.offset; };
  auto removed = [&](const Patch& p) {
    if (p.flip) return std::size_t{0};
    return p.remove == kToChunkEnd ? chunks[p.chunk].offset + 12 + chunks[p.chunk].length - start(p)
                                   : p.remove;
  };
  auto growth = [&](const Patch& p) {
    return p.flip ? 0
                  : static_cast<std::ptrdiff_t>(p.insert.size()) - static_cast<std::ptrdiff_t>(removed(p));
  };
  std::vector<Patch> patches = c.patches;
  // Last edit first, so that the offsets of the earlier ones still hold.
  std::stable_sort(patches.begin(), patches.end(),
                   [&](const Patch& a, const Patch& b) { return start(a) > start(b); });
  for (const Patch& p : patches) {
    const auto at = static_cast<std::ptrdiff_t>(start(p));
    if (p.flip) {
      file[static_cast<std::size_t>(at)] ^= p.insert[0];
      continue;
    }
    file.erase(file.begin() + at, file.begin() + at + static_cast<std::ptrdiff_t>(removed(p)));
    file.insert(file.begin() + at, p.insert.begin(), p.insert.end());
  }
  for (int k : c.fixLengthAndCrc) {
    std::ptrdiff_t shift = 0, lengthChange = 0;
    for (const Patch& p : c.patches) {
      const bool before = start(p) < chunks[k].offset || (start(p) == chunks[k].offset && removed(p) == 0);
      if (before)
        shift += growth(p);
      else if (p.chunk == k && p.offset >= 8)
        lengthChange += growth(p);
    }
    const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(chunks[k].offset) + shift);
    pngtest::PutBigEndian32(
        file, at, static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(chunks[k].length) + lengthChange));
    pngtest::FixCrc(file, at);
  }
  return file;
}

class Corruption : public testing::TestWithParam<CorruptionCase> {};

TEST_P(Corruption, FailsWithItsMessage) {
  const Bytes file = Apply(GetParam());
  try {
    ReadPng(file);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Offsets inside a chunk: 0 length, 4 type, 8 data. IHDR data: 8 width, 12 height, 16 depth, 17 colour
// type, 18 compression, 19 filter, 20 interlace; 21 its CRC.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const CorruptionCase kCorruptions[] = {
    // One or more for each fault a reader of this kind names.
    {"SignatureByte", {{-1, 0, 1, {0x88}}}, {}, kBadSignature},
    {"SignatureLineEnd", {{-1, 4, 2, {0x0A, 0x0D}}}, {}, kBadSignature},
    {"FirstChunkNotHeader", {{0, 4, 4, {'g', 'A', 'M', 'A'}}}, {0}, kHeaderNotFirst},
    {"HeaderLengthTwelve", {{0, 0, 4, Be32(12)}}, {}, kHeaderTooShort},
    {"HeaderShortButSound", {{0, 20, 1, {}}}, {0}, kHeaderTooShort},
    {"WidthAbove65535", {{0, 8, 4, Be32(65536)}}, {0}, kSizeOver65535},
    {"HeightAbove65535", {{0, 12, 4, Be32(0x80000000u)}}, {0}, kSizeOver65535},
    {"CompressionMethod", {{0, 18, 1, {1}}}, {0}, kUnknownCompression},
    {"InterlaceMethod", {{0, 20, 1, {2}}}, {0}, kUnknownInterlace},
    {"HeaderCrc", {Flip(0, 21, 0xFF)}, {}, kBadCrc},
    {"AncillaryCrc", {Flip(1, 9, 0x01)}, {}, kBadCrc},
    {"PaletteCrc", {Flip(2, 8, 0x10)}, {}, kBadCrc},
    {"ImageDataCrc", {Flip(5, 9, 0x80)}, {}, kBadCrc},
    {"EndCrc", {Flip(6, 8, 0x01)}, {}, kBadCrc},
    {"UnknownCriticalChunk", {{1, 4, 4, {'G', 'A', 'M', 'A'}}}, {1}, kUnknownCritical},
    {"PaletteNotWholeEntries", {{2, 8, 0, {7}}}, {2}, kInvalidPalette},
    {"PaletteOf257Entries", {{2, 8, 0, Bytes(254 * 3, 9)}}, {2}, kInvalidPalette},
    {"TransparencyOf257Bytes", {{3, 8, 0, Bytes(256, 1)}}, {3}, kInvalidPalette},
    {"ImageDataGoesOnInAnotherChunk", {{5, 4, 4, {'i', 'D', 'A', 'T'}}}, {5}, kMissingParts},
    {"SecondImageDataChunkMissing", {{5, 0, kToChunkEnd, {}}}, {}, kMissingParts},
    {"ZlibHeaderCheck", {{4, 9, 1, {0xDB}}}, {4}, kDataError},
    {"ZlibPresetDictionary", {{4, 8, 2, {0x78, 0x20}}}, {4}, kDataError},
    {"DeflateReservedBlockType", {{4, 10, 1, {0x06}}}, {4}, kDataError},
    {"EndsBeforeEnd", {{6, 0, kToChunkEnd, {}}}, {}, kUnexpectedEnd},
    {"EndsInsideLengthField", {{6, 2, kToChunkEnd, {}}}, {}, kUnexpectedEnd},
    {"NoImageData", {{4, 0, kToChunkEnd, {}}, {5, 0, kToChunkEnd, {}}}, {}, kNoData},
    // Faults outside that list, with messages of our own.
    {"SecondHeader", {{1, 0, 0, pngtest::Ihdr(4, 3, 8, 3)}}, {}, kSecondHeader},
    {"ZeroWidth", {{0, 8, 4, Be32(0)}}, {0}, kZeroSize},
    {"FilterMethod", {{0, 19, 1, {1}}}, {0}, kUnknownFilterMethod},
    {"ColorType5", {{0, 17, 1, {5}}}, {0}, kUnknownColorType},
    {"IndexedDepth16", {{0, 16, 1, {16}}}, {0}, kBadBitDepth},
    {"TooManyPixels", {{0, 8, 8, Cat(Be32(20000), Be32(20000))}}, {0}, kTooLarge},
    {"NoPalette", {{2, 0, kToChunkEnd, {}}}, {}, kNoPalette},
    {"IndexPastPalette", {{2, 14, 3, {}}}, {2}, kIndexOutOfRange},
    {"EmptyPalette", {{2, 8, 9, {}}}, {2}, kIndexOutOfRange},
};

INSTANTIATE_TEST_SUITE_P(BytePatches, Corruption, testing::ValuesIn(kCorruptions),
                         [](const testing::TestParamInfo<CorruptionCase>& info) {
                           return std::string(info.param.name);
                         });

// Files made from parts, for faults that a byte patch cannot reach: the rows themselves.
struct BuiltCase {
  const char* name;
  Bytes filtered; // the stream before compression
  std::string message;
};

class BuiltFault : public testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltFault, FailsWithItsMessage) {
  const Bytes file = pngtest::PngFile(
      {pngtest::Ihdr(4, 3, 8, 3), pngtest::Chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9}),
       pngtest::Chunk("IDAT", pngtest::Deflate(GetParam().filtered)), pngtest::Chunk("IEND", {})});
  try {
    ReadPng(file);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

Bytes WithoutLast(Bytes rows, std::size_t count) {
  rows.erase(rows.end() - static_cast<std::ptrdiff_t>(count), rows.end());
  return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BuiltFault,
    testing::Values(
        BuiltCase{"StreamEndsBeforeLastRow", WithoutLast(FilteredRows({0, 1, 2}), 5), kDataTooShort},
        BuiltCase{"StreamEndsInsideLastRow", WithoutLast(FilteredRows({0, 0, 0}), 1), kDataTooShort},
        BuiltCase{"RowFilterFive", FilteredRows({0, 5, 0}), kUnknownRowFilter},
        BuiltCase{"RowFilter255", FilteredRows({255, 0, 0}), kUnknownRowFilter}),
    [](const testing::TestParamInfo<BuiltCase>& info) { return std::string(info.param.name); });

// Edits a reader must take in its stride: the result is the picture libpng reads.
const CorruptionCase kTolerated[] = {
    {"PaletteOf256Entries", {{2, 8, 0, Bytes(253 * 3, 9)}}, {2}, ""},
    {"TransparencyLongerThanPalette", {{3, 8, 0, {7, 7, 7}}}, {3}, ""},
    {"TransparencyAfterImageData",
     {{3, 0, kToChunkEnd, {}}, {6, 0, 0, pngtest::Chunk("tRNS", {0, 0, 0})}},
     {},
     ""},
    {"UnknownAncillaryChunk", {{1, 0, 0, pngtest::Chunk("abCd", {1, 2, 3})}}, {}, ""},
    {"EmptyImageDataChunks",
     {{4, 0, 0, pngtest::Chunk("IDAT", {})},
      {5, 0, 0, pngtest::Chunk("IDAT", {})},
      {6, 0, 0, pngtest::Chunk("IDAT", {})}},
     {},
     ""},
    {"BytesAfterEnd", {{6, 12, 0, {1, 2, 3, 4, 5}}}, {}, ""},
};

class Tolerated : public testing::TestWithParam<CorruptionCase> {};

TEST_P(Tolerated, DecodesLikeLibpng) {
  const Bytes file = Apply(GetParam());
  const auto reference = pngtest::DecodeWithLibpng(file);
  ASSERT_TRUE(reference.ok) << reference.error;
  DecodedImage image;
  ASSERT_NO_THROW(image = ReadPng(file));
  EXPECT_EQ(image.width, reference.width);
  EXPECT_EQ(image.height, reference.height);
  EXPECT_EQ(image.rgba, reference.rgba);
}

INSTANTIATE_TEST_SUITE_P(BytePatches, Tolerated, testing::ValuesIn(kTolerated),
                         [](const testing::TestParamInfo<CorruptionCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace ocrdesk
