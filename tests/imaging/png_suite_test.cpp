/*
 * Runs ReadPng over the files of the suite folder and chooses the check by the first letter of the
 * name. A name starting with x must throw an Error with exactly the message in the table; the
 * others must decode to the same size and RGBA bytes as libpng gives. The parameterized tests see
 * only files that exist, so a separate test checks that the table's names are on disk.
 */
#include "imaging/png_reader.h"

#include "common/error.h"
#include "png_messages.h"
#include "png_test_support.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace ocrdesk {
namespace {

using pngtest::Bytes;
using namespace pngtest;

const std::string kSuiteDir = std::string(OCRDESK_TEST_DATA) + "/pngsuite";

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kSuiteDir))
    if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
  // Besides a stable test order, this gives EveryBrokenFileIsPresent the sorted list its binary
  // search needs.
  std::sort(names.begin(), names.end());
  return names;
}


// What each deliberately broken file of the suite must be rejected with.
const std::map<std::string, std::string> kBrokenFiles = {
    {"xc1n0g08.png", kUnknownColorType}, // colour type 1
    {"xc9n2c08.png", kUnknownColorType}, // colour type 9
    {"xcrn0g04.png", kBadSignature},     // line feeds turned into CR LF
    {"xcsn0g01.png", kBadCrc},           // IDAT checksum
    {"xd0n2c08.png", kBadBitDepth},      // depth 0
    {"xd3n2c08.png", kBadBitDepth},      // depth 3
    {"xd9n2c08.png", kBadBitDepth},      // depth 99
    {"xdtn0g01.png", kNoData},           // no IDAT
    {"xhdn0g08.png", kBadCrc},           // IHDR checksum
    {"xlfn0g04.png", kBadSignature},     // CR LF turned into line feeds
    {"xs1n0g01.png", kBadSignature},     // signature bytes changed
    {"xs2n0g01.png", kBadSignature},     {"xs4n0g01.png", kBadSignature}, {"xs7n0g01.png", kBadSignature},
};

class PngSuite : public testing::TestWithParam<std::string> {};

TEST_P(PngSuite, MatchesLibpngOrFailsWithItsMessage) {
  const std::string& name = GetParam();
  const Bytes file = test::ReadFileAs<pngtest::Bytes>(kSuiteDir + "/" + name);
  if (name[0] == 'x') {
    const auto expected = kBrokenFiles.find(name);
    // A new x file without a table entry stops here, before the end iterator could be dereferenced
    // below.
    ASSERT_NE(expected, kBrokenFiles.end()) << "no expected message for " << name;
    try {
      ReadPng(file);
      FAIL() << name << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), expected->second);
    }
    return;
  }
  const auto reference = pngtest::DecodeWithLibpng(file);
  ASSERT_TRUE(reference.ok) << "libpng: " << reference.error;
  DecodedImage image;
  ASSERT_NO_THROW(image = ReadPng(file));
  ASSERT_EQ(image.width, reference.width);
  ASSERT_EQ(image.height, reference.height);
  ASSERT_EQ(image.rgba.size(), reference.rgba.size());
  // The full size stands for "no difference", so the check after the loop passes only if no byte
  // differed. Otherwise the index names the place: 9 is pixel 2, channel 1.
  std::size_t firstDifference = image.rgba.size();
  for (std::size_t i = 0; i < image.rgba.size(); ++i)
    if (image.rgba[i] != reference.rgba[i]) {
      firstDifference = i;
      break;
    }
  EXPECT_EQ(firstDifference, image.rgba.size())
      << "pixel " << firstDifference / 4 << " channel " << firstDifference % 4;
}

TEST(PngSuiteFiles, EveryBrokenFileIsPresent) {
  const auto names = SuiteFiles();
  for (const auto& [name, message] : kBrokenFiles)
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuite, testing::ValuesIn(SuiteFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // Cuts the four characters of ".png", since GoogleTest allows no dot in
                           // a test name.
                           return info.param.substr(0, info.param.size() - 4);
                         });

} // namespace
} // namespace ocrdesk
