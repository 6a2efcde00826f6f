// Kinds of pictures users send that the service once read badly: faint themes, transparent
// grounds, photos stored on their side, small blurred Chinese, pictures longer than the engine
// takes. Each is rendered text sent to the real service.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

// As in the reading tests of the service: one wrong glyph or blank in a short line passes.
constexpr double kLineErrorBound = 0.15;

// Each kind through each engine: preparation is shared, but each engine scales and reads on its own.
// PP-OCR runs where its models are found.
class PictureKinds : public ::testing::TestWithParam<std::string> {
protected:
  // Runs once, before the first test of the suite. Both engines belong to the same suite, so they
  // share this directory and these certificates.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    certs_ = new TestCertificates;
  }
  // The services go first, since they were constructed from the certificates. Left in the static
  // map, they would be destroyed at program exit, after what they were built from.
  static void TearDownTestSuite() {
    services_.clear();
    delete certs_;
    delete dir_;
  }

  // Starts an engine's service at its first test and reuses it for the later ones. The reference
  // makes the assignment below land in the map. If the constructor throws, the entry stays null,
  // so the next test with this engine tries to start it again.
  void SetUp() override {
    auto& service = services_[GetParam()];
    if (!service) {
      try {
        service = std::make_unique<ServiceProcess>(
            *certs_, std::vector<std::string>{"--engine", GetParam(), "--workers", "2", "--max-pixels", "4000000"});
      } catch (const std::runtime_error& e) {
        // Only missing models excuse PP-OCR; damaged ones are a fault to see.
        const std::string why = e.what();
        // The skip returns from SetUp, and GoogleTest then leaves out the test body, so service_
        // is never used while null. The match is on the message text, so rewording either message
        // in the service would turn these skips into failures.
        if (GetParam() == "ppocr" &&
            (why.find("No PP-OCR models") != std::string::npos || why.find("no PP-OCR engine") != std::string::npos))
          GTEST_SKIP() << why;
        throw;
      }
    }
    service_ = service.get();
  }

  // The counter is shared by the tests of the process, so no two pictures get the same name in the
  // common directory, even when they come from different engines.
  static std::filesystem::path File(const std::string& extension) {
    static std::atomic<int> counter{0};
    return dir_->path() / ("picture" + std::to_string(counter++) + extension);
  }

  // Posts the picture and returns the recognized text split into lines. A reply without the
  // success marker comes back as one made-up line holding its body, so the caller's comparison
  // fails with the reply in its message. The status is stored before that return and is thus set
  // for refusals too.
  std::vector<std::string> Ask(const std::string& kind, const std::string& bytes, int* status = nullptr) {
    const HttpReply reply = Post(*certs_, service_->port(), BuildRequestBody(kind, bytes));
    if (status) *status = reply.status;
    std::vector<std::string> lines;
    const std::string text = RecognizedText(reply.body);
    if (reply.body.find(kSuccessMarker) == std::string::npos) return {"not a success: " + reply.body};
    // A final line break adds no empty line: "a\r\nb\r\n" gives "a" and "b", as start is then 6,
    // the size of the text. Without a final break, end is npos, and substr cuts the oversized
    // count down to what is left. Empty text gives no lines.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find("\r\n", start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 2;
    }
    return lines;
  }

  // The assertion guards lines[0] below. It returns from this helper alone, so a loop in the
  // calling test goes on to its next case.
  static void ExpectOneLine(const std::string& name, const std::vector<std::string>& lines,
                            const std::string& expected) {
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_LE(CharacterErrorRate(expected, lines[0]), kLineErrorBound)
        << name << ": expected \"" << expected << "\", got \"" << lines[0] << "\"";
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCertificates* certs_ = nullptr;
  static inline std::map<std::string, std::unique_ptr<ServiceProcess>> services_;
  // Borrowed from services_, which owns the process; set anew for every test by SetUp.
  ServiceProcess* service_ = nullptr;
};

TEST_P(PictureKinds, FaintThemesAreReadEitherWayRound) {
  struct Case {
    const char* name;
    const char* ink;
    const char* ground;
  };
  // The names give ink and ground as decimal grey levels: #9c is 156 and #88 is 136, just 20
  // apart, and the last pair is 18 apart. The first two swap the same greys, so a fixed guess
  // about which side is the text fails one of them.
  for (const Case c : {Case{"156 on 136", "#9c9c9c", "#888888"}, Case{"136 on 156", "#888888", "#9c9c9c"},
                       Case{"240 on 222", "#f0f0f0", "#dedede"}}) {
    const std::string text = "Faint settings label here";
    const auto file = File(".png");
    RenderText({text, "DejaVu-Sans", 12, c.ink, c.ground}, file);
    ExpectOneLine(c.name, Ask("png", ReadFileBytes(file)), text);
  }
}

TEST_P(PictureKinds, TransparentGroundsKeepTheTextReadable) {
  struct Case {
    const char* name;
    std::vector<std::string> draw; // convert's arguments after the label is made
    const char* ink;
  };
  // White and black ink on a clear ground together rule out one fixed backdrop: white text would
  // vanish on white, black text on black. In the panel cases -flatten fills the ground first, and
  // the border added afterwards is clear, so the corners say nothing about the panel's colour.
  const std::vector<Case> cases = {
      {"white text on clear", {}, "white"},
      {"black text on clear", {}, "black"},
      {"light grey text on clear", {}, "#d0d0d0"},
      {"dark panel with clear corners", {"-background", "#202020", "-flatten", "-bordercolor", "none", "-border", "6"},
       "#e0e0e0"},
      {"light panel with clear corners", {"-background", "#f4f4f4", "-flatten", "-bordercolor", "none", "-border", "6"},
       "#101010"},
  };
  for (const auto& c : cases) {
    const std::string text = "Clear ground label 42";
    const auto file = File(".png");
    std::vector<std::string> argv = {"convert", "-background", "none", "-fill", c.ink, "-font", "DejaVu-Sans",
                                     "-density", "72", "-pointsize", "12", "label:" + text, "-bordercolor",
                                     "none", "-border", "4x3"};
    // convert applies its operators in order, so the panel arguments must follow the label and its
    // border and come before the output name. PNG32 keeps the alpha channel in the file.
    argv.insert(argv.end(), c.draw.begin(), c.draw.end());
    argv.push_back("PNG32:" + file.string());
    ASSERT_EQ(RunProgram(argv), 0) << c.name;
    ExpectOneLine(c.name, Ask("png", ReadFileBytes(file)), text);
  }
}

// A JPEG with an APP1 segment right after its start that states the EXIF orientation.
std::string WithExifOrientation(const std::string& jpeg, int orientation) {
  // A big-endian TIFF block ("MM", then 42) whose directory starts at offset 8 and has one entry:
  // tag 0x0112, type 3 (a 16-bit number), count 1. The orientation is the low byte of the value;
  // the six zeros after it are two bytes of filler and the four-byte "no further directory"
  // offset. The lengths are spelled out because a literal with zero bytes would otherwise end at
  // the first one.
  std::string tiff = std::string("MM\0*", 4) + std::string("\0\0\0\x08", 4) + std::string("\0\x01", 2) +
                     std::string("\x01\x12\0\x03\0\0\0\x01", 8) + std::string(1, '\0') +
                     std::string(1, static_cast<char>(orientation)) + std::string(6, '\0');
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written
  // high byte first as 00 22.
  const std::size_t length = body.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  // The first two bytes are the start-of-image marker, which has to stay in front of the new
  // segment.
  return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

TEST_P(PictureKinds, JpegsAreTurnedAsTheirExifOrientationSays) {
  struct Case {
    int orientation;
    const char* storedAs; // convert's -rotate for the stored pixels, the inverse of the viewer's turn
  };
  const std::string text = "Photo of a settings page";
  const auto shown = File(".png");
  RenderText({text, "DejaVu-Sans", 14, "black", "white"}, shown);
  // Orientation 6 tells a viewer to turn the picture 90 degrees clockwise, so the stored pixels
  // are turned 90 the other way; 8 is the mirror case, and 180 undoes itself. If the tag were
  // ignored, the text would reach the engine sideways or upside down.
  for (const Case c : {Case{6, "-90"}, Case{3, "180"}, Case{8, "90"}}) {
    const auto stored = File(".jpg");
    ASSERT_EQ(RunProgram({"convert", shown.string(), "-rotate", c.storedAs, "-quality", "95", stored.string()}), 0);
    const std::string name = "orientation " + std::to_string(c.orientation);
    ExpectOneLine(name, Ask("jpg", WithExifOrientation(ReadFileBytes(stored), c.orientation)), text);
  }
}

TEST_P(PictureKinds, SmallBlurredChineseNeverComesBackAsLatinJunk) {
  struct Case {
    const char* text;
    int pixels;
    const char* shrink; // screenshots scaled down blur like this
  };
  // At a density of 72 a point is a pixel, so the glyphs end up between 8.4 pixels (14 at 60%) and
  // 12.6 pixels (18 at 70%) in size.
  const std::vector<Case> cases = {{"卸载程序后请重新启动", 14, "70%"}, {"按回车键继续安装", 14, "60%"},
                                   {"文件已保存到桌面", 20, "50%"},       {"卸载程序后请重新启动", 18, "70%"},
                                   {"按回车键继续安装", 16, "70%"},       {"卸载程序后请重新启动", 20, "50%"}};
  for (const auto& c : cases) {
    const auto file = File(".png");
    ASSERT_EQ(RunProgram({"convert", "-background", "white", "-fill", "#202020", "-font", "Noto-Sans-CJK-SC",
                          "-density", "72", "-pointsize", std::to_string(c.pixels), std::string("label:") + c.text,
                          "-bordercolor", "white", "-border", "4x3", "-resize", c.shrink, "-alpha", "off",
                          "PNG24:" + file.string()}),
              0);
    // Asks just that a returned line hold some Chinese, not that the characters be right. A
    // picture that yields no lines passes, since the claim is about what a line may contain.
    for (const auto& line : Ask("png", ReadFileBytes(file)))
      EXPECT_TRUE(HasCjk(line)) << c.text << " at " << c.pixels << " px shrunk to " << c.shrink << ": \"" << line
                                << "\"";
  }
}

// Leptonica writes what ImageMagick's policy refuses to make: sides beyond 16384 pixels.
std::string PlacedOnLongGround(const std::filesystem::path& small, int width, int height) {
  // Converted to 8 bits because pixRasterop needs both pictures at the same depth. Setting every
  // bit of the 8-bit ground makes it white (255), and the text lands in its top left corner.
  Pix* text = pixRead(small.c_str());
  Pix* grey = pixConvertTo8(text, 0);
  Pix* ground = pixCreate(width, height, 8);
  pixSetAll(ground);
  pixRasterop(ground, 0, 0, pixGetWidth(grey), pixGetHeight(grey), PIX_SRC, grey, 0, 0);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMem(&data, &size, ground, IFF_PNG);
  // The string copies the encoded bytes, so Leptonica's buffer can be freed right after.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  pixDestroy(&ground);
  pixDestroy(&grey);
  pixDestroy(&text);
  return bytes;
}

TEST_P(PictureKinds, PicturesLongerThanTheEngineTakesAreScaledToFit) {
  const std::string text = "Far along a long strip";
  const auto small = File(".png");
  RenderText({text, "DejaVu-Sans", 14, "black", "white"}, small);
  struct Case {
    const char* name;
    int width, height;
  };
  // Both stay below the service's limit of 4,000,000 pixels, at 1,360,000 and 3,910,000, so it is
  // the length of a side that is tested and not the pixel count.
  for (const Case c : {Case{"34000 wide", 34000, 40}, Case{"23000 tall, over the bound once enlarged", 170, 23000}}) {
    int status = 0;
    const auto lines = Ask("png", PlacedOnLongGround(small, c.width, c.height), &status);
    EXPECT_EQ(status, 200) << c.name;
    ExpectOneLine(c.name, lines, text);
  }
}

// The engine's name becomes the end of the test's name. GoogleTest accepts letters, digits and
// underscores there, which a new engine's name must keep to.
INSTANTIATE_TEST_SUITE_P(Engines, PictureKinds, ::testing::Values("tesseract", "ppocr"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace ocrdesk
