// The Tesseract engine lays pages out with Tesseract's own analysis, finding blocks and columns
// before lines, as the command line does: a page of columns comes back one column after another.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/text_lines.h"
#include "recognition/https_request.h"
#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

// Cuts the text at the separator and drops empty pieces: "a\r\n\r\nb" cut at "\r\n" gives "a" and
// "b". A last piece without a separator is kept, as end is then set to the text's size. The
// separator must not be empty, or start would never move on.
std::vector<std::string> LinesOf(const std::string& text, std::string_view separator) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + separator.size()) {
    end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += (text.empty() ? "" : "\n") + line;
  return text;
}

TEST(TesseractPages, ColumnPagesComeBackColumnByColumn) {
  const TempDir dir;
  const TestCertificates certs;
  const ServiceProcess service(certs, {"--engine", "tesseract", "--workers", "4", "--time-limit", "60000"});
  struct Case {
    const char* columns;
    const char* pixels;
    const char* font;
    const char* spacing;
    const char* width;
    const char* height;
    const char* script;
  } cases[] = {
      {"2", "14", "DejaVu Serif", "1.0", "900", "500", "en"},
      {"3", "13", "DejaVu Sans", "1.0", "1200", "500", "en"},
      {"2", "16", "Noto Sans CJK SC", "1.0", "900", "500", "zh"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.columns) + " columns of " + c.font + " " + c.pixels + " px";
    // Columns and script together keep the names apart (columns2en, columns3en, columns2zh), so no
    // case reads another's picture or text.
    const auto file = dir.path() / ("columns" + std::string(c.columns) + c.script + ".png");
    ASSERT_EQ(RunProgram({OCRDESK_SOURCE_DIR "/bench/service/make_pages.py", "--page", file.string(), c.columns,
                          c.pixels, c.font, c.spacing, c.width, c.height, c.script}),
              0)
        << name;
    // The script leaves the page's text beside the picture, under the same stem; its line order is
    // the order the reply must follow.
    const std::vector<std::string> expected =
        LinesOf(ReadFileBytes(file.parent_path() / (file.stem().string() + ".txt")), "\n");
    // Guards the comparison below: a missing or nearly empty text would leave little to be out of
    // order.
    ASSERT_GT(expected.size(), 20u) << name;
    HttpsOptions options;
    options.caPem = certs.CaPem();
    const std::string reply = HttpsRequest("localhost", "/aidemo", BuildRequestBody("png", ReadFileBytes(file)),
                                           static_cast<std::uint16_t>(service.port()), options);
    ASSERT_NE(reply.find(kSuccessMarker), std::string::npos) << reply;
    // The reply separates its lines with "\r\n", the script's text with "\n"; cutting both into
    // bare lines makes them comparable.
    const std::vector<std::string> lines = LinesOf(RecognizedText(reply), "\r\n");
    // An empty string means that no line was out of order; otherwise the message shows the whole
    // text as it was read.
    EXPECT_EQ(FirstLineOutOfOrder(expected, lines), "") << name << ": got\n" << Joined(lines);
  }
}

} // namespace
} // namespace ocrdesk
