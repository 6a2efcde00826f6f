/*
 * Replays the PNGs of the regress folder through ReadPng and compares one outcome string with the
 * text recorded beside each. The names are gathered when the suite is instantiated, so each file
 * becomes a test of its own. A decoded picture yields its size and a thrown Error its message, and
 * both end in the same comparison.
 */
#include "imaging/png_reader.h"

#include "common/error.h"
#include "png_test_support.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace ocrdesk {
namespace {

// Inputs the fuzzer turned up, each beside a .expected file: the picture's size as WxH, or the message.
const std::string kRegressDir = std::string(OCRDESK_TEST_DATA) + "/png/regress";

std::vector<std::string> RegressFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kRegressDir))
    if (entry.path().extension() == ".png") names.push_back(entry.path().stem().string());
  // directory_iterator promises no order, so sorting keeps the tests in the same order everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

class PngRegress : public testing::TestWithParam<std::string> {};

TEST_P(PngRegress, GivesItsRecordedOutcome) {
  const auto file = test::ReadFileAs<pngtest::Bytes>(kRegressDir + "/" + GetParam() + ".png");
  const auto expectedBytes = test::ReadFileAs<pngtest::Bytes>(kRegressDir + "/" + GetParam() + ".expected");
  std::string expected(expectedBytes.begin(), expectedBytes.end());
  while (!expected.empty() && expected.back() == '\n')
    expected.pop_back();
  std::string outcome;
  try {
    const DecodedImage image = ReadPng(file);
    ASSERT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
    outcome = std::to_string(image.width) + "x" + std::to_string(image.height);
  } catch (const Error& e) {
    outcome = e.what();
  }
  EXPECT_EQ(outcome, expected);
}

// The file's stem becomes the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(FuzzFindings, PngRegress, testing::ValuesIn(RegressFiles()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
} // namespace ocrdesk
