#include "recognition/recognition.h"

#include "recognition/base64.h"
#include "recognition/form_encode.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

struct BodyCase {
  std::string kind;
  std::string bytes;
  std::string body;
};

// Test names carry the case: bytes in hex, so no control byte reaches ctest.
void PrintTo(const BodyCase& c, std::ostream* os) {
  for (unsigned char b : c.kind + "/" + c.bytes)
    *os << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 0xF];
}

class RequestBodyGolden : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodyGolden, FourPiecesInOrder) {
  EXPECT_EQ(BuildRequestBody(GetParam().kind, GetParam().bytes), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, RequestBodyGolden,
    ::testing::Values(BodyCase{"png", "abc", "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYWJj"},
                      BodyCase{"jpg", "\xFB\xFF",
                               "type=webimage&image=data%3Aimage%2Fjpg%3Bbase64%2C%2B%2F8%3D"},
                      // An empty picture still makes a request.
                      BodyCase{"png", "", "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C"},
                      // The kind goes in as it is: neither mapped nor encoded.
                      BodyCase{"jpeg", "\xFF\xD8\xFF\xE0",
                               "type=webimage&image=data%3Aimage%2Fjpeg%3Bbase64%2C%2F9j%2F4A%3D%3D"},
                      BodyCase{"x y+", "a", "type=webimage&image=data%3Aimage%2Fx y+%3Bbase64%2CYQ%3D%3D"},
                      // Zero bytes in the picture are encoded like any other.
                      BodyCase{"bmp", std::string("\0\0\0\0", 4),
                               "type=webimage&image=data%3Aimage%2Fbmp%3Bbase64%2CAAAAAA%3D%3D"}));

// The body is made in one pass without the intermediate texts; it must be
// byte for byte the four pieces, whatever the bytes and the length (around
// the piece size of the one-pass encoder, and with runs that escape every
// character and so outgrow the reserved size).
TEST(RequestBody, SameAsThePiecesForAnyBytes) {
  std::mt19937 generator(7);
  std::vector<std::string> images;
  for (const std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 3071u, 3072u, 3073u, 3074u, 6145u, 100000u}) {
    std::string random(n, '\0');
    for (char& c : random)
      c = static_cast<char>(generator());
    images.push_back(random);
    images.push_back(std::string(n, '\xFF'));
    images.push_back(std::string(n, '\xFB'));
    images.push_back(std::string(n, '\0'));
  }
  for (const std::string& image : images) {
    const std::string expected =
        "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C" + FormEncode(EncodeBase64(image));
    ASSERT_EQ(BuildRequestBody("png", image), expected) << "length " << image.size();
  }
}

} // namespace
} // namespace ocrdesk
