#include "recognition/recognition.h"
#include "recognition/text_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ocrdesk {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
// must give the text beside it in NAME.shown.
TEST(ReplyFiles, EachReplyGivesItsShownText) {
  const auto replies = FilesIn(kReplies, ".reply");
  ASSERT_FALSE(replies.empty()) << kReplies;
  for (const auto& reply : replies) {
    fs::path shown = reply;
    shown.replace_extension(".shown");
    ASSERT_TRUE(fs::exists(shown)) << shown;
    EXPECT_EQ(RecognizedText(ResponseBytesToText(ReadAll(reply))), ReadAll(shown)) << reply.filename();
  }
}

// Inputs the fuzzer once found troublesome: whatever they are, the shown text
// is either the reply unchanged or whole lines, each ended by CR LF.
TEST(ReplyFiles, FuzzRegressionsGiveReplyOrLines) {
  for (const auto& file : FilesIn(kReplies / "regressions", "")) {
    const std::string response = ResponseBytesToText(ReadAll(file));
    const std::string shown = RecognizedText(response);
    EXPECT_TRUE(shown == response || shown.empty() ||
                (shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "\r\n") == 0))
        << file.filename();
  }
}

} // namespace
} // namespace ocrdesk
