/*
 * Checks WritePng in three ways: exact bytes for small pictures, the division of the image data
 * into chunks, and pixels read back through libpng. Most tests go through Encode, which starts
 * from an empty buffer and returns the finished file. Inputs are written out or come from a
 * generator with a fixed seed, so each run encodes the same pictures. The stream checks take files
 * apart with the helpers of the test support code, not with the project's own reader.
 */
#include "imaging/png_writer.h"

#include "png_test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace ocrdesk {
namespace {

using pngtest::Bytes;

// A stride of 0 stands for rows packed without gaps, width * 3 bytes apart. rgb must cover height
// rows at the chosen stride.
Bytes Encode(std::uint32_t width, std::uint32_t height, const Bytes& rgb, std::size_t stride = 0) {
  Bytes out;
  WritePng(width, height, rgb.data(), stride == 0 ? std::size_t{width} * 3 : stride, out);
  return out;
}

// The output of mt19937 for a given seed is fixed by the C++ standard, so pictures and their
// stream sizes do not vary with the standard library.
Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(generator() >> 24);
  return bytes;
}

const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes kIend = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

struct FedBytesCase {
  const char* name;
  std::uint32_t width, height;
  Bytes rgb;
  Bytes fed; // what the compressor must be given, filter bytes included
};

class WriterFedBytes : public testing::TestWithParam<FedBytesCase> {};

// Comparing the inflated stream checks the filtering alone, whatever way zlib chose to pack the
// bytes.
TEST_P(WriterFedBytes, CompressorGetsSubFilteredRows) {
  const FedBytesCase& c = GetParam();
  const Bytes file = Encode(c.width, c.height, c.rgb);
  EXPECT_EQ(pngtest::Inflate(pngtest::IdatStream(file)), c.fed);
}

// Each row is a filter byte of 1 followed by differences from the pixel to the left. In
// TwoPixelRow, 15 25 40 less 10 20 30 gives 5 5 10; in SubtractionWraps, 5 - 250 is -245, which is
// 11 modulo 256.
INSTANTIATE_TEST_SUITE_P(
    Golden, WriterFedBytes,
    testing::Values(
        FedBytesCase{"OnePixel", 1, 1, {10, 20, 30}, {0x01, 0x0A, 0x14, 0x1E}},
        FedBytesCase{
            "TwoPixelRow", 2, 1, {10, 20, 30, 15, 25, 40}, {0x01, 0x0A, 0x14, 0x1E, 0x05, 0x05, 0x0A}},
        FedBytesCase{"SubtractionWraps", 2, 1, {250, 0, 0, 5, 0, 0}, {0x01, 250, 0, 0, 11, 0, 0}},
        // Every row restarts from zero on the left and uses Sub, the first row too.
        FedBytesCase{"TwoRows", 1, 2, {1, 2, 3, 4, 5, 6}, {0x01, 1, 2, 3, 0x01, 4, 5, 6}},
        FedBytesCase{
            "ThreePixels", 3, 1, {0, 0, 0, 255, 255, 255, 1, 2, 3}, {0x01, 0, 0, 0, 255, 255, 255, 2, 3, 4}}),
    [](const testing::TestParamInfo<FedBytesCase>& info) { return std::string(info.param.name); });

struct HeaderCase {
  std::uint32_t width, height;
  Bytes ihdrChunk; // length, type, data, CRC
};

class WriterHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(WriterHeader, SignatureHeaderAndEndAreExact) {
  const HeaderCase& c = GetParam();
  const Bytes file = Encode(c.width, c.height, Bytes(std::size_t{c.width} * c.height * 3, 0x7F));
  // The signature takes 8 bytes, the IHDR chunk 25 (12 around 13 of data) and the end chunk 12.
  // Passing this keeps every slice below inside the file, the furthest ending at 43.
  ASSERT_GT(file.size(), 8 + 25 + 12u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), kSignature);
  // The header chunk fills bytes 8 to 32. The length of the first IDAT then takes 33 to 36, so its
  // type begins at 37.
  EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 33), c.ihdrChunk);
  EXPECT_EQ(Bytes(file.end() - 12, file.end()), kIend);
  // IDAT data starts right after IHDR with the zlib header of level 7, window 32 KiB.
  EXPECT_EQ(Bytes(file.begin() + 37, file.begin() + 43), (Bytes{'I', 'D', 'A', 'T', 0x78, 0xDA}));
}

INSTANTIATE_TEST_SUITE_P(
    Golden, WriterHeader,
    testing::Values(
        HeaderCase{1, 1, {0x00, 0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R',  0x00, 0x00, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE}},
        HeaderCase{102, 102, {0x00, 0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R',  0x00, 0x00, 0x00, 0x66, 0x00,
                              0x00, 0x00, 0x66, 0x08, 0x02, 0x00, 0x00, 0x00, 0xB6, 0xBD, 0x73, 0x35}}));

TEST(WriterChunks, OnlyHeaderImageDataAndEndWithSoundCrcs) {
  const Bytes file = Encode(301, 257, RandomBytes(301 * 257 * 3, 7));
  const auto chunks = pngtest::ListChunks(file);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i)
    EXPECT_EQ(chunks[i].type, "IDAT") << i;
  for (const auto& c : chunks)
    EXPECT_TRUE(c.crcOk) << c.type << " at " << c.offset;
  const auto& last = chunks.back();
  // ListChunks stops without complaint at bytes that form no chunk. This equality shows that the
  // end chunk is empty and that nothing follows it.
  EXPECT_EQ(last.offset + 12, file.size());
}

TEST(WriterChunks, FullChunksOf65535BytesThenTheRest) {
  // Random pixels hardly compress, so this stream spans several chunks.
  const Bytes file = Encode(400, 300, RandomBytes(400 * 300 * 3, 11));
  const auto chunks = pngtest::ListChunks(file);
  std::vector<std::uint32_t> idat;
  for (const auto& c : chunks)
    if (c.type == "IDAT") idat.push_back(c.length);
  ASSERT_GE(idat.size(), 3u);
  // Only the last chunk may be short. The filtered rows come to 300 * 1201 = 360300 bytes, so a
  // stream near that size fills five chunks and starts a sixth.
  for (std::size_t i = 0; i + 1 < idat.size(); ++i)
    EXPECT_EQ(idat[i], 65535u) << i;
  EXPECT_GE(idat.back(), 1u);
  EXPECT_LE(idat.back(), 65535u);
}

// Looks for a random picture whose zlib stream is exactly `streamSize` bytes long, by trying widths near
// the size for heights of 1, 2 and 3 rows (which between them reach every length modulo 3).
bool FindStreamOfSize(std::size_t streamSize, Bytes& file) {
  // The widest attempt reads at most 90 bytes more than streamSize (10 extra pixels in each of 3
  // rows), so the spare 4096 are enough.
  const Bytes pool = RandomBytes(streamSize + 4096, 2024);
  for (std::uint32_t height = 1; height <= 3; ++height) {
    const std::uint32_t base = static_cast<std::uint32_t>(streamSize / (3 * height));
    // Filter bytes and zlib's own overhead make the stream longer than the pixels, so the range
    // reaches further below the estimate than above it. base is unsigned and must be at least 60,
    // which holds for the sizes asked for here: the smallest base is 65535 / 9 = 7281.
    for (std::uint32_t width = base - 60; width <= base + 10; ++width) {
      Bytes candidate = Encode(width, height, pool);
      if (pngtest::IdatStream(candidate).size() == streamSize) {
        file = std::move(candidate);
        return true;
      }
    }
  }
  return false;
}

class WriterChunkBoundary : public testing::TestWithParam<std::size_t> {};

TEST_P(WriterChunkBoundary, NoEmptyChunkAndAOneByteTail) {
  const std::size_t streamSize = GetParam();
  Bytes file;
  ASSERT_TRUE(FindStreamOfSize(streamSize, file))
      << "no picture gives a stream of " << streamSize << " bytes";
  std::vector<std::uint32_t> idat;
  for (const auto& c : pngtest::ListChunks(file))
    if (c.type == "IDAT") idat.push_back(c.length);
  // Whole chunks first, then a remainder only if there is one: 65536 gives 65535 and 1, while
  // 131070 gives two full chunks and no empty third.
  std::vector<std::uint32_t> expected(streamSize / 65535, 65535);
  if (streamSize % 65535 != 0) expected.push_back(static_cast<std::uint32_t>(streamSize % 65535));
  EXPECT_EQ(idat, expected);
}

INSTANTIATE_TEST_SUITE_P(ExactMultiples, WriterChunkBoundary,
                         testing::Values(65535, 65536, 2 * 65535, 2 * 65535 + 1));

struct RoundTripCase {
  std::uint32_t width, height;
  std::size_t padding; // bytes after each row that must not be encoded
};

class WriterRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(WriterRoundTrip, LibpngReadsBackThePixels) {
  const RoundTripCase& c = GetParam();
  const std::size_t stride = std::size_t{c.width} * 3 + c.padding;
  // The padding holds random bytes as well, so a writer that took them for pixels would not match
  // below.
  const Bytes rgb = RandomBytes(stride * c.height, c.width * 131 + c.height);
  const Bytes file = Encode(c.width, c.height, rgb, stride);
  const auto decoded = pngtest::DecodeWithLibpng(file);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.width, c.width);
  ASSERT_EQ(decoded.height, c.height);
  // Counting gives one failure with a total instead of one for each wrong byte. Alpha is left out,
  // since the input has none.
  std::size_t mismatches = 0;
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x)
      for (int k = 0; k < 3; ++k)
        mismatches += decoded.rgba[(std::size_t{y} * c.width + x) * 4 + k] != rgb[y * stride + x * 3 + k];
  EXPECT_EQ(mismatches, 0u);
}

// The sizes include single-pixel rows and columns, and the paddings make strides that differ from
// the packed row length.
INSTANTIATE_TEST_SUITE_P(OddSizes, WriterRoundTrip,
                         testing::Values(RoundTripCase{1, 1, 0}, RoundTripCase{2, 1, 0},
                                         RoundTripCase{1, 17, 1}, RoundTripCase{3, 7, 3},
                                         RoundTripCase{101, 57, 1}, RoundTripCase{333, 211, 2},
                                         RoundTripCase{1021, 3, 0}, RoundTripCase{641, 479, 3}));

TEST(WriterAppend, KeepsWhatTheStreamAlreadyHolds) {
  Bytes out = {'a', 'b', 'c'};
  const Bytes rgb = {10, 20, 30};
  WritePng(1, 1, rgb.data(), 3, out);
  ASSERT_GT(out.size(), 3u + 8);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{'a', 'b', 'c'}));
  // The part after the prefix must equal a file written into an empty buffer, so existing content
  // must not influence what is appended.
  EXPECT_EQ(Bytes(out.begin() + 3, out.end()), Encode(1, 1, rgb));
}

} // namespace
} // namespace ocrdesk
