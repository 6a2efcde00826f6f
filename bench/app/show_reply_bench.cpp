// Showing a reply in Memo1, from its UTF-8 text to the painted box scrolled to its end: the bounded
// text the window shows (TextToShow) beside the whole text handed to the box as it is. Replies: a
// full 4K screen of dense text (270 lines of 640 characters, the same text both ways), unbroken
// lines of growing length, runs of line breaks, and a reply of a million recognised lines read as
// JSON first. The counter peak_MiB is the growth of the
// process's peak resident memory over the run. The whole text is not tried on a line of 1 MiB or
// on 20 million line breaks: about 100 s and 8.6 GB.
#include "TfrmMain.h"
#include "application.h"
#include "recognition/recognition.h"
#include "shown_text.h"

#include <QCoreApplication>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace {

using namespace ocrdesk;

TfrmMain& Window() {
  static TfrmMain* window = [] {
    auto* w = new TfrmMain;
    w->show();
    QCoreApplication::processEvents();
    return w;
  }();
  return *window;
}

std::uint64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

void Show(const QString& text) {
  QPlainTextEdit& memo = *Window().Memo1;
  memo.setPlainText(text);
  memo.viewport()->repaint();
  memo.verticalScrollBar()->setValue(memo.verticalScrollBar()->maximum());
  memo.viewport()->repaint();
}

QString Whole(const std::string& reply) {
  return QString::fromUtf8(reply.data(), static_cast<qsizetype>(reply.size()))
      .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

void Run(benchmark::State& state, const std::string& reply, const std::function<QString(const std::string&)>& text) {
  Show(QString());
  const std::uint64_t beforeKiB = StatusKiB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  for (auto _ : state) {
    Show(text(reply));
    state.PauseTiming();
    Show(QString());
    state.ResumeTiming();
  }
  const std::uint64_t peakKiB = StatusKiB("VmHWM");
  state.counters["peak_MiB"] = static_cast<double>(peakKiB > beforeKiB ? peakKiB - beforeKiB : 0) / 1024.0;
}

std::string DenseScreen() {
  std::string reply;
  for (int line = 0; line < 270; ++line) {
    for (int i = 0; i < 640; ++i) reply += i % 3 ? "字" : "a";
    reply += "\r\n";
  }
  return reply;
}

void Register(const std::string& name, std::string reply, bool alsoWhole) {
  auto shared = std::make_shared<const std::string>(std::move(reply));
  benchmark::RegisterBenchmark(("BM_Show_" + name + "_Bounded").c_str(), [shared](benchmark::State& state) {
    Run(state, *shared, [](const std::string& r) { return TextToShow(r).text; });
  })->Unit(benchmark::kMillisecond);
  if (!alsoWhole) return;
  benchmark::RegisterBenchmark(("BM_Show_" + name + "_Whole").c_str(), [shared](benchmark::State& state) {
    Run(state, *shared, Whole);
  })->Unit(benchmark::kMillisecond);
}

// A reply of the service's form near the program's 64 MiB cap on replies: a million recognised
// lines. Measured from the reply's text, so its reading as JSON counts too.
std::string MillionLineReply() {
  std::string reply = R"({"msg":"success","data":{"words_result":[)";
  const std::string words = "识别出的一行文字，recognised text of one line, 0123456789";
  for (int i = 0; i < 1'000'000; ++i) reply += (i ? ",{\"words\":\"" : "{\"words\":\"") + words + "\"}";
  return reply + "]}}";
}

void RegisterAll() {
  {
    auto reply = std::make_shared<const std::string>(MillionLineReply());
    benchmark::RegisterBenchmark("BM_Show_MillionLineJson_RecognizedAndBounded", [reply](benchmark::State& state) {
      Run(state, *reply, [](const std::string& r) { return TextToShow(RecognizedText(r)).text; });
    })->Unit(benchmark::kMillisecond);
  }
  Register("DenseScreen4K", DenseScreen(), true);
  for (const int length : {16'000, 32'000, 64'000, 128'000})
    Register("UnbrokenLine" + std::to_string(length / 1000) + "k", std::string(static_cast<std::size_t>(length), 'x'), true);
  Register("UnbrokenLine1MiB", std::string(1 << 20, 'x'), false);
  Register("LineBreaks1M", std::string(1'000'000, '\n'), true);
  Register("LineBreaks20M", std::string(20'000'000, '\n'), false);
}

} // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ocrdesk::Application application(argc, argv);
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
