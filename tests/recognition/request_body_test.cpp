#include "recognition/recognition.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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

} // namespace
} // namespace ocrdesk
