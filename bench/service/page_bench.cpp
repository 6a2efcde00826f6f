// Whole pages read by the PP-OCR engine, our Tesseract engine and Tesseract's own command line in
// one run: full 1920 x 1080 screens drawn by GTK and xterm, two- and three-column pages, and
// 300-dpi scans (bench/service/make_pages.py draws them into the build tree the first time).
// The text must come back in reading order: each page's character error rate is taken on its
// whole text, columns left to right, each top to bottom.
//
//   build/bench/service/page_bench
//
// PAGE_BENCH_KINDS="screen columns" reads only those kinds; PAGE_BENCH_SHOW=1 prints each page's
// text as read; PAGE_BENCH_READERS="ppocr tesseract cli" picks the readers (all by default).
// PP-OCR reads its models from OCRDESK_MODELS, else the user's folder, and is left out, saying so,
// when neither holds them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reading_measures.h"
#include "recognition/https_request.h"
#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

struct Page {
  std::string name;
  std::string kind;
  std::filesystem::path file;
  std::string text;
};

constexpr const char* kKinds[] = {"screen", "columns", "scan"};

bool Wanted(const char* variable, const std::string& word) {
  const char* list = std::getenv(variable);
  if (list == nullptr || list[0] == '\0') return true;
  std::istringstream words(list);
  for (std::string w; words >> w;)
    if (w == word) return true;
  return false;
}

std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page set, drawn on first use; a kind missing from an earlier, partial set is drawn then.
std::vector<Page> LoadPages() {
  const std::filesystem::path folder = OCRDESK_PAGES_DIR;
  std::vector<std::string> missing;
  for (const char* kind : kKinds) {
    if (!Wanted("PAGE_BENCH_KINDS", kind)) continue;
    if (!std::filesystem::exists(folder / kind / "pages.tsv")) missing.push_back(kind);
  }
  for (const std::string& kind : missing) {
    std::fprintf(stderr, "page_bench: drawing the %s pages into %s\n", kind.c_str(), (folder / kind).c_str());
    if (RunProgram({OCRDESK_MAKE_PAGES, (folder / kind).string(), kind}) != 0)
      std::fprintf(stderr, "page_bench: could not draw the %s pages; left out\n", kind.c_str());
  }
  std::vector<Page> pages;
  for (const char* kind : kKinds) {
    if (!Wanted("PAGE_BENCH_KINDS", kind)) continue;
    std::ifstream list(folder / kind / "pages.tsv");
    for (std::string name, k; list >> name >> k;)
      pages.push_back({name, k, folder / kind / (name + ".png"), FileText(folder / kind / (name + ".txt"))});
  }
  return pages;
}

const std::vector<Page>& Pages() {
  static const std::vector<Page> pages = LoadPages();
  return pages;
}

struct Reader {
  std::string name;
  std::map<std::string, bench::Tally> cer;
  std::map<std::string, std::vector<double>> milliseconds;
};

std::vector<Reader> gReaders;

template <typename Read> void Measure(benchmark::State& state, Reader& reader, Read read) {
  const auto& pages = Pages();
  if (pages.empty()) return state.SkipWithError("no pages");
  read(pages.front().file); // the first request makes an engine; it is not what is measured
  for (const Page& page : pages) {
    const auto start = Clock::now();
    const std::string text = read(page.file);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    reader.milliseconds[page.kind].push_back(ms);
    bench::Tally one;
    one.Add(page.text, text);
    reader.cer[page.kind].Add(page.text, text);
    std::fprintf(stderr, "%s %s: CER %.4f, %.0f ms\n", reader.name.c_str(), page.name.c_str(), one.Cer(), ms);
    if (std::getenv("PAGE_BENCH_SHOW") != nullptr) std::fprintf(stderr, "%s\n", text.c_str());
  }
  for (const auto& [kind, tally] : reader.cer) {
    state.counters["cer_" + kind] = tally.Cer();
    state.counters["ms_" + kind] = bench::Median(reader.milliseconds[kind]);
  }
}

const TestCertificates& Certificates() {
  static const TestCertificates certs;
  return certs;
}

void ServiceReader(benchmark::State& state, const char* name, const std::vector<std::string>& options) {
  for (auto _ : state) {
    Reader reader{name, {}, {}};
    ServiceProcess service(Certificates(), options);
    HttpsOptions https;
    https.caPem = Certificates().CaPem();
    Measure(state, reader, [&](const std::filesystem::path& file) {
      return RecognizedText(HttpsRequest("localhost", "/aidemo", BuildRequestBody("png", ReadFileBytes(file)),
                                         static_cast<std::uint16_t>(service.port()), https));
    });
    gReaders.push_back(std::move(reader));
  }
}

void BM_PpOcrEngine(benchmark::State& state) {
  if (!Wanted("PAGE_BENCH_READERS", "ppocr")) return state.SkipWithError("not asked for");
  const std::string models = bench::ModelsFolder();
  if (models.empty()) return state.SkipWithError("no PP-OCR models (set OCRDESK_MODELS)");
  ServiceReader(state, "PP-OCR engine", {"--engine", "ppocr", "--models", models, "--time-limit", "600000"});
}

void BM_TesseractEngine(benchmark::State& state) {
  if (!Wanted("PAGE_BENCH_READERS", "tesseract")) return state.SkipWithError("not asked for");
  ServiceReader(state, "Tesseract engine",
                {"--engine", "tesseract", "--languages", "chi_sim+eng", "--time-limit", "600000"});
}

void BM_TesseractCommandLine(benchmark::State& state) {
  if (!Wanted("PAGE_BENCH_READERS", "cli")) return state.SkipWithError("not asked for");
  for (auto _ : state) {
    Reader reader{"tesseract command line", {}, {}};
    Measure(state, reader, [](const std::filesystem::path& file) {
      int status = 0;
      const std::string text =
          RunProgramOutput({"tesseract", file.string(), "stdout", "-l", "chi_sim+eng"}, status);
      return status == 0 ? text : std::string();
    });
    gReaders.push_back(std::move(reader));
  }
}

BENCHMARK(BM_PpOcrEngine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesseractEngine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TesseractCommandLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintTable() {
  std::map<std::string, int> counts;
  for (const Page& page : Pages())
    ++counts[page.kind];
  std::printf("\npages:");
  for (const auto& [kind, n] : counts)
    std::printf(" %d %s", n, kind.c_str());
  std::printf("\n%-24s %-8s %10s %16s\n", "", "kind", "CER", "median ms/page");
  for (const Reader& r : gReaders)
    for (const auto& [kind, tally] : r.cer)
      std::printf("%-24s %-8s %10.4f %16.0f\n", r.name.c_str(), kind.c_str(), tally.Cer(),
                  bench::Median(r.milliseconds.at(kind)));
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
