/*
 * Sends pictures and malformed bodies to one running service over HTTPS and checks the replies.
 * Picture renders text to a PNG in a shared folder and returns its bytes; AskLikeTheClient posts
 * them with the client's own request code and gives back the body alone, while Post and Get also
 * give the status. Lines then splits the recognised text so that it can be compared with the
 * rendered text by character error rate. The folder, the certificates and the process are static,
 * so whatever a test does to the service carries over to the tests after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recognition/https_request.h"
#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

// One service for the whole suite: starting engines takes a moment, and a service that keeps
// answering after every bad request is part of what is tested.
class ServiceTest : public ::testing::Test {
protected:
  // The tests lean on these limits. The body limit of 1048576 bytes lies below the encoded
  // 800,000-byte picture and the pixel limit below the huge PNG header in the bad request test;
  // four workers and a queue of 64 leave room for the 32 simultaneous requests.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    certs_ = new TestCertificates;
    service_ = new ServiceProcess(
        *certs_, {"--workers", "4", "--queue", "64", "--max-body", "1048576", "--max-pixels", "4000000"});
  }
  // The service goes first because it was started with the certificates. Nothing else deletes
  // these raw pointers, and TempDir removes its folder in its destructor, so without this the
  // pictures would stay on disk.
  static void TearDownTestSuite() {
    delete service_;
    delete certs_;
    delete dir_;
  }

  static std::string Picture(const TextPicture& picture) {
    // Shared by all tests of the suite, so no picture overwrites an earlier one; atomic so that
    // calls from several threads would still get different names.
    static std::atomic<int> counter{0};
    const auto file = dir_->path() / ("picture" + std::to_string(counter++) + ".png");
    RenderText(picture, file);
    return ReadFileBytes(file);
  }

  // What the program itself would send and get back.
  static std::string AskLikeTheClient(const std::string& kind, const std::string& bytes) {
    // Trusting the test authority makes verification of the service's certificate possible; the
    // host must stay "localhost", which is a name that certificate carries.
    HttpsOptions options;
    options.caPem = certs_->CaPem();
    return HttpsRequest("localhost", "/aidemo", BuildRequestBody(kind, bytes),
                        static_cast<std::uint16_t>(service_->port()), options);
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCertificates* certs_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
};

// Recognised text without the line ends RecognizedText puts after every line.
std::vector<std::string> Lines(const std::string& reply) {
  const std::string text = RecognizedText(reply);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\nb\r\n" gives {"a", "b"}: after the second line end start equals the size, so no empty
  // line is added. Empty text gives no lines, and text without a final line end still yields its
  // last piece.
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// picture.text is both what is drawn and what the reply is compared with; name appears in failure
// messages.
struct ReadCase {
  const char* name;
  TextPicture picture;
};

// Each line may differ from the truth by at most this share of its characters: the engine
// sometimes drops a blank between two words or mistakes one glyph (one of eight in a short
// Chinese line) at these sizes. Over the whole table the mean must stay far lower.
constexpr double kLineErrorBound = 0.15;
// With eight rows the errors may add up to 0.4. Four rows at 0.125 would each pass the line bound
// but give a mean of 0.0625 and fail here.
constexpr double kMeanErrorBound = 0.05;

// Each picture lists its text, font, size, text colour and background. A new row also changes the
// divisor of the mean, which is taken from the size of this table.
const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"sans_9_light", {"Open the file menu and choose Save As", "DejaVu-Sans", 9, "black", "white"}},
      {"sans_11_dark", {"Settings saved to your profile folder", "DejaVu-Sans", 11, "#d4d4d4", "#1e1e1e"}},
      {"nimbus_12_grey",
       {"Error 404 the page was not found", "Nimbus-Sans-Regular", 12, "#333333", "#f3f3f3"}},
      {"serif_13_light", {"Downloads will resume tomorrow", "DejaVu-Serif", 13, "black", "white"}},
      {"mono_10_terminal",
       {"make -j8 && ctest --output-on-failure", "DejaVu-Sans-Mono", 10, "#00ff00", "black"}},
      {"serif_14_dark", {"Downloads 42 items remaining", "DejaVu-Serif", 14, "#e0e0e0", "#2b2b2b"}},
      {"chinese_12_light", {"文件已保存到桌面", "Noto-Sans-CJK-SC", 12, "black", "white"}},
      {"chinese_14_dark", {"正在识别屏幕上的文字", "Noto-Sans-CJK-SC", 14, "white", "#202020"}},
  };
  return cases;
}

TEST_F(ServiceTest, ReadsScreenTextInSeveralFontsSizesAndThemes) {
  double total = 0;
  for (const auto& c : ReadCases()) {
    const std::string reply = AskLikeTheClient("png", Picture(c.picture));
    // Checked before Lines because RecognizedText hands back a reply without the marker unchanged,
    // and an error message would then pass for one recognised line.
    ASSERT_NE(reply.find(kSuccessMarker), std::string::npos) << c.name << ": " << reply;
    const auto lines = Lines(reply);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << reply;
    const double cer = CharacterErrorRate(c.picture.text, lines[0]);
    total += cer;
    EXPECT_LE(cer, kLineErrorBound) << c.name << ": expected \"" << c.picture.text << "\", got \"" << lines[0]
                                    << "\"";
  }
  EXPECT_LE(total / static_cast<double>(ReadCases().size()), kMeanErrorBound);
}

TEST_F(ServiceTest, ReturnsLinesInReadingOrderWithBoxesInTheSentPixels) {
  const std::string bytes =
      Picture({"First line of text\nSecond line here\n第三行文字", "Noto-Sans-CJK-SC", 12, "black", "white"});
  // Post instead of AskLikeTheClient, as the status and the raw JSON with the boxes are both
  // needed here.
  const HttpReply reply = Post(*certs_, service_->port(), BuildRequestBody("png", bytes));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto lines = Lines(reply.body);
  ASSERT_EQ(lines.size(), 3u) << reply.body;
  EXPECT_LE(CharacterErrorRate("First line of text", lines[0]), kLineErrorBound) << lines[0];
  EXPECT_LE(CharacterErrorRate("Second line here", lines[1]), kLineErrorBound) << lines[1];
  EXPECT_LE(CharacterErrorRate("第三行文字", lines[2]), kLineErrorBound) << lines[2];

  // The picture is 4 px of margin around three lines of about 17 px each.
  const std::regex locationPattern(
      "\"location\":\\{\"left\":(\\d+),\"top\":(\\d+),\"width\":(\\d+),\"height\":(\\d+)\\}");
  // The pattern takes the four keys in this order, without blanks and with digits alone. A
  // negative coordinate would not match, and the count of three below would fail.
  std::vector<std::array<int, 4>> boxes;
  for (auto it = std::sregex_iterator(reply.body.begin(), reply.body.end(), locationPattern);
       it != std::sregex_iterator(); ++it)
    boxes.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_NE(reply.body.find("\"words_result_num\":3"), std::string::npos);
  // Each box must start no more than 2 px above the bottom of the one before: if the first has top
  // 6 and height 12, the second must have a top of at least 16. This is what proves the order from
  // top to bottom.
  int previousBottom = 0;
  for (const auto& [left, top, width, height] : boxes) {
    EXPECT_GE(left, 2);
    EXPECT_LE(left, 8);
    EXPECT_GE(height, 6);
    EXPECT_LE(height, 20);
    EXPECT_GE(top, previousBottom - 2);
    previousBottom = top + height;
  }
  EXPECT_GE(boxes[0][2], 80); // "First line of text" at 12 px is over 80 px wide
  // Margins and lines come to about 4 + 3 * 17 + 4 = 59 px, so 62 leaves a little slack.
  EXPECT_LE(previousBottom, 62);
}

TEST_F(ServiceTest, BlankPictureGivesNoLines) {
  const auto file = dir_->path() / "blank.png";
  // The PNG24 prefix makes convert write plain RGB; a picture of one colour could otherwise be
  // stored as grey or with a palette.
  ASSERT_EQ(RunProgram({"convert", "-size", "160x24", "xc:#1e1e1e", "PNG24:" + file.string()}), 0);
  const std::string reply = AskLikeTheClient("png", ReadFileBytes(file));
  // Compared whole, since no text still counts as success: the count is 0 and the list is present
  // but empty.
  EXPECT_EQ(reply, "{\"msg\":\"success\",\"data\":{\"words_result_num\":0,\"words_result\":[]}}");
}

TEST_F(ServiceTest, ReadsJpegAndBmpToo) {
  const auto png = dir_->path() / "formats.png";
  RenderText({"Formats other than PNG", "DejaVu-Sans", 12, "black", "white"}, png);
  // The kind serves twice, as the file extension from which convert picks the format and as the
  // kind named in the request.
  for (const std::string kind : {"jpg", "bmp"}) {
    const auto file = dir_->path() / ("formats." + kind);
    ASSERT_EQ(RunProgram({"convert", png.string(), file.string()}), 0);
    const auto lines = Lines(AskLikeTheClient(kind, ReadFileBytes(file)));
    ASSERT_EQ(lines.size(), 1u) << kind;
    EXPECT_LE(CharacterErrorRate("Formats other than PNG", lines[0]), kLineErrorBound)
        << kind << ": " << lines[0];
  }
}

// A row without a content type gets the form type, so a row that names another one tests that
// header by itself.
struct BadCase {
  const char* name;
  std::string body;
  int status;
  int errorCode;
  std::string contentType = "application/x-www-form-urlencoded";
};

TEST_F(ServiceTest, AnswersEveryBadRequestWithItsErrorAndKeepsServing) {
  // Zeros except for the first byte and the four letters at offset 40. That is enough to be
  // answered as a known but unsupported format (7) and not as something unreadable (6).
  std::string emf(60, '\0');
  emf[0] = 1;
  emf.replace(40, 4, " EMF");
  std::string truncatedPng = Picture({"Cut short", "DejaVu-Sans", 12, "black", "white"});
  // The first half keeps the start of the PNG, so the data looks like a picture until it is
  // decoded.
  truncatedPng.resize(truncatedPng.size() / 2);
  // The 800,000 bytes grow to 266,667 * 4 = 1,066,668 base64 characters, above the body limit. The
  // claimed 65535 x 65535 is about 4.29 billion pixels against 4 million allowed. Binary strings
  // are given an explicit length because a zero byte would otherwise end them.
  const std::vector<BadCase> cases = {
      {"empty body", "", 400, 1},
      {"broken escape", "type=webimage&image=%G0", 400, 1},
      {"not a form", "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYWJj", 400, 1, "application/json"},
      {"no fields", "hello world", 400, 2},
      {"no image", "type=webimage", 400, 2},
      {"no type", "image=data%3Aimage%2Fpng%3Bbase64%2CYWJj", 400, 2},
      {"other type", "type=general&image=data%3Aimage%2Fpng%3Bbase64%2CYWJj", 400, 3},
      {"not a data url", "type=webimage&image=http%3A%2F%2Fexample%2Fa.png", 400, 4},
      {"not an image media type", "type=webimage&image=data%3Atext%2Fplain%3Bbase64%2CYWJj", 400, 4},
      {"no base64 mark", "type=webimage&image=data%3Aimage%2Fpng%2CYWJj", 400, 4},
      {"bad base64 character", "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYW%21j", 400, 5},
      {"base64 with raw plus", "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C%2B%2F8%3D+/8=", 400, 5},
      {"base64 cut short", "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYWJjZ", 400, 5},
      {"not a picture", BuildRequestBody("png", "just some text, not a picture"), 415, 6},
      {"empty picture", BuildRequestBody("png", ""), 415, 6},
      {"damaged png", BuildRequestBody("png", truncatedPng), 415, 6},
      {"icon", BuildRequestBody("ico", std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\0\0", 16)), 415, 7},
      {"wmf", BuildRequestBody("wmf", std::string("\xD7\xCD\xC6\x9A\0\0\0\0\0\0\0\0\0\0\0\0", 16)), 415, 7},
      {"emf", BuildRequestBody("emf", emf), 415, 7},
      {"too many pixels", BuildRequestBody("png", PngHeaderClaiming(65535, 65535)), 413, 9},
      {"body too large", BuildRequestBody("png", std::string(800'000, 'x')), 413, 8},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Post(*certs_, service_->port(), c.body, c.contentType);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.body.find(kSuccessMarker), std::string::npos) << c.name;
    // rfind with position 0 tests for a prefix. The comma after the number keeps code 1 from
    // matching a reply with code 10.
    EXPECT_EQ(reply.body.rfind("{\"error_code\":" + std::to_string(c.errorCode) + ",\"msg\":\"", 0), 0u)
        << c.name << ": " << reply.body;
    // The client shows a reply without the marker as it came: that is the whole message.
    EXPECT_EQ(RecognizedText(reply.body), reply.body) << c.name;
  }
  // These come after the whole table on purpose: an unknown path, the health check and a real
  // recognition show that the bad requests left the service working.
  EXPECT_EQ(Get(*certs_, service_->port(), "/nowhere").status, 404);
  EXPECT_EQ(Get(*certs_, service_->port(), "/healthz").status, 200);
  const auto lines =
      Lines(AskLikeTheClient("png", Picture({"Still serving", "DejaVu-Sans", 12, "black", "white"})));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(CharacterErrorRate("Still serving", lines[0]), kLineErrorBound) << lines[0];
}

TEST_F(ServiceTest, AnswersThirtyTwoRequestsAtOnce) {
  const std::vector<std::string> texts = {"Alpha window title", "Bravo status bar", "Charlie tool tip",
                                          "Delta menu entry"};
  // Filled before the threads start, which then merely read it. It is declared before the futures,
  // so if an ASSERT leaves early, their destructors wait for the threads while the pictures still
  // exist.
  std::vector<std::string> pictures;
  for (const auto& t : texts)
    pictures.push_back(Picture({t, "DejaVu-Sans", 11, "black", "white"}));
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 32; ++i)
    replies.push_back(
        std::async(std::launch::async, [&, i] { return AskLikeTheClient("png", pictures[i % 4]); }));
  for (int i = 0; i < 32; ++i) {
    // get() rethrows what the request threw. Request 5 must bring back texts[1], "Bravo status
    // bar", so replies swapped between connections show up as a high error rate.
    const auto lines = Lines(replies[i].get());
    ASSERT_EQ(lines.size(), 1u) << "request " << i;
    EXPECT_LE(CharacterErrorRate(texts[i % 4], lines[0]), kLineErrorBound)
        << "request " << i << ": " << lines[0];
  }
}

} // namespace
} // namespace ocrdesk
