// The screen through KWin's own screenshot interface, against a stand-in KWin on a bus of the test's
// own: the layouts the pipe may promise, the picture in each pixel format, each way KWin can fail,
// and the portal taking over when it does.

#include "helpers/case_name.h"
#include "helpers/fake_kwin.h"
#include "helpers/fake_portal.h"
#include "kwin_capture.h"
#include "portal_capture.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>

namespace ocrdesk {
namespace {

using namespace std::chrono_literals;
using test::KWinAnswer;

// Takes each value as a QVariant so that a case can pass a wrong type or an invalid value, such as
// a height of "tall" or QVariant().
QVariantMap Results(QVariant width, QVariant height, QVariant stride, QVariant format) {
  QVariantMap results;
  results.insert(QStringLiteral("type"), QStringLiteral("raw"));
  results.insert(QStringLiteral("width"), width);
  results.insert(QStringLiteral("height"), height);
  results.insert(QStringLiteral("stride"), stride);
  results.insert(QStringLiteral("format"), format);
  return results;
}

// One description of a picture with the byte limit it is read under; stride is compared only where
// readable is true, so the rejected rows leave it at 0.
struct LayoutCase {
  const char* name;
  QVariantMap results;
  std::uint64_t max_bytes;
  bool readable;
  int stride;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

const QVariant kArgb32 = static_cast<quint32>(QImage::Format_ARGB32_Premultiplied);

// The rows sit on both sides of each bound. 1918 pixels at four bytes take 7672, so a stride of
// 7680 leaves 8 bytes of padding, while 7679 is one byte short for 1920 pixels. 25 rows of 16
// bytes make 400: accepted under a limit of 400, refused under 399.
std::vector<LayoutCase> Layouts() {
  QVariantMap untyped = Results(1920u, 1080u, 7680u, kArgb32);
  untyped.remove(QStringLiteral("type"));
  QVariantMap png = Results(1920u, 1080u, 7680u, kArgb32);
  png.insert(QStringLiteral("type"), QStringLiteral("png"));
  return {
      {"a screen", Results(1920u, 1080u, 7680u, kArgb32), kMaxRawPictureBytes, true, 7680},
      {"rows with padding", Results(1918u, 1080u, 7680u, kArgb32), kMaxRawPictureBytes, true, 7680},
      {"three bytes a pixel", Results(3u, 2u, 9u, static_cast<quint32>(QImage::Format_RGB888)), 100, true, 9},
      {"no type", untyped, kMaxRawPictureBytes, false, 0},
      {"not raw", png, kMaxRawPictureBytes, false, 0},
      {"no width", Results(0u, 1080u, 7680u, kArgb32), kMaxRawPictureBytes, false, 0},
      {"no height", Results(1920u, QVariant(), 7680u, kArgb32), kMaxRawPictureBytes, false, 0},
      {"negative height", Results(1920u, -1080, 7680u, kArgb32), kMaxRawPictureBytes, false, 0},
      {"height not a number", Results(1920u, QStringLiteral("tall"), 7680u, kArgb32), kMaxRawPictureBytes, false, 0},
      {"rows shorter than their pixels", Results(1920u, 1080u, 7679u, kArgb32), kMaxRawPictureBytes, false, 0},
      // 262144 * 65536 is 2^34: wraps to 0 in 32 bits.
      {"size past 32 bits", Results(65536u, 65536u, 262144u, kArgb32), std::uint64_t{1} << 40, true, 262144},
      {"size past the limit", Results(65536u, 65536u, 262144u, kArgb32), kMaxRawPictureBytes, false, 0},
      {"exactly the limit", Results(4u, 25u, 16u, kArgb32), 400, true, 16},
      {"a byte over the limit", Results(4u, 25u, 16u, kArgb32), 399, false, 0},
      {"width past int", Results(0x80000000u, 1u, 0xFFFFFFFFu, kArgb32), std::uint64_t{1} << 40, false, 0},
      {"indexed colours", Results(4u, 4u, 4u, static_cast<quint32>(QImage::Format_Indexed8)), 100, false, 0},
      {"no such format", Results(4u, 4u, 16u, 9999u), 100, false, 0},
      {"invalid format", Results(4u, 4u, 16u, 0u), 100, false, 0},
  };
}

class RawLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RawLayoutTable, OnlyAPictureThatFitsIsRead) {
  const LayoutCase& c = GetParam();
  const std::optional<RawPictureLayout> layout = RawLayoutOf(c.results, c.max_bytes);
  ASSERT_EQ(layout.has_value(), c.readable);
  if (!layout) return;
  EXPECT_EQ(layout->stride, c.stride);
  // The product is formed in 64 bits here too, or the row past 32 bits would expect 0 bytes.
  EXPECT_EQ(layout->bytes, static_cast<std::uint64_t>(c.stride) * c.results.value(QStringLiteral("height")).toUInt());
}

INSTANTIATE_TEST_SUITE_P(Layouts, RawLayoutTable, ::testing::ValuesIn(Layouts()), test::CaseName<LayoutCase>);

// A picture of the primary screen at `scale` device pixels a point, every pixel different.
QImage ScreenPicture(int scale, int seed) {
  // The geometry is in points, so an 800 x 800 screen at scale 2 gives a picture of 1600 x 1600.
  const QSize size = QGuiApplication::primaryScreen()->geometry().size() * scale;
  QImage picture(size, QImage::Format_RGB888);
  // Red and green hold the low eight bits of x + seed and of y; blue packs the next four bits of
  // each, which keeps pixels distinct up to 4096 a side. With seed 0, x = 300 and y = 260 give red
  // 44, green 4 and blue 16 + 1 = 17.
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      picture.setPixel(x, y, qRgb((x + seed) & 0xFF, y & 0xFF, ((x >> 8) << 4) | (y >> 8)));
  return picture;
}

// A capture that succeeds gives a text that none of the expected messages equals, so the
// comparison fails readably instead of passing.
QString MessageOf(CaptureSource& source) {
  try {
    source.Capture();
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("(a picture)");
}

struct PictureCase {
  const char* name;
  KWinAnswer answer;
  QImage::Format format;
  int padding;
  int scale;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << c.name;
}

class KWinPictureTable : public ::testing::TestWithParam<PictureCase> {};

TEST_P(KWinPictureTable, PictureIsThePrimaryScreenWithoutThePointer) {
  const PictureCase& c = GetParam();
  test::PrivateBus bus;
  test::FakeKWin kwin(bus, c.answer, ScreenPicture(c.scale, 0), c.format, c.padding);
  const std::unique_ptr<CaptureSource> source = MakeKWinCapture(bus.Connect(QStringLiteral("ocrdesk")), 5s);
  const QImage picture = source->Capture();
  // Whatever format was sent, the result is in the one ScreenPicture() draws in, so the next
  // comparison is pixel for pixel.
  EXPECT_EQ(picture.format(), QImage::Format_RGB888);
  EXPECT_EQ(picture, ScreenPicture(c.scale, 0));
  EXPECT_EQ(kwin.Calls(), 1);
  // The area is asked for in points even at scale 2, while the picture comes back in device
  // pixels.
  EXPECT_EQ(kwin.LastArea(), QGuiApplication::primaryScreen()->geometry());
  EXPECT_EQ(kwin.LastOptions().value(QStringLiteral("include-cursor")), QVariant(false));
  EXPECT_EQ(kwin.LastOptions().value(QStringLiteral("native-resolution")), QVariant(true));
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, KWinPictureTable,
    ::testing::Values(
        PictureCase{"premultiplied ARGB", KWinAnswer::Picture, QImage::Format_ARGB32_Premultiplied, 0, 1},
        PictureCase{"RGB32 with padded rows", KWinAnswer::Picture, QImage::Format_RGB32, 12, 1},
        PictureCase{"RGBA bytes with padded rows", KWinAnswer::Picture, QImage::Format_RGBA8888, 4, 1},
        // Already the program's own format: the picture must outlive the buffer it was read into.
        PictureCase{"RGB888 with odd rows", KWinAnswer::Picture, QImage::Format_RGB888, 3, 1},
        PictureCase{"scale 2 in device pixels", KWinAnswer::Picture, QImage::Format_ARGB32_Premultiplied, 0, 2},
        // Several times the pipe's buffer, all written before the answer.
        PictureCase{"written before the answer", KWinAnswer::PictureFirst, QImage::Format_ARGB32_Premultiplied, 0, 2}),
    test::CaseName<PictureCase>);

struct FailureCase {
  const char* name;
  bool kwin_runs;
  KWinAnswer answer;
  QString message;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// The message with the byte counts of half the primary screen's picture at four bytes a pixel.
QString WithHalfThePicture(const QString& message) {
  // Texts without place markers go back as they are; arg() would log a warning for them.
  if (!message.contains(QLatin1String("%1"))) return message;
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  // Starting from a qint64 keeps the whole product in 64 bits. An 800 x 800 screen gives 2560000
  // bytes, so %1 becomes 1280000.
  const qint64 bytes = qint64{4} * screen.width() * screen.height();
  return message.arg(bytes / 2).arg(bytes);
}

// The one second named in the last two messages is the limit the tests pass to MakeKWinCapture, so
// the two must change together.
std::vector<FailureCase> Failures() {
  return {
      {"no KWin", false, KWinAnswer::Picture, QStringLiteral("无法截取屏幕：会话总线上没有 KWin")},
      {"refused", true, KWinAnswer::Refused,
       QStringLiteral("无法截取屏幕：KWin 拒绝了截图请求（org.kde.KWin.ScreenShot2.Error.NoAuthorized）")},
      {"empty answer", true, KWinAnswer::EmptyAnswer, QStringLiteral("无法截取屏幕：KWin 的截图说明无法读取")},
      {"huge promise", true, KWinAnswer::HugePromise, QStringLiteral("无法截取屏幕：KWin 的截图说明无法读取")},
      // Told apart from the time limit: the writer's end closing early is seen at once.
      {"half a picture", true, KWinAnswer::HalfPicture, QStringLiteral("无法截取屏幕：KWin 的图片不完整（%1 / %2 字节）")},
      {"stalls", true, KWinAnswer::Stalls, QStringLiteral("无法截取屏幕：KWin 在 1 秒内没有写完图片")},
      {"never answers", true, KWinAnswer::Never, QStringLiteral("无法截取屏幕：KWin 在 1 秒内没有回答")},
  };
}

class KWinFailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(KWinFailureTable, SaysWhy) {
  const FailureCase& c = GetParam();
  test::PrivateBus bus;
  std::unique_ptr<test::FakeKWin> kwin;
  // Stays null for the "no KWin" row, so the private bus has no KWin to ask.
  if (c.kwin_runs) kwin = std::make_unique<test::FakeKWin>(bus, c.answer, ScreenPicture(1, 0));
  const std::unique_ptr<CaptureSource> source = MakeKWinCapture(bus.Connect(QStringLiteral("ocrdesk")), 1s);
  EXPECT_EQ(MessageOf(*source), WithHalfThePicture(c.message));
}

// The portal takes over on each failure, and gives the picture the user gets.
TEST_P(KWinFailureTable, PortalTakesOver) {
  const FailureCase& c = GetParam();
  test::PrivateBus bus;
  std::unique_ptr<test::FakeKWin> kwin;
  if (c.kwin_runs) kwin = std::make_unique<test::FakeKWin>(bus, c.answer, ScreenPicture(1, 0));
  // The seed of 77 shifts the red of each pixel, so this picture cannot equal KWin's and the
  // comparison tells which source answered.
  test::FakePortal portal(bus, test::PortalAnswer::Picture, ScreenPicture(1, 77));
  const QDBusConnection connection = bus.Connect(QStringLiteral("ocrdesk"));
  // The order of the arguments counts: KWin is tried first, and its short limit keeps the stalling
  // rows from holding the portal back for long.
  const std::unique_ptr<CaptureSource> source =
      MakeCaptureWithFallback(MakeKWinCapture(connection, 1s), MakePortalCapture(connection, 5s));
  EXPECT_EQ(source->Capture(), ScreenPicture(1, 77));
  EXPECT_EQ(portal.Calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Failures, KWinFailureTable, ::testing::ValuesIn(Failures()), test::CaseName<FailureCase>);

// The portal stands ready with a different picture, so a needless call would show in its count.
// Two captures make two calls to KWin: the first picture is not kept for the second.
TEST(KWinCapture, PortalIsNotAskedWhenKWinGivesThePicture) {
  test::PrivateBus bus;
  test::FakeKWin kwin(bus, KWinAnswer::Picture, ScreenPicture(1, 0));
  test::FakePortal portal(bus, test::PortalAnswer::Picture, ScreenPicture(1, 77));
  const QDBusConnection connection = bus.Connect(QStringLiteral("ocrdesk"));
  const std::unique_ptr<CaptureSource> source =
      MakeCaptureWithFallback(MakeKWinCapture(connection, 1s), MakePortalCapture(connection, 5s));
  EXPECT_EQ(source->Capture(), ScreenPicture(1, 0));
  EXPECT_EQ(source->Capture(), ScreenPicture(1, 0));
  EXPECT_EQ(kwin.Calls(), 2);
  EXPECT_EQ(portal.Calls(), 0);
}

// Both sources fail, each with its own text, so the match shows which error survives: the portal's
// cancellation and not KWin's refusal.
TEST(KWinCapture, PortalsFailureIsTheOneShown) {
  test::PrivateBus bus;
  test::FakeKWin kwin(bus, KWinAnswer::Refused, ScreenPicture(1, 0));
  test::FakePortal portal(bus, test::PortalAnswer::Cancelled, ScreenPicture(1, 77));
  const QDBusConnection connection = bus.Connect(QStringLiteral("ocrdesk"));
  const std::unique_ptr<CaptureSource> source =
      MakeCaptureWithFallback(MakeKWinCapture(connection, 1s), MakePortalCapture(connection, 5s));
  EXPECT_EQ(MessageOf(*source), QStringLiteral("无法截取屏幕：截图被取消"));
}

} // namespace
} // namespace ocrdesk
