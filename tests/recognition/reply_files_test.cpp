#include "recognition/recognition.h"
#include "recognition/text_codec.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesIn(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

const fs::path kReplies = fs::path(OCRDESK_TEST_DATA) / "replies";

// Each stored reply body, taken from its bytes as the HTTPS routine would,
// must give the text beside it in NAME.shown. regressions/ holds replies the
// fuzzer found troublesome.
TEST(ReplyFiles, EachReplyGivesItsShownText) {
  for (const fs::path& dir : {kReplies, kReplies / "regressions"}) {
    const auto replies = FilesIn(dir, ".reply");
    ASSERT_FALSE(replies.empty()) << dir;
    for (const auto& reply : replies) {
      fs::path shown = reply;
      shown.replace_extension(".shown");
      ASSERT_TRUE(fs::exists(shown)) << shown;
      EXPECT_EQ(RecognizedText(ResponseBytesToText(test::ReadFileBytes(reply))), test::ReadFileBytes(shown)) << reply.filename();
    }
  }
}

} // namespace
} // namespace ocrdesk
