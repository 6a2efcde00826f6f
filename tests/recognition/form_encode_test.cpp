#include "recognition/form_encode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>

namespace ocrdesk {
namespace {

struct FormCase {
  std::string text;
  std::string encoded;
};

// Test names carry the case: bytes in hex, so no control byte reaches ctest.
void PrintTo(const FormCase& c, std::ostream* os) {
  for (unsigned char b : c.text)
    *os << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 0xF];
}

class FormEncodeGolden : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormEncodeGolden, EncodesExactly) {
  EXPECT_EQ(FormEncode(GetParam().text), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    ByteClasses, FormEncodeGolden,
    ::testing::Values(FormCase{"", ""}, FormCase{"AZaz09", "AZaz09"}, FormCase{"!$'()*-.@_", "!$'()*-.@_"},
                      FormCase{" ", "+"}, FormCase{"a b  c", "a+b++c"}, FormCase{"+/=", "%2B%2F%3D"},
                      FormCase{"\x01\x1F\x7F", "%01%1F%7F"}, FormCase{"\x80\xFF\xAB", "%80%FF%AB"},
                      FormCase{"\"#%&,:;<>?[\\]^`{|}~",
                               "%22%23%25%26%2C%3A%3B%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%7E"},
                      FormCase{"YWJj", "YWJj"}, FormCase{"YQ==", "YQ%3D%3D"}, FormCase{"+/8=", "%2B%2F8%3D"},
                      FormCase{"/9j/4A==", "%2F9j%2F4A%3D%3D"},
                      // The walk ends at the first zero byte.
                      FormCase{std::string("ab\0cd", 5), "ab"}, FormCase{std::string("\0x", 2), ""},
                      FormCase{std::string(" \0 ", 3), "+"}));

// Every one of the 255 non-zero byte values against the class table written
// out independently: kept bytes, the blank, and upper-case hex for the rest.
TEST(FormEncode, EveryByteValueByClass) {
  const std::string kept = "!$'()*-.@_";
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    std::string expected;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        kept.find(c) != std::string::npos) {
      expected = std::string(1, c);
    } else if (b == ' ') {
      expected = "+";
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      expected = hex;
    }
    EXPECT_EQ(FormEncode(std::string(1, c)), expected) << "byte " << b;
  }
}

TEST(FormEncode, WorstCaseFillsTheReservationExactly) {
  const std::string text(4096, '\xFF');
  const std::string encoded = FormEncode(text);
  ASSERT_EQ(encoded.size(), 3 * text.size());
  EXPECT_EQ(encoded.substr(encoded.size() - 6), "%FF%FF");
}

// The walk copies runs of eight kept bytes at once; mixed texts of every
// length must still come out byte by byte as the class table says.
TEST(FormEncode, MixedTextsMatchTheByteByByteEncoding) {
  const std::string kept = "!$'()*-.@_";
  const auto encodeOne = [&](unsigned char b) -> std::string {
    if (std::isalnum(b) || kept.find(static_cast<char>(b)) != std::string::npos)
      return std::string(1, static_cast<char>(b));
    if (b == ' ') return "+";
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    return hex;
  };
  std::mt19937 generator(11);
  // Mostly letters, so that eight-byte runs occur, with every other class mixed in.
  const std::string pool =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= %!\x80\xFF\x01~";
  for (int round = 0; round < 2000; ++round) {
    std::string text(generator() % 70, 'A');
    for (char& c : text)
      c = generator() % 4 == 0 ? pool[generator() % pool.size()] : static_cast<char>('a' + generator() % 26);
    std::string expected;
    for (const char c : text)
      expected += encodeOne(static_cast<unsigned char>(c));
    ASSERT_EQ(FormEncode(text), expected) << text;
  }
}

} // namespace
} // namespace ocrdesk
