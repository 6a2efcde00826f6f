// One 1920 x 1080 screenshot full of text through the service, with the lines of the picture read
// on one worker (the peer: how a picture was read before its lines were spread) and on four.
//
//   build/bench/service/screenshot_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The engine is named by the benchmark's second argument (0 Tesseract, 1 PP-OCR); PP-OCR is
// skipped when its models are not in the user's folder.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

const std::string& ScreenshotBody() {
  static const std::string body = [] {
    TempDir dir;
    std::string english, chinese;
    for (int i = 0; i < 24; ++i) {
      english += "Settings item " + std::to_string(i) + ": open the file menu and choose Save As\n";
      chinese += "第" + std::to_string(i) + "项 文件已保存到桌面，请输入用户名和密码\n";
    }
    const auto file = dir.path() / "screen.png";
    if (RunProgram({"convert", "-size", "1920x1080", "xc:#f6f6f6", "-fill", "#202020", "-font", "DejaVu-Sans",
                    "-pointsize", "14", "-annotate", "+30+30", english, "-font", "Noto-Sans-CJK-SC", "-annotate",
                    "+980+30", chinese, "-alpha", "off", "PNG24:" + file.string()}) != 0)
      throw std::runtime_error("convert could not draw the screen");
    return BuildRequestBody("png", ReadFileBytes(file));
  }();
  return body;
}

const TestCertificates& Certificates() {
  static const TestCertificates certs;
  return certs;
}

// One service per engine and worker count, kept for all repetitions: engines are made once.
ServiceProcess* Service(const std::string& engine, int workers) {
  static std::map<std::string, std::unique_ptr<ServiceProcess>> services;
  const std::string key = engine + "/" + std::to_string(workers);
  auto& service = services[key];
  if (!service) {
    try {
      service = std::make_unique<ServiceProcess>(
          Certificates(), std::vector<std::string>{"--engine", engine, "--workers", std::to_string(workers)});
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return service.get();
}

void BM_Screenshot(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const std::string engine = state.range(1) == 0 ? "tesseract" : "ppocr";
  ServiceProcess* service = Service(engine, workers);
  if (!service) {
    state.SkipWithError(("the service does not start with --engine " + engine).c_str());
    return;
  }
  const std::string& body = ScreenshotBody();
  // Every engine made before the clock runs.
  Post(Certificates(), service->port(), body);
  Post(Certificates(), service->port(), body);
  int lines = 0;
  for (auto _ : state) {
    const HttpReply reply = Post(Certificates(), service->port(), body);
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status)).c_str());
      return;
    }
    const auto at = reply.body.find("\"words_result_num\":");
    lines = at == std::string::npos ? 0 : std::stoi(reply.body.substr(at + 19));
  }
  state.counters["lines"] = lines;
  state.SetLabel(engine);
}

BENCHMARK(BM_Screenshot)
    ->ArgNames({"workers", "engine"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace ocrdesk

BENCHMARK_MAIN();
