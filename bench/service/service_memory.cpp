// Resident memory of the service at its default settings, as a desktop uses it: started and not
// yet asked, idle after some use, under 32 requests at once, and idle again after that.
//
//   build/bench/service/service_memory [service options...]
//
// Options are passed to the service (for example --engine tesseract); without any it runs with
// its defaults. RSS and peak come from /proc/PID/status; the peak under load is also sampled.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// The service's figures are in KiB, so 1536 becomes 1.5.
double MiB(std::uint64_t kib) {
  return static_cast<double>(kib) / 1024.0;
}

// A 1920 x 1080 screen full of interface text, English and Chinese lines in turn.
std::string Screenshot(const TempDir& dir) {
  // Each language has its own string because each needs its own font; they are drawn as two
  // columns of 24 lines, starting at x = 30 and x = 980.
  std::string english, chinese;
  for (int i = 0; i < 24; ++i) {
    english += "Settings item " + std::to_string(i) + ": open the file menu and choose Save As\n";
    chinese += "第" + std::to_string(i) + "项 文件已保存到桌面，请输入用户名和密码\n";
  }
  const auto file = dir.path() / "screen.png";
  // convert applies a setting to the operations after it, so each -font must stand before the
  // -annotate it is meant for.
  const int status = RunProgram({"convert", "-size", "1920x1080", "xc:#f6f6f6", "-fill", "#202020", "-font",
                                 "DejaVu-Sans", "-pointsize", "14", "-annotate", "+30+30", english, "-font",
                                 "Noto-Sans-CJK-SC", "-annotate", "+980+30", chinese, "-alpha", "off",
                                 "PNG24:" + file.string()});
  if (status != 0) throw std::runtime_error("convert could not draw the screen");
  return ReadFileBytes(file);
}

// Each call overwrites the same crop.png, so the bytes are read back before returning and calls
// must not overlap.
std::string Crop(const TempDir& dir, const std::string& text, const std::string& font) {
  const auto file = dir.path() / "crop.png";
  RenderText({text, font, 13, "black", "white"}, file);
  return ReadFileBytes(file);
}

// The replies' statuses, as "200 x 12, 504 x 20".
std::string AskAtOnce(const TestCertificates& certs, int port, const std::string& body, int count) {
  // Sized before the threads start, so each client writes its own element without a lock and the
  // vector never moves under them.
  std::vector<int> statuses(static_cast<std::size_t>(count));
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i)
    clients.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = Post(certs, port, body).status; });
  for (auto& t : clients)
    t.join();
  // The map sorts by status, so replies 504, 200, 200 read "200 x 2, 504 x 1" whatever order they
  // came in.
  std::map<int, int> counted;
  for (int status : statuses)
    ++counted[status];
  std::string text;
  for (const auto& [status, n] : counted)
    text += (text.empty() ? "" : ", ") + std::to_string(status) + " x " + std::to_string(n);
  return text;
}

void Report(const char* phase, const ServiceProcess& service) {
  std::printf("%-48s RSS %8.1f MiB   peak so far %8.1f MiB\n", phase, MiB(service.ResidentKiB()),
              MiB(service.PeakKiB()));
}

// The phases build on each other: each report describes the same service process after everything
// sent before it, so moving a request changes the later figures.
int Run(const std::vector<std::string>& options) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, options);
  const int port = service.port();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Report("started, before the first request", service);

  const std::string latin = BuildRequestBody("png", Crop(dir, "Open the file menu and choose Save As", "DejaVu-Sans"));
  const std::string chinese = BuildRequestBody("png", Crop(dir, "正在识别屏幕上的文字", "Noto-Sans-CJK-SC"));
  const std::string screen = BuildRequestBody("png", Screenshot(dir));
  // Five rounds of two crops are the 10 crops named in the report below; keep the two in step.
  for (int i = 0; i < 5; ++i) {
    Post(certs, port, latin);
    Post(certs, port, chinese);
  }
  const auto one = Clock::now();
  const int screenStatus = Post(certs, port, screen).status;
  const auto oneMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - one).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("(one 1920 x 1080 screenshot: status %d, %lld ms)\n", screenStatus, static_cast<long long>(oneMs));
  Report("idle after 10 crops and 1 screenshot", service);

  // Set before the sampler starts, or its loop could end at once.
  std::atomic<bool> loaded{true};
  std::atomic<std::uint64_t> sampledKiB{0};
  std::thread sampler([&] {
    while (loaded) {
      const std::uint64_t now = service.ResidentKiB();
      // Only this thread writes sampledKiB, so a separate compare and store cannot lose a larger
      // value. A spike shorter than the 20 ms between samples can be missed.
      if (now > sampledKiB) sampledKiB = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  // Returns when the last of the 32 is answered, so the time below is that of the whole burst.
  const std::string answered = AskAtOnce(certs, port, screen, 32);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Must be cleared before the join, which would otherwise wait forever.
  loaded = false;
  sampler.join();
  std::printf("32 screenshots at once: statuses %s, all in %lld ms; RSS sampled at most %.1f MiB\n", answered.c_str(),
              static_cast<long long>(ms), MiB(sampledKiB));
  Report("just after the 32", service);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Report("idle 2 s after the 32", service);
  // Only the single screenshot decides the exit code; the statuses under load are printed but do
  // not fail the run.
  return screenStatus == 200 ? 0 : 1;
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  try {
    return ocrdesk::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service_memory: %s\n", e.what());
    return 1;
  }
}
