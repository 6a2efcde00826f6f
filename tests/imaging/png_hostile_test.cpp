#include "imaging/png_reader.h"

#include "common/error.h"
#include "png_messages.h"
#include "png_test_support.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

// The largest amount of memory held through operator new while a measurement runs: hostile files must be
// refused without the reader first allocating what they claim.
namespace {
bool g_measuring = false;
long long g_live = 0, g_peak = 0;
} // namespace

namespace {
void* Allocate(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && g_measuring) {
    g_live += static_cast<long long>(malloc_usable_size(p));
    g_peak = std::max(g_peak, g_live);
  }
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete" // every operator new here takes from malloc
void Release(void* p) noexcept {
  if (p != nullptr && g_measuring) g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop
} // namespace

// Every plain form is replaced, so that whatever one form allocates another can release.
void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}

namespace ocrdesk {
namespace {

using pngtest::Bytes;
using namespace pngtest;


struct Outcome {
  std::string message; // empty when the file was accepted
  long long peakBytes = 0;
};

Outcome Read(const Bytes& file) {
  Outcome outcome;
  g_live = g_peak = 0;
  g_measuring = true;
  try {
    const DecodedImage image = ReadPng(file);
  } catch (const Error& e) {
    outcome.message = e.what();
  }
  g_measuring = false;
  outcome.peakBytes = g_peak;
  return outcome;
}

constexpr long long kMiB = 1024 * 1024;

struct Layout {
  std::uint8_t colorType, depth;
};
const Layout kLayouts[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

Bytes Claim(std::uint32_t width, std::uint32_t height, Layout layout, std::uint8_t interlace,
            const Bytes& stream) {
  std::vector<Bytes> chunks = {pngtest::Ihdr(width, height, layout.depth, layout.colorType, interlace)};
  if (layout.colorType == 3) chunks.push_back(pngtest::Chunk("PLTE", Bytes(768, 0x40)));
  chunks.push_back(pngtest::Chunk("IDAT", stream));
  chunks.push_back(pngtest::Chunk("IEND", {}));
  return pngtest::PngFile(chunks);
}

TEST(HostileClaims, LargestSizeIsRefusedBeforeAnythingIsAllocated) {
  for (const Layout& layout : kLayouts)
    for (std::uint8_t interlace : {0, 1}) {
      const Outcome outcome = Read(Claim(65535, 65535, layout, interlace, pngtest::Deflate(Bytes(64, 0))));
      EXPECT_EQ(outcome.message, kTooLarge) << int{layout.colorType} << "/" << int{layout.depth};
      EXPECT_LT(outcome.peakBytes, kMiB);
    }
}

TEST(HostileClaims, SizeAtTheLimitCostsNoMoreThanTheDataThere) {
  // 16384 x 16384 is exactly the largest picture allowed; the file holds the first 300 bytes of a stream
  // that would give 8 MiB of it.
  Bytes stream = pngtest::Deflate(Bytes(8 * kMiB, 0));
  stream.resize(300);
  for (const Layout& layout : kLayouts)
    for (std::uint8_t interlace : {0, 1}) {
      const Outcome outcome = Read(Claim(16384, 16384, layout, interlace, stream));
      EXPECT_EQ(outcome.message, kMissingParts) << int{layout.colorType} << "/" << int{layout.depth};
      // What a kilobyte of deflate data can legitimately turn into (1-bit pixels at 1032 bytes per byte) is
      // tens of MiB of RGBA; the claim itself is 1 GiB.
      EXPECT_LT(outcome.peakBytes, 64 * kMiB) << int{layout.colorType} << "/" << int{layout.depth};
    }
}

TEST(HostileClaims, DataBeyondThePictureIsNotInflated) {
  // A 1 x 1 picture followed by 64 MiB of zeros in a stream of about 64 KiB.
  Bytes raw(64 * kMiB, 0);
  raw[1] = 0x2A;
  const Bytes file = Claim(1, 1, {0, 8}, 0, pngtest::Deflate(raw, 9));
  ASSERT_LT(file.size(), 128u * 1024);
  g_live = g_peak = 0;
  g_measuring = true;
  const DecodedImage image = ReadPng(file);
  g_measuring = false;
  EXPECT_EQ(image.rgba, (Bytes{0x2A, 0x2A, 0x2A, 255}));
  EXPECT_LT(g_peak, kMiB);
}

TEST(HostileLengths, ChunkLengthsPastTheEndAreAnUnexpectedEnd) {
  const Bytes good = Claim(3, 2, {2, 8}, 0, pngtest::Deflate(Bytes(2 * 10, 0)));
  const auto chunks = pngtest::ListChunks(good);
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& chunk : chunks)
    for (std::uint32_t length :
         {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, static_cast<std::uint32_t>(good.size())}) {
      Bytes file = good;
      pngtest::PutBigEndian32(file, chunk.offset, length);
      const Outcome outcome = Read(file);
      EXPECT_EQ(outcome.message, kUnexpectedEnd) << chunk.type << " " << length;
      EXPECT_LT(outcome.peakBytes, kMiB);
    }
}

class Truncated : public testing::TestWithParam<std::string> {};

// Every prefix of a good file, each chunk boundary among them, fails with a message.
TEST_P(Truncated, EveryPrefixFailsWithAMessage) {
  const Bytes file = test::ReadFileAs<pngtest::Bytes>(std::string(OCRDESK_TEST_DATA) + "/pngsuite/" + GetParam());
  const auto chunks = pngtest::ListChunks(file);
  ASSERT_FALSE(chunks.empty());
  ASSERT_EQ(chunks.back().type, "IEND");
  ASSERT_EQ(chunks.back().offset + 12, file.size());
  std::size_t boundaries = 0;
  for (std::size_t size = 0; size < file.size(); ++size) {
    const Outcome outcome = Read(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size)));
    ASSERT_EQ(outcome.message, size < 8 ? kBadSignature : kUnexpectedEnd) << "prefix of " << size << " bytes";
    boundaries += std::any_of(chunks.begin(), chunks.end(), [&](const auto& c) { return c.offset == size; });
  }
  EXPECT_EQ(boundaries, chunks.size());
  EXPECT_EQ(Read(file).message, "");
}

INSTANTIATE_TEST_SUITE_P(SuiteFiles, Truncated,
                         testing::Values("basn3p02.png", "oi9n2c16.png", "basi6a08.png", "ctzn0g04.png"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.size() - 4);
                         });

} // namespace
} // namespace ocrdesk
