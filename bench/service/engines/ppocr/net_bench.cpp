// The PP-OCR networks alone, loaded as the reader loads them, at the input sizes lines, direction
// windows and pictures to detect have, on one thread and on four:
//
//   build/bench/service/ppocr_net_bench [--benchmark_filter=...]
//   build/bench/service/ppocr_net_bench --layers=rec:1072:1   time per layer type, one network
//                                                            (rec or cls), width, threads
//   build/bench/service/ppocr_net_bench --layers=det:1920x1088:1   the same for detection
//
// Models come from OCRDESK_MODELS, else the user's folder. PPOCR_NET_BENCH_MODELS=A:B runs every
// benchmark on each of several folders, so that two rewrites are measured in one run (add
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N to interleave them).
// PPOCR_NET_BENCH_NO_FUSION=1 keeps OpenCV from fusing layers, so each shows its own time, and
// PPOCR_NET_BENCH_EVERY_LAYER=1 adds every layer's time to --layers.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service/engines/ppocr/ppocr_layers.h"
#include "service/engines/ppocr/ppocr_reader.h"

namespace ocrdesk {
namespace {

std::filesystem::path DefaultModels() {
  if (const char* models = std::getenv("OCRDESK_MODELS")) return models;
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::filesystem::path(home) / ".local/share/ocrdesk/models" : std::filesystem::path();
}

std::vector<std::filesystem::path> ModelFolders() {
  const char* list = std::getenv("PPOCR_NET_BENCH_MODELS");
  if (list == nullptr) return {DefaultModels()};
  std::vector<std::filesystem::path> folders;
  std::stringstream in(list);
  for (std::string folder; std::getline(in, folder, ':');)
    if (!folder.empty()) folders.emplace_back(folder);
  return folders;
}

// A line of dark text on a light ground, as the reader hands the networks, at their height.
cv::Mat TextLine(int width) {
  cv::Mat line(48, width, CV_8UC3, cv::Scalar::all(245));
  const std::string text = "Recognition speed 0123456789 the quick brown fox jumps over";
  for (int x = 4; x < width; x += 560)
    cv::putText(line, text, {x, 34}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar::all(20), 2, cv::LINE_AA);
  return LineBlob(line, width);
}

// A page of short lines of dark text on a light ground, as the detection network takes it.
cv::Mat Page(int width, int height) {
  cv::Mat page(height, width, CV_8UC3, cv::Scalar::all(246));
  for (int y = 30; y + 10 < height; y += 22)
    for (int x = 20; x + 400 < width; x += 480)
      cv::putText(page, "Settings item: open the file menu", {x, y}, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                  cv::Scalar::all(32), 1, cv::LINE_AA);
  return cv::dnn::blobFromImage(page, 1.0 / (255.0 * 0.226), cv::Size(), cv::Scalar(123.675, 116.28, 103.53));
}

cv::dnn::Net Load(const std::filesystem::path& file) {
  UsePpOcrLayers();
  cv::dnn::Net net = cv::dnn::readNetFromONNX(file.string());
  // The reader runs detection without OpenCV's fusion.
  if (std::getenv("PPOCR_NET_BENCH_NO_FUSION") != nullptr || file.filename() == "det.onnx") net.enableFusion(false);
  return net;
}

std::filesystem::path NetFile(const std::filesystem::path& folder, const std::string& which) {
  return folder / (which + ".onnx");
}

void BM_Net(benchmark::State& state, std::filesystem::path file) {
  const int width = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  cv::dnn::Net net = Load(file);
  const cv::Mat blob = TextLine(width);
  cv::setNumThreads(threads);
  net.setInput(blob);
  net.forward(); // the first pass allocates and sets up every layer
  for (auto _ : state) {
    net.setInput(blob);
    benchmark::DoNotOptimize(net.forward());
  }
  state.counters["width"] = width;
}

void BM_Detection(benchmark::State& state, std::filesystem::path file) {
  cv::dnn::Net net = Load(file);
  const cv::Mat blob = Page(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  cv::setNumThreads(static_cast<int>(state.range(2)));
  net.setInput(blob);
  net.forward();
  for (auto _ : state) {
    net.setInput(blob);
    benchmark::DoNotOptimize(net.forward());
  }
}

void RegisterAll() {
  for (const std::filesystem::path& folder : ModelFolders()) {
    const std::string tag = folder.filename().string() + "/" ;
    benchmark::RegisterBenchmark(("rec/" + tag).c_str(), BM_Net, NetFile(folder, "rec"))
        ->ArgsProduct({{320, 1072, 2160}, {1, 4}})
        ->ArgNames({"w", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("cls/" + tag).c_str(), BM_Net, NetFile(folder, "cls"))
        ->ArgsProduct({{192}, {1, 4}})
        ->ArgNames({"w", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // A full screen, the same at half size, and a selection of a few lines.
    benchmark::RegisterBenchmark(("det/" + tag).c_str(), BM_Detection, NetFile(folder, "det"))
        ->Args({1920, 1088, 1})
        ->Args({1920, 1088, 4})
        ->Args({960, 544, 4})
        ->Args({928, 256, 1})
        ->ArgNames({"w", "h", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
}

// Time per layer type over `passes` passes, the costliest first, with each layer's share.
int PrintLayers(const std::string& spec) {
  std::string which = "rec";
  int width = 1072, height = 48, threads = 1;
  char name[8] = {};
  if (std::sscanf(spec.c_str(), "%7[a-z]:%dx%d:%d", name, &width, &height, &threads) == 4 ||
      std::sscanf(spec.c_str(), "%7[a-z]:%d:%d", name, &width, &threads) >= 1)
    which = name;
  cv::dnn::Net net = Load(NetFile(DefaultModels(), which));
  cv::setNumThreads(threads);
  const cv::Mat blob = which == "det" ? Page(width, height) : TextLine(width);
  constexpr int passes = 10;
  std::map<std::string, double> byType, byLayer;
  std::map<std::string, int> count;
  double total = 0;
  for (int pass = 0; pass <= passes; ++pass) {
    net.setInput(blob);
    net.forward();
    if (pass == 0) continue;
    std::vector<double> ticks;
    total += static_cast<double>(net.getPerfProfile(ticks));
    const std::vector<std::string> names = net.getLayerNames();
    for (std::size_t i = 0; i < ticks.size() && i < names.size(); ++i) {
      const std::string type = net.getLayer(names[i])->type;
      byType[type] += ticks[i];
      byLayer[type + " " + names[i]] += ticks[i];
      if (pass == 1 && ticks[i] > 0) ++count[type];
    }
  }
  const double ms = 1000.0 / cv::getTickFrequency() / passes;
  std::printf("%s at %d x %d, %d thread(s): %.2f ms a pass\n", which.c_str(), width, height, threads, total * ms);
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [type, t] : byType)
    rows.emplace_back(t, type);
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [t, type] : rows)
    std::printf("  %-22s %4d layers %8.2f ms %5.1f %%\n", type.c_str(), count[type], t * ms, 100 * t / total);
  if (std::getenv("PPOCR_NET_BENCH_EVERY_LAYER") != nullptr) {
    rows.clear();
    for (const auto& [layer, t] : byLayer)
      rows.emplace_back(t, layer);
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& [t, layer] : rows)
      if (t > 0) std::printf("    %-60s %8.3f ms\n", layer.c_str(), t * ms);
  }
  return 0;
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--layers=", 0) == 0) return ocrdesk::PrintLayers(arg.substr(9));
  }
  ocrdesk::RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
