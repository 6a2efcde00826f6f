#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_samples.h"
#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

bool IsErrorReply(const HttpReply& reply) {
  return reply.status >= 400 && reply.body.rfind("{\"error_code\":", 0) == 0;
}

bool IsAnswered(const HttpReply& reply) {
  return (reply.status == 200 && reply.body.find(kSuccessMarker) != std::string::npos) || IsErrorReply(reply);
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string LogText(const TestCertificates& certs) {
  return ReadFileBytes(certs.Directory() / "service.log");
}

// The log's lines from byte `from` on, once there are `requests` of them: a request's line is
// written just after its reply, so it is waited for (bounded).
std::vector<std::string> LogLinesFrom(const TestCertificates& certs, std::size_t from, std::size_t requests) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::string> lines = LinesOf(LogText(certs).substr(from));
  while (lines.size() < requests && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = LinesOf(LogText(certs).substr(from));
  }
  return lines;
}

// 4000 x 4000 pixels of one grey, progressive, its last scan repeated to 20000 scans: a small
// file that would keep a decoder without a scan limit busy for minutes.
std::string EndlessScansJpeg() {
  JpegSpec spec;
  spec.width = spec.height = 4000;
  spec.input = spec.stored = JCS_GRAYSCALE;
  spec.pixel = [](unsigned, unsigned, std::uint8_t* p) { p[0] = 200; };
  const std::vector<std::uint8_t> file = WithRepeatedLastScan(spec, 20000);
  return std::string(file.begin(), file.end());
}

// LZW data for `pixels` pixels of colour 0, as a plain encoder writes it (two-bit codes to start,
// the table cleared when full): each code stands for one more pixel than the one before, so 46000 x
// 46000 pixels take about 1.4 MB.
std::string ConstantLzw(std::uint64_t pixels) {
  std::string out;
  std::uint64_t bits = 0;
  int held = 0, width = 3, running = 6, widthLimit = 8;
  const auto put = [&](int code) {
    bits |= static_cast<std::uint64_t>(code) << held;
    for (held += width; held >= 8; held -= 8, bits >>= 8) out.push_back(static_cast<char>(bits & 0xFF));
    if (running >= widthLimit && code <= 4095) widthLimit = 1 << ++width;
  };
  const auto codeOf = [](std::uint64_t length) { return length == 1 ? 0 : static_cast<int>(length + 4); };
  put(4); // clear
  std::uint64_t remaining = pixels - 1, current = 1;
  while (remaining > 0) {
    const std::uint64_t longest = static_cast<std::uint64_t>(running - 5);
    const std::uint64_t more = std::min(longest - current, remaining);
    current += more;
    remaining -= more;
    if (remaining == 0) break;
    put(codeOf(current));
    --remaining;
    current = 1;
    if (running >= 4095) {
      put(4);
      width = 3, running = 6, widthLimit = 8;
    } else {
      ++running;
    }
  }
  put(codeOf(current));
  put(5); // end of information
  if (held > 0) out.push_back(static_cast<char>(bits & 0xFF));
  return out;
}

// A GIF of `frames` frames of one colour, each width x height, that decodes in full.
std::string ConstantGif(std::uint16_t width, std::uint16_t height, int frames) {
  const auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\x81\0\0", 3);
  gif += std::string("\xFF\xFF\xFF\0\0\0\x80\x80\x80\x20\x20\x20", 12);
  const std::string data = ConstantLzw(std::uint64_t{width} * height);
  std::string blocks;
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string piece = data.substr(at, 255);
    blocks += static_cast<char>(piece.size()) + piece;
  }
  for (int i = 0; i < frames; ++i)
    gif += std::string("\x2C\0\0\0\0", 5) + le16(width) + le16(height) + std::string("\0\x02", 2) + blocks + '\0';
  return gif + '\x3B';
}

// Forgets the process's peak of resident memory, so that the next reading of it is the peak since.
void ResetPeakMemory(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A request for a rendered line holding "hostile", which the good requests below must get back.
std::string GoodBody(const TempDir& dir, const std::string& text) {
  const auto good = dir.path() / "good.png";
  RenderText({text, "DejaVu-Sans", 20, "black", "white"}, good);
  return BuildRequestBody("png", ReadFileBytes(good));
}

std::vector<std::future<HttpReply>> PostAtOnce(const TestCertificates& certs, int port,
                                               const std::string& body, int count) {
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < count; ++i)
    replies.push_back(
        std::async(std::launch::async, [&certs, port, &body] { return Post(certs, port, body); }));
  return replies;
}

void ExpectRefusedForTheirScans(std::vector<std::future<HttpReply>>& replies) {
  for (auto& f : replies) {
    const HttpReply reply = f.get();
    EXPECT_TRUE(IsErrorReply(reply)) << reply.status << " " << reply.body;
    EXPECT_NE(reply.body.find("JPEG image has more than 50 scans"), std::string::npos) << reply.body;
  }
}

TEST(ServiceHostilePictures, ProgressiveJpegOfEndlessScansIsRefusedAtOnce) {
  TempDir dir;
  const TestCertificates certs;
  // One worker, so a good request waits behind every hostile one.
  ServiceProcess service(certs, {"--workers", "1"});
  const std::string hostile = BuildRequestBody("jpeg", EndlessScansJpeg());
  const std::string goodBody = GoodBody(dir, "Behind the hostile ones");

  std::vector<std::future<HttpReply>> replies = PostAtOnce(certs, service.port(), hostile, 4);
  ExpectRefusedForTheirScans(replies);
  const HttpReply reply = Post(certs, service.port(), goodBody);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("hostile"), std::string::npos) << reply.body;
}

// Many clients sending such files at once must not take the workers from a good request: they are
// refused from their bytes before they are queued (decoding even the scans allowed costs about a
// second of a worker each, which with 64 of them ran the good request past its time limit).
TEST(ServiceHostilePictures, EndlessScanJpegsTakeNoWorkerFromAGoodRequest) {
  TempDir dir;
  const TestCertificates certs;
  // All of them come from one address: the cap on one client's connections would otherwise
  // refuse the good request's own connection while the 64 are still open.
  ServiceProcess service(certs, {"--workers", "2", "--connections-per-client", "100"});
  const std::string hostile = BuildRequestBody("jpeg", EndlessScansJpeg());
  const std::string goodBody = GoodBody(dir, "Between the hostile ones");

  std::vector<std::future<HttpReply>> replies = PostAtOnce(certs, service.port(), hostile, 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const HttpReply reply = Post(certs, service.port(), goodBody);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("hostile"), std::string::npos) << reply.body;
  ExpectRefusedForTheirScans(replies);
}

// A GIF's size is read from its bytes: a small file of huge frames is refused for its size before
// any of it is decoded (decoding it to measure it took 2 GB and 17 s, and then said "damaged").
TEST(ServiceHostilePictures, GifOfHugeFramesIsRefusedForItsSizeWithoutDecoding) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "2"});
  struct Case {
    const char* name;
    std::string gif;
  };
  const std::vector<Case> cases = {
      {"one frame of 46000 x 46000", ConstantGif(46000, 46000, 1)},
      {"ten frames of 20000 x 20000", ConstantGif(20000, 20000, 10)},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.gif.size(), 3u << 20) << c.name;
    const std::uint64_t beforeKiB = service.ResidentKiB();
    ResetPeakMemory(service.pid());
    const HttpReply reply = Post(certs, service.port(), BuildRequestBody("gif", c.gif));
    EXPECT_EQ(reply.status, 413) << c.name << ": " << reply.body;
    EXPECT_NE(reply.body.find("pixels, more than the limit of 40000000"), std::string::npos)
        << c.name << ": " << reply.body;
    // The body itself is a few MB: its text, the decoded bytes and the connection's buffers.
    EXPECT_LT(service.PeakKiB(), beforeKiB + 100 * 1024) << c.name << ": before " << beforeKiB << " KiB";
  }

  // Frames within the limit are still read (the first of them).
  const HttpReply reply = Post(certs, service.port(), BuildRequestBody("gif", ConstantGif(3000, 3000, 3)));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(kSuccessMarker), std::string::npos) << reply.body;
}

// Damaged files of each format the service decodes. Their decoders' complaints ("libpng error:",
// "Corrupt JPEG data:", Leptonica's own) must not land between the log's request lines; each
// request still gets a JSON reply.
TEST(ServiceHostilePictures, DecoderMessagesStayOutOfTheLog) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "2"});
  // What the service said while starting is not a request's line.
  const std::size_t logStart = LogText(certs).size();
  const auto source = dir.path() / "source.png";
  RenderText({"Damaged on purpose", "DejaVu-Sans", 20, "black", "white"}, source);

  struct Damage {
    std::string name;
    std::string format; // ImageMagick's name; the kind sent is the same
    double keep;        // fraction of the file kept
    bool scramble;      // bytes in the middle overwritten
  };
  const std::vector<Damage> damages = {
      {"png cut in half", "png", 0.5, false},   {"png with a broken chunk", "png", 1.0, true},
      {"jpeg cut in half", "jpeg", 0.5, false}, {"jpeg with damaged data", "jpeg", 1.0, true},
      {"tiff cut in half", "tiff", 0.5, false}, {"gif cut in half", "gif", 0.5, false},
      {"bmp cut in half", "bmp", 0.5, false},
  };
  for (const Damage& d : damages) {
    const auto file = dir.path() / ("picture." + d.format);
    ASSERT_EQ(RunProgram({"convert", source.string(), d.format + ":" + file.string()}), 0) << d.name;
    std::string bytes = ReadFileBytes(file);
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * d.keep));
    if (d.scramble)
      for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); i += 3)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    const HttpReply reply = Post(certs, service.port(), BuildRequestBody(d.format, bytes));
    EXPECT_TRUE(IsAnswered(reply)) << d.name << ": " << reply.status << " " << reply.body;
  }

  // Every line the requests left in the log is a request's line, nothing else.
  const std::vector<std::string> log = LogLinesFrom(certs, logStart, damages.size());
  for (const std::string& line : log)
    EXPECT_EQ(line.rfind("POST /aidemo ", 0), 0u) << line;
  EXPECT_EQ(log.size(), damages.size());
}

} // namespace
} // namespace ocrdesk
