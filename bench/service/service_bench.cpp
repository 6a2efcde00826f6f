// Our service against the engine's own command line on the same screen-like crops, with the same
// language data, in one run: character error rate and median time per crop for each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "recognition/https_request.h"
#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

struct Crop {
  std::string name;
  std::string text;
  std::filesystem::path file;
};

struct Theme {
  const char* name;
  const char* ink;
  const char* ground;
};

constexpr Theme kThemes[] = {{"light", "black", "white"},
                             {"dark", "#d4d4d4", "#1e1e1e"},
                             {"grey", "#3c3c3c", "#e8e8e8"},
                             {"blue", "#ffffff", "#2d5f9e"}};

const char* const kLatinFonts[] = {"DejaVu-Sans",      "Nimbus-Sans-Regular",  "DejaVu-Serif",
                                   "DejaVu-Sans-Mono", "Nimbus-Roman-Regular", "URW-Gothic-Book"};
const char* const kCjkFonts[] = {"Noto-Sans-CJK-SC", "Noto-Serif-CJK-SC"};

const char* const kLatin[] = {
    "Open the file menu and choose Save As", "Settings saved to your profile folder",
    "Error 404: the page was not found",     "Downloads 42 items remaining",
    "Last modified 12 March 2024 at 09:41",  "Connected to wireless network office-5G",
    "Battery 87% (2:15 remaining)",          "Search results for invoice 2023-118",
    "Press Ctrl+Shift+T to reopen the tab",  "Update available: version 3.14.2",
    "Your password expires in 5 days",       "git commit -m \"Fix the build\"",
};
const char* const kChinese[] = {"文件已保存到桌面",     "正在识别屏幕上的文字", "请输入用户名和密码",
                                "网络连接已断开",       "设置已更新",           "下载完成，共三个文件",
                                "确定要删除这个文件吗", "今天天气晴朗"};

class Bench {
public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }

  std::vector<Crop> crops;
  TempDir dir;
  TestCertificates certs;
  std::unique_ptr<ServiceProcess> service;

private:
  Bench() {
    int index = 0;
    const auto add = [&](const std::string& text, const char* font, int pixels, const Theme& theme) {
      Crop crop;
      crop.name = std::string(font) + "-" + std::to_string(pixels) + "-" + theme.name;
      crop.text = text;
      crop.file = dir.path() / ("crop" + std::to_string(index++) + ".png");
      RenderText({text, font, pixels, theme.ink, theme.ground}, crop.file);
      crops.push_back(std::move(crop));
    };
    // Sizes 9 to 14 px, every font and theme in turn.
    for (std::size_t i = 0; i < 24; ++i)
      add(kLatin[i % std::size(kLatin)], kLatinFonts[i % std::size(kLatinFonts)], 9 + static_cast<int>(i % 6),
          kThemes[(i / 2) % std::size(kThemes)]);
    for (std::size_t i = 0; i < 12; ++i)
      add(kChinese[i % std::size(kChinese)], kCjkFonts[i % std::size(kCjkFonts)],
          9 + static_cast<int>((i * 5) % 6), kThemes[(i / 2 + 1) % std::size(kThemes)]);
    service = std::make_unique<ServiceProcess>(certs, std::vector<std::string>{"--languages", "chi_sim+eng"});
  }
};

std::string Encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool IsCjk(char32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF) || (cp >= 0x3000 && cp <= 0x303F);
}

// Both outputs are compared the same way: line breaks and runs of blanks count as one blank, and
// blanks next to a CJK character (which the command line puts between every two) are dropped.
std::string Normalise(const std::string& text) {
  std::u32string in = CodePoints(text);
  std::u32string collapsed;
  for (char32_t cp : in) {
    const bool blank = cp == U' ' || cp == U'\n' || cp == U'\r' || cp == U'\t' || cp == U'\f';
    if (blank) {
      if (!collapsed.empty() && collapsed.back() != U' ') collapsed.push_back(U' ');
    } else {
      collapsed.push_back(cp);
    }
  }
  while (!collapsed.empty() && collapsed.back() == U' ')
    collapsed.pop_back();
  std::u32string out;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    if (collapsed[i] == U' ' &&
        ((i > 0 && IsCjk(collapsed[i - 1])) || (i + 1 < collapsed.size() && IsCjk(collapsed[i + 1]))))
      continue;
    out.push_back(collapsed[i]);
  }
  return Encode(out);
}

struct Tally {
  double errors = 0;
  double characters = 0;
  std::vector<double> milliseconds;
  void Add(const Crop& crop, const std::string& read, double ms) {
    const std::string truth = Normalise(crop.text);
    const double length = static_cast<double>(CodePoints(truth).size());
    errors += CharacterErrorRate(truth, Normalise(read)) * length;
    characters += length;
    milliseconds.push_back(ms);
  }
  double Cer() const { return characters > 0 ? errors / characters : 0; }
  double MedianMs() const {
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return 0;
    const std::size_t mid = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }
};

Tally gService;
Tally gCommandLine;

void Report(benchmark::State& state, const Tally& tally) {
  state.counters["cer"] = tally.Cer();
  state.counters["median_ms"] = tally.MedianMs();
  state.counters["crops"] = static_cast<double>(tally.milliseconds.size());
}

void BM_OurService(benchmark::State& state) {
  Bench& bench = Bench::Get();
  HttpsOptions options;
  options.caPem = bench.certs.CaPem();
  for (auto _ : state) {
    gService = {};
    for (const Crop& crop : bench.crops) {
      const std::string body = BuildRequestBody("png", ReadFileBytes(crop.file));
      const auto start = Clock::now();
      const std::string reply = HttpsRequest("localhost", "/aidemo", body,
                                             static_cast<std::uint16_t>(bench.service->port()), options);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      gService.Add(crop, RecognizedText(reply), ms);
    }
  }
  Report(state, gService);
}

void BM_TesseractCommandLine(benchmark::State& state) {
  Bench& bench = Bench::Get();
  for (auto _ : state) {
    gCommandLine = {};
    for (const Crop& crop : bench.crops) {
      int status = 0;
      const auto start = Clock::now();
      const std::string text =
          RunProgramOutput({"tesseract", crop.file.string(), "stdout", "-l", "chi_sim+eng"}, status);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      gCommandLine.Add(crop, status == 0 ? text : std::string(), ms);
    }
  }
  Report(state, gCommandLine);
}

BENCHMARK(BM_OurService)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesseractCommandLine)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  using ocrdesk::gCommandLine;
  using ocrdesk::gService;
  if (!gService.milliseconds.empty() && !gCommandLine.milliseconds.empty())
    std::printf(
        "crops %zu | character error rate: service %.4f, command line %.4f (ratio %.2f) | median ms per "
        "crop: service %.1f, command line %.1f (ratio %.2f)\n",
        gService.milliseconds.size(), gService.Cer(), gCommandLine.Cer(),
        gCommandLine.Cer() > 0 ? gService.Cer() / gCommandLine.Cer() : 0.0, gService.MedianMs(),
        gCommandLine.MedianMs(), gService.MedianMs() / gCommandLine.MedianMs());
  benchmark::Shutdown();
  return 0;
}
