#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back (256 MiB of quarantine by default) to catch late uses.
constexpr std::uint64_t kAllowedGrowthKiB = (128u + 320u) * 1024u;
#else
constexpr std::uint64_t kAllowedGrowthKiB = 128u * 1024u;
#endif

// One kind of request in the mix, with what the service must answer to it.
struct MixedRequest {
  std::string name;
  std::string body;
  int status;
  int errorCode;    // 0 for a success reply
  std::string text; // expected line of a success reply
};

bool Answered(const MixedRequest& request, const HttpReply& reply, std::string& why) {
  if (reply.status != request.status) {
    why = request.name + ": status " + std::to_string(reply.status) + " " + reply.body.substr(0, 200);
    return false;
  }
  if (request.errorCode == 0) {
    const std::string text = RecognizedText(reply.body);
    if (reply.body.find(kSuccessMarker) == std::string::npos ||
        CharacterErrorRate(request.text + "\r\n", text) > 0.15) {
      why = request.name + ": read \"" + text + "\"";
      return false;
    }
    return true;
  }
  if (reply.body.find(kSuccessMarker) != std::string::npos ||
      reply.body.rfind("{\"error_code\":" + std::to_string(request.errorCode) + ",\"msg\":\"", 0) != 0) {
    why = request.name + ": " + reply.body.substr(0, 200);
    return false;
  }
  return true;
}

TEST(ServiceUnderLoad, SixteenClientsWithBadAndSlowOnesMixedIn) {
  TempDir dir;
  const TestCertificates certs;
  // The HTTP layer under load is what is tested; the engine is named so that the time per picture,
  // against the connections' four-second life, does not depend on which models the machine has.
  ServiceProcess service(certs, {"--engine", "tesseract", "--workers", "4", "--queue", "64", "--max-body", "262144", "--body-budget",
                                 "4194304", "--max-pixels", "4000000", "--read-timeout", "1000",
                                 "--connection-time", "4000", "--connections", "32"});

  std::vector<MixedRequest> mix;
  const std::vector<TextPicture> pictures = {
      {"Save changes before closing", "DejaVu-Sans", 11, "black", "white"},
      {"Build finished in 42 seconds", "DejaVu-Sans-Mono", 12, "#d4d4d4", "#1e1e1e"},
      {"文件已保存", "Noto-Sans-CJK-SC", 14, "black", "white"}};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto file = dir.path() / ("good" + std::to_string(i) + ".png");
    RenderText(pictures[i], file);
    mix.push_back({"good " + std::to_string(i), BuildRequestBody("png", ReadFileBytes(file)), 200, 0,
                   pictures[i].text});
  }
  mix.push_back({"bad body", "type=webimage&image=%Q1", 400, 1, ""});
  mix.push_back({"missing image", "type=webimage", 400, 2, ""});
  mix.push_back({"bad base64", "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYW%3Fj", 400, 5, ""});
  mix.push_back({"not a picture", BuildRequestBody("jpg", std::string(5000, '\x42')), 415, 6, ""});
  mix.push_back(
      {"claims 65535 x 65535", BuildRequestBody("png", PngHeaderClaiming(65535, 65535)), 413, 9, ""});
  mix.push_back(
      {"claims 100000 x 100000", BuildRequestBody("png", PngHeaderClaiming(100000, 100000)), 413, 9, ""});
  mix.push_back({"body over the limit", BuildRequestBody("png", std::string(200'000, '\0')), 413, 8, ""});

  // Warm up once per kind, so the memory baseline holds what every request needs anyway; from
  // several clients at once, since engines are made only when requests find every worker busy.
  std::vector<std::thread> warmUp;
  for (int client = 0; client < 8; ++client)
    warmUp.emplace_back([&] {
      for (const auto& request : mix) {
        std::string why;
        EXPECT_TRUE(Answered(request, Post(certs, service.port(), request.body), why)) << why;
      }
    });
  for (auto& t : warmUp)
    t.join();
  const std::uint64_t baselineKiB = service.ResidentKiB();

  // Slow clients run beside the load: two trickle a body a byte at a time, two never speak.
  std::atomic<int> slowCutOff{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] {
      RawConnection connection(service.port());
      if (!connection.Handshake(certs)) return;
      if (!connection.Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n"))
        return;
      // At 20 bytes a second the body would take over an hour; the bound here is 20 s.
      for (int byte = 0; byte < 400; ++byte) {
        if (!connection.Send("t") || connection.ClosedByPeerWithin(std::chrono::milliseconds(50))) {
          ++slowCutOff;
          return;
        }
      }
    });
    slow.emplace_back([&] {
      RawConnection connection(service.port());
      if (connection.ClosedByPeerWithin(std::chrono::seconds(20))) ++slowCutOff;
    });
  }

  constexpr int kClients = 16;
  constexpr int kRequestsEach = 20;
  std::atomic<int> answered{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequestsEach; ++r) {
        const MixedRequest& request = mix[static_cast<std::size_t>(c * 7 + r * 3) % mix.size()];
        std::string why;
        if (Answered(request, Post(certs, service.port(), request.body), why))
          ++answered;
        else if (failures[c].empty())
          failures[c] = why;
      }
    });
  }
  for (auto& t : clients)
    t.join();
  for (auto& t : slow)
    t.join();

  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
  for (const auto& why : failures)
    EXPECT_TRUE(why.empty()) << why;
  EXPECT_EQ(slowCutOff.load(), 4);
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(Get(certs, service.port(), "/healthz").status, 200);
  // The limits bound what the service holds: 4 MiB of bodies in flight and small pictures. What
  // grows past the warm-up is allocator slack of busier threads, far below this bound; a leak of
  // every request's body or picture would pass it.
  const std::uint64_t grownKiB = service.ResidentKiB() - std::min(baselineKiB, service.ResidentKiB());
  RecordProperty("resident_growth_kib", std::to_string(grownKiB));
  RecordProperty("peak_kib", std::to_string(service.PeakKiB()));
  EXPECT_LE(grownKiB, kAllowedGrowthKiB)
      << "baseline " << baselineKiB << " KiB, peak " << service.PeakKiB() << " KiB";
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

using namespace test;

// A photographed or scanned page: 8 megapixels with two blocks of text on it.
std::string BigPage(const TempDir& dir) {
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "Paragraph line " + std::to_string(i) + " of a large scanned page\n";
  const auto file = dir.path() / "page.png";
  const int status = RunProgram({"convert", "-size", "3264x2448", "xc:white", "-font", "DejaVu-Sans", "-pointsize",
                                 "14", "-fill", "black", "-annotate", "+20+30", text, "-annotate", "+1600+1500", text,
                                 "-alpha", "off", "PNG24:" + file.string()});
  if (status != 0) throw std::runtime_error("convert could not render the page");
  return ReadFileBytes(file);
}

void AskAtOnce(const TestCertificates& certs, int port, const std::string& body, int count) {
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i)
    clients.emplace_back([&] { EXPECT_EQ(Post(certs, port, body).status, 200); });
  for (auto& t : clients)
    t.join();
}

TEST(ServiceMemory, BigPagesGiveTheirMemoryBackWhenDone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine";
#endif
  TempDir dir;
  const TestCertificates certs;
  // The default engine, as a desktop runs it; time enough for four pages on a small machine, since
  // memory is what is measured here.
  ServiceProcess service(certs, {"--workers", "4", "--max-pixels", "10000000", "--time-limit", "55000"});
  // Every engine made first: a listing of many lines from several clients spreads over all four.
  const auto listing = dir.path() / "listing.png";
  std::string lines;
  for (int i = 0; i < 12; ++i)
    lines += "Entry " + std::to_string(i) + " of a listing\n";
  lines.pop_back();
  RenderText({lines, "DejaVu-Sans", 12, "black", "white"}, listing);
  AskAtOnce(certs, service.port(), BuildRequestBody("png", ReadFileBytes(listing)), 8);
  const std::uint64_t beforeKiB = service.ResidentKiB();

  const std::string page = BuildRequestBody("png", BigPage(dir));
  AskAtOnce(certs, service.port(), page, 4);
  const std::uint64_t afterKiB = service.ResidentKiB();
  RecordProperty("before_kib", std::to_string(beforeKiB));
  RecordProperty("after_kib", std::to_string(afterKiB));
  RecordProperty("peak_kib", std::to_string(service.PeakKiB()));
  // Four pages at once take some 400 MiB more at their peak; kept by the allocator, over 200 MiB
  // of it stays.
  EXPECT_LE(afterKiB, beforeKiB + 100u * 1024u)
      << "before " << beforeKiB << " KiB, after " << afterKiB << " KiB, peak " << service.PeakKiB() << " KiB";
}

} // namespace
} // namespace ocrdesk
