// The PP-OCR engine, our Tesseract engine and Tesseract's own command line on the same screen-like
// crops in one run: character error rates of Chinese and English apart, median time per crop, one
// 1920 x 1080 screenshot full of text, and the services' resident memory idle and at their peak.
//
//   build/bench/service/service_bench      (SERVICE_BENCH_SHOW=1 prints every crop read wrong)
//
// PP-OCR reads its models from OCRDESK_MODELS, else the user's folder, and is left out, saying so,
// when neither holds them. Crops drawn by real programs (GTK's text view through zenity, xterm)
// need xvfb-run, zenity and xterm, and are left out, saying so, without them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text_lines.h"
#include "recognition/https_request.h"
#include "reading_measures.h"
#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using bench::kChinese;
using bench::kLatin;
using bench::Median;
using bench::ModelsFolder;
using bench::Normalise;
using bench::SortedLines;
using bench::Tally;
using Clock = std::chrono::steady_clock;

struct Crop {
  std::string name;
  std::string text;
  bool chinese = false;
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
const char* const kCjkFonts[] = {"Noto-Sans-CJK-SC", "Noto-Sans-CJK-SC-Bold", "Noto-Serif-CJK-SC"};

// Text as real programs draw it on an X screen: the program is started under Xvfb, given a moment
// to draw, and the part of the screen with the text is taken.
bool CaptureProgram(const std::string& script, const std::filesystem::path& text, const std::filesystem::path& png,
                    const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c", script, "sh",
                                   text.string(), png.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProgram(argv) == 0 && std::filesystem::exists(png);
}

bool HaveProgram(const char* name) {
  return RunProgram({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

class Bench {
public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }

  std::vector<Crop> crops;
  std::filesystem::path screenshot;
  std::string screenshotText;
  TempDir dir;
  TestCertificates certs;
  std::string models = ModelsFolder();

private:
  int index_ = 0;
  std::filesystem::path Next() { return dir.path() / ("crop" + std::to_string(index_++) + ".png"); }

  void Render(const std::string& text, bool chinese, const char* font, int pixels, const Theme& theme) {
    Crop crop{std::string(font) + "-" + std::to_string(pixels) + "-" + theme.name, text, chinese, Next()};
    RenderText({text, font, pixels, theme.ink, theme.ground}, crop.file);
    crops.push_back(std::move(crop));
  }

  void Captured(const std::string& name, const std::string& text, bool chinese, const std::string& script,
                const std::vector<std::string>& extra) {
    const auto textFile = dir.path() / ("text" + std::to_string(index_) + ".txt");
    std::ofstream(textFile) << text << "\n";
    Crop crop{name, text, chinese, Next()};
    if (CaptureProgram(script, textFile, crop.file, extra))
      crops.push_back(std::move(crop));
    else
      std::fprintf(stderr, "service_bench: could not capture %s; left out\n", name.c_str());
  }

  void CaptureRealPrograms() {
    if (!HaveProgram("xvfb-run") || !HaveProgram("zenity") || !HaveProgram("xterm") || !HaveProgram("import")) {
      std::fprintf(stderr, "service_bench: xvfb-run, zenity, xterm or import missing: no crops of real programs\n");
      return;
    }
    const std::string chinese = std::string(kChinese[0]) + "\n" + kChinese[9] + "\n" + kChinese[10];
    const std::string english = std::string(kLatin[0]) + "\n" + kLatin[4] + "\n" + kLatin[8];
    // GTK's text view, centred on the screen without a window manager; the crop is its text area.
    const std::string zenity = "zenity --text-info --filename=\"$1\" --width 600 --height 300 & p=$!; sleep 3; "
                               "import -window root -crop 560x100+356+266 \"$2\"; kill $p";
    Captured("zenity-chinese", chinese, true, zenity, {});
    Captured("zenity-english", english, false, zenity, {});
    // A terminal at several sizes (points at the server's 96 dpi: 9 to 16 pixels).
    const std::string xterm = "xterm -geometry 80x4+0+0 -fa \"$3\" -fs \"$4\" -bg \"#1e1e1e\" -fg \"#d0d0d0\" "
                              "-e sh -c 'cat \"$0\"; sleep 30' \"$1\" & p=$!; sleep 3; "
                              "import -window root -crop \"$5\"+0+0 \"$2\"; kill $p";
    for (const char* points : {"7", "9", "11", "12"}) {
      const int height = 4 * std::atoi(points) * 2;
      Captured(std::string("xterm-chinese-") + points, chinese, true, xterm,
               {"Noto Sans Mono CJK SC", points, "900x" + std::to_string(height)});
      Captured(std::string("xterm-english-") + points, english, false, xterm,
               {"DejaVu Sans Mono", points, "900x" + std::to_string(height)});
    }
  }

  void DrawScreenshot() {
    std::string english, chinese;
    for (int i = 0; i < 24; ++i) {
      english += "Settings item " + std::to_string(i) + ": open the file menu and choose Save As\n";
      chinese += std::string(kChinese[i % std::size(kChinese)]) + "，" + kChinese[(i + 5) % std::size(kChinese)] + "\n";
    }
    screenshot = dir.path() / "screen.png";
    screenshotText = english + chinese;
    if (RunProgram({"convert", "-size", "1920x1080", "xc:#f6f6f6", "-fill", "#202020", "-font", "DejaVu-Sans",
                    "-pointsize", "14", "-annotate", "+30+30", english, "-font", "Noto-Sans-CJK-SC", "-annotate",
                    "+980+30", chinese, "-alpha", "off", "PNG24:" + screenshot.string()}) != 0)
      throw std::runtime_error("convert could not draw the screen");
  }

  Bench() {
    // 9 to 16 px, every font and theme in turn; as many Chinese crops as English ones.
    for (std::size_t i = 0; i < 28; ++i) {
      Render(kLatin[i % std::size(kLatin)], false, kLatinFonts[i % std::size(kLatinFonts)],
             9 + static_cast<int>(i % 8), kThemes[(i / 2) % std::size(kThemes)]);
      Render(kChinese[i % std::size(kChinese)], true, kCjkFonts[i % std::size(kCjkFonts)],
             9 + static_cast<int>((i * 3) % 8), kThemes[(i / 2 + 1) % std::size(kThemes)]);
    }
    CaptureRealPrograms();
    DrawScreenshot();
    if (models.empty()) std::fprintf(stderr, "service_bench: no PP-OCR models (OCRDESK_MODELS): PP-OCR left out\n");
  }
};

// One way of reading pictures, measured on every crop and on the screenshot.
struct Reader {
  std::string name;
  Tally chinese, english, screenshot;
  std::vector<double> milliseconds;
  double screenshotMs = 0;
  std::uint64_t idleKiB = 0, afterKiB = 0, peakKiB = 0; // services only
};

std::vector<Reader> gReaders;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename Read>
void Measure(Reader& reader, Read read) {
  Bench& bench = Bench::Get();
  read(bench.crops.front().file); // the first request makes an engine; it is not what is measured
  for (const Crop& crop : bench.crops) {
    const auto start = Clock::now();
    const std::string text = read(crop.file);
    reader.milliseconds.push_back(Since(start));
    (crop.chinese ? reader.chinese : reader.english).Add(crop.text, text);
    if (std::getenv("SERVICE_BENCH_SHOW") != nullptr && Normalise(crop.text) != Normalise(text))
      std::fprintf(stderr, "%s %s: \"%s\" read as \"%s\"\n", reader.name.c_str(), crop.name.c_str(),
                   crop.text.c_str(), text.c_str());
  }
  const auto start = Clock::now();
  const std::string screen = read(bench.screenshot);
  reader.screenshotMs = Since(start);
  // The screen has two columns, which engines may give row by row or column by column; the lines
  // are compared in sorted order, so that only what was read counts.
  reader.screenshot.Add(SortedLines(bench.screenshotText), SortedLines(screen));
}

void Report(benchmark::State& state, const Reader& reader) {
  state.counters["cer_chinese"] = reader.chinese.Cer();
  state.counters["cer_english"] = reader.english.Cer();
  state.counters["median_ms"] = Median(reader.milliseconds);
  state.counters["screenshot_ms"] = reader.screenshotMs;
  state.counters["crops"] = static_cast<double>(reader.milliseconds.size());
}

// The service at its default settings with the given engine, driven as the program drives it.
void ServiceReader(benchmark::State& state, const char* name, std::vector<std::string> options) {
  Bench& bench = Bench::Get();
  for (auto _ : state) {
    Reader reader;
    reader.name = name;
    ServiceProcess service(bench.certs, options);
    reader.idleKiB = service.ResidentKiB();
    HttpsOptions https;
    https.caPem = bench.certs.CaPem();
    Measure(reader, [&](const std::filesystem::path& file) {
      return RecognizedText(HttpsRequest("localhost", "/aidemo", BuildRequestBody("png", ReadFileBytes(file)),
                                         static_cast<std::uint16_t>(service.port()), https));
    });
    reader.afterKiB = service.ResidentKiB();
    reader.peakKiB = service.PeakKiB();
    Report(state, reader);
    gReaders.push_back(std::move(reader));
  }
}

void BM_PpOcrEngine(benchmark::State& state) {
  Bench& bench = Bench::Get();
  if (bench.models.empty()) return state.SkipWithError("no PP-OCR models (set OCRDESK_MODELS)");
  ServiceReader(state, "PP-OCR engine", {"--engine", "ppocr", "--models", bench.models});
}

void BM_TesseractEngine(benchmark::State& state) {
  ServiceReader(state, "Tesseract engine", {"--engine", "tesseract", "--languages", "chi_sim+eng"});
}

void BM_TesseractCommandLine(benchmark::State& state) {
  for (auto _ : state) {
    Reader reader;
    reader.name = "tesseract command line";
    Measure(reader, [](const std::filesystem::path& file) {
      int status = 0;
      const std::string text = RunProgramOutput({"tesseract", file.string(), "stdout", "-l", "chi_sim+eng"}, status);
      return status == 0 ? text : std::string();
    });
    Report(state, reader);
    gReaders.push_back(std::move(reader));
  }
}

BENCHMARK(BM_PpOcrEngine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesseractEngine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesseractCommandLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintTable() {
  const Bench& bench = Bench::Get();
  const auto chinese = std::count_if(bench.crops.begin(), bench.crops.end(), [](const Crop& c) { return c.chinese; });
  std::printf("\n%zu crops (%ld Chinese, %zu of them drawn by zenity or xterm), one 1920x1080 screenshot\n",
              bench.crops.size(), static_cast<long>(chinese),
              static_cast<std::size_t>(std::count_if(bench.crops.begin(), bench.crops.end(), [](const Crop& c) {
                return c.name.rfind("zenity", 0) == 0 || c.name.rfind("xterm", 0) == 0;
              })));
  std::printf("%-24s %10s %10s %10s %14s %12s %10s %10s %10s\n", "", "CER zh", "CER en", "median ms",
              "screenshot ms", "screen CER", "idle MiB", "after MiB", "peak MiB");
  for (const Reader& r : gReaders)
    std::printf("%-24s %10.4f %10.4f %10.1f %14.0f %12.4f %10.0f %10.0f %10.0f\n", r.name.c_str(), r.chinese.Cer(),
                r.english.Cer(), Median(r.milliseconds), r.screenshotMs, r.screenshot.Cer(), r.idleKiB / 1024.0,
                r.afterKiB / 1024.0, r.peakKiB / 1024.0);
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  ocrdesk::PrintTable();
  benchmark::Shutdown();
  return 0;
}
