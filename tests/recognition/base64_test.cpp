#include "recognition/base64.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ocrdesk {
namespace {

using namespace std::string_literals;

struct Base64Case {
  std::string bytes;
  std::string text;
};

// Test names carry the case: bytes in hex, so no control byte reaches ctest.
void PrintTo(const Base64Case& c, std::ostream* os) {
  for (unsigned char b : c.bytes)
    *os << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 0xF];
}

class Base64Golden : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Golden, EncodesExactly) {
  EXPECT_EQ(EncodeBase64(GetParam().bytes), GetParam().text);
}

// RFC 4648 section 10, then the worked examples of the request body, then
// bytes that reach every end of the alphabet and the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64Golden,
    ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                      Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                      Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"},
                      Base64Case{"abc", "YWJj"}, Base64Case{"a", "YQ=="}, Base64Case{"\xFB\xFF", "+/8="},
                      Base64Case{"\xFF\xD8\xFF\xE0", "/9j/4A=="},
                      Base64Case{std::string("\0\0\0", 3), "AAAA"}, Base64Case{std::string("\0", 1), "AA=="},
                      Base64Case{std::string("a\0b", 3), "YQBi"}, Base64Case{"\xFF\xFF\xFF", "////"},
                      Base64Case{"\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97"
                                 "\x61\x96\x9B\x71\xD7\x9F\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF"
                                 "\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E\xBB\xF3\xDF\xBF"s,
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"}));

TEST(Base64, MillionBytesGiveOneUnbrokenLine) {
  std::string bytes(1'000'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7 + 3);
  const std::string text = EncodeBase64(bytes);
  EXPECT_EQ(text.size(), 1'333'336u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  // One byte left over: two characters and "==".
  EXPECT_EQ(text.substr(text.size() - 2), "==");
}

// The table-driven inner loop and the tail must agree for every length
// around a group boundary and for every byte value in every position.
TEST(Base64, MatchesBitByBitDefinition) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int i = 0; i < 770; ++i)
    bytes.push_back(static_cast<char>((i * 37) ^ (i >> 3)));
  for (std::size_t n = 0; n <= bytes.size(); n += (n < 12 ? 1 : 97)) {
    std::string expected;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
      count += 8;
      while (count >= 6) {
        expected.push_back(alphabet[(bits >> (count - 6)) & 0x3F]);
        count -= 6;
      }
    }
    if (count > 0) expected.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
    while (expected.size() % 4 != 0)
      expected.push_back('=');
    EXPECT_EQ(EncodeBase64(std::string_view(bytes).substr(0, n)), expected) << "length " << n;
  }
}

} // namespace
} // namespace ocrdesk
