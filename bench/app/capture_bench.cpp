// Desktop capture and the PNG of a full-screen crop, beside ImageMagick's `import -window root`,
// which does the same two jobs (grab the root window, write it as PNG) in a process of its own.
//
// Needs an X server; capture_bench.sh runs it on 1920x1080 and 3840x2160 Xvfb screens. The screen is
// first covered with a window of text and pictures, so that the PNG encoders work on content like a
// real desktop's rather than on an empty black screen.

#include "capture_desktop.h"
#include "imaging/png_writer.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace ocrdesk {
namespace {

// Lines of text in several sizes and colours over a light background, a block of photograph-like
// noise and a few flat panels: roughly what a desktop with documents and windows looks like.
QImage DesktopLikePicture(QSize size) {
  QImage picture(size, QImage::Format_RGB32);
  picture.fill(QColor(246, 246, 246));
  QPainter painter(&picture);
  QRandomGenerator random(20261222);
  const int panel_width = size.width() / 5;
  painter.fillRect(0, 0, panel_width, size.height(), QColor(44, 62, 80));
  painter.fillRect(0, 0, size.width(), 32, QColor(52, 101, 164));
  const QRect photo(size.width() * 3 / 5, size.height() / 8, size.width() / 3, size.height() / 3);
  QImage noise(photo.size(), QImage::Format_RGB32);
  for (int y = 0; y < noise.height(); ++y) {
    for (int x = 0; x < noise.width(); ++x) {
      const int base = (x * 255 / noise.width() + y * 255 / noise.height()) / 2;
      const int jitter = static_cast<int>(random.bounded(24));
      noise.setPixel(x, y, qRgb(base, (base + jitter) & 0xFF, 255 - base));
    }
  }
  painter.drawImage(photo.topLeft(), noise);
  const QStringList words = {
      QStringLiteral("recognise"), QStringLiteral("the"),       QStringLiteral("text"),
      QStringLiteral("of"),        QStringLiteral("a"),         QStringLiteral("region"),
      QStringLiteral("截图"),      QStringLiteral("识别"),      QStringLiteral("screen"),
      QStringLiteral("window"),    QStringLiteral("rectangle"), QStringLiteral("文字")};
  for (int y = 48; y < size.height(); y += 22) {
    QFont font;
    font.setPixelSize(12 + static_cast<int>(random.bounded(8)));
    painter.setFont(font);
    painter.setPen(QColor::fromHsv(static_cast<int>(random.bounded(360)), 160, 90));
    QString line;
    while (line.size() < size.width() / 14)
      line += words[static_cast<int>(random.bounded(words.size()))] + u' ';
    painter.drawText(panel_width + 16, y, line);
    painter.setPen(QColor(220, 220, 220));
    painter.drawText(16, y, line.left(20));
  }
  return picture;
}

class Backdrop : public QWidget {
public:
  explicit Backdrop(QRect area)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint),
        picture_(DesktopLikePicture(area.size())) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setGeometry(area);
  }

protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, picture_); }

private:
  QImage picture_;
};

void BM_CaptureDesktop(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<QImage> picture = CaptureDesktop();
    benchmark::DoNotOptimize(picture->constBits());
  }
}

void BM_WritePngFullScreen(benchmark::State& state) {
  const std::unique_ptr<QImage> picture = CaptureDesktop();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> png;
    WritePng(static_cast<std::uint32_t>(picture->width()), static_cast<std::uint32_t>(picture->height()),
             picture->constBits(), static_cast<std::size_t>(picture->bytesPerLine()), png);
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

// What a screenshot costs us from the screen to the bytes to send.
void BM_CaptureAndWritePng(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<QImage> picture = CaptureDesktop();
    std::vector<std::uint8_t> png;
    WritePng(static_cast<std::uint32_t>(picture->width()), static_cast<std::uint32_t>(picture->height()),
             picture->constBits(), static_cast<std::size_t>(picture->bytesPerLine()), png);
    benchmark::DoNotOptimize(png.data());
  }
}

void BM_ImageMagickImportRootPng(benchmark::State& state) {
  QTemporaryDir dir;
  const std::string out = QDir(dir.path()).filePath(QStringLiteral("root.png")).toStdString();
  std::vector<std::string> args = {"import", "-window", "root", out};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "import", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start ImageMagick's import");
      return;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ImageMagick's import failed");
      return;
    }
  }
}

BENCHMARK(BM_CaptureDesktop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePngFullScreen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureAndWritePng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageMagickImportRootPng)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "capture_bench needs an X server (run bench/app/capture_bench.sh)\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  const QRect area = QGuiApplication::primaryScreen()->geometry();
  ocrdesk::Backdrop backdrop(area);
  backdrop.show();
  if (!QTest::qWaitForWindowExposed(&backdrop)) return 2;
  QTest::qWait(300);
  benchmark::AddCustomContext("screen", std::to_string(area.width()) + "x" + std::to_string(area.height()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
