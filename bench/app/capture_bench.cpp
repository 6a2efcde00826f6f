// Desktop capture through the session's capture source (the X11 grab on an X server, the desktop
// portal in a Wayland session) and the PNG of a full-screen crop; on X11 beside ImageMagick's
// `import -window root`, which grabs the root window and writes it as PNG in a process of its own; on
// Wayland beside grim, which the portal's wlr backend runs, with and without its PNG encoding.
// BM_ClickToFrozenPicture is the screenshot command from the click to the selection window on screen.
//
// capture_bench.sh runs it on 1920x1080 and 3840x2160 Xvfb screens and headless Sway outputs. The
// screen is first covered with a window of text and pictures, so that the PNG encoders work on content
// like a real desktop's rather than on an empty black screen.

#include "TfrmMain.h"
#include "TfrmScreen.h"
#include "capture_source.h"
#include "imaging/png_reader.h"
#include "imaging/png_writer.h"
#include "memory_stream.h"
#include "shared_objects.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <span>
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

CaptureSource& Source() {
  static const std::unique_ptr<CaptureSource> source = MakeSessionCapture();
  return *source;
}

std::unique_ptr<QImage> CaptureDesktop() {
  return std::make_unique<QImage>(Source().Capture());
}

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

// Runs the program to its end once per iteration; false (with the state's error set) when it fails.
bool RunEachIteration(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError(("cannot start " + args[0]).c_str());
      return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((args[0] + " failed").c_str());
      return false;
    }
  }
  return true;
}

std::string TemporaryFile(const QTemporaryDir& dir, const char* name) {
  return QDir(dir.path()).filePath(QString::fromLatin1(name)).toStdString();
}

void BM_ImageMagickImportRootPng(benchmark::State& state) {
  QTemporaryDir dir;
  RunEachIteration(state, {"import", "-window", "root", TemporaryFile(dir, "root.png")});
}

// What the portal's wlr backend does for each call: grim grabs every output and writes a PNG.
void BM_GrimPng(benchmark::State& state) {
  QTemporaryDir dir;
  RunEachIteration(state, {"grim", TemporaryFile(dir, "out.png")});
}

// The same grab without the PNG encoding: the difference to BM_GrimPng is the backend's encoding.
void BM_GrimPpm(benchmark::State& state) {
  QTemporaryDir dir;
  RunEachIteration(state, {"grim", "-t", "ppm", TemporaryFile(dir, "out.ppm")});
}

// Our side of the portal's answer: decoding a screen-sized PNG as grim writes it (level 6).
void BM_ReadGrimPng(benchmark::State& state) {
  QTemporaryDir dir;
  const std::string path = TemporaryFile(dir, "out.png");
  if (QProcess::execute(QStringLiteral("grim"), {QString::fromStdString(path)}) != 0) {
    state.SkipWithError("grim failed");
    return;
  }
  QFile file(QString::fromStdString(path));
  file.open(QIODevice::ReadOnly);
  const QByteArray bytes = file.readAll();
  for (auto _ : state) {
    DecodedImage image = ReadPng(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                               static_cast<std::size_t>(bytes.size())));
    benchmark::DoNotOptimize(image.rgba.data());
  }
}

// From the click on "截图" to the selection window showing the picture, as the user waits for it
// (the command's fixed 300 ms for the main window to leave the screen included).
void BM_ClickToFrozenPicture(benchmark::State& state) {
  TfrmMain window;
  window.SetCaptureSource(MakeSessionCapture());
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) {
    state.SkipWithError("the main window was never shown");
    return;
  }
  std::chrono::steady_clock::time_point clicked;
  double seconds = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* screen = qobject_cast<TfrmScreen*>(QApplication::activeModalWidget());
    if (screen == nullptr || screen->windowHandle() == nullptr || !screen->windowHandle()->isExposed()) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    screen->close();
  });
  watch.start(0);
  for (auto _ : state) {
    seconds = 0;
    clicked = std::chrono::steady_clock::now();
    window.Button2Click(window.Button2);
    if (seconds == 0) {
      state.SkipWithError("the selection window never showed");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void RegisterBenchmarks(bool wayland) {
  benchmark::RegisterBenchmark("BM_CaptureDesktop", BM_CaptureDesktop)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_WritePngFullScreen", BM_WritePngFullScreen)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CaptureAndWritePng", BM_CaptureAndWritePng)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ClickToFrozenPicture", BM_ClickToFrozenPicture)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  if (wayland) {
    benchmark::RegisterBenchmark("BM_GrimPng", BM_GrimPng)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_GrimPpm", BM_GrimPpm)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_ReadGrimPng", BM_ReadGrimPng)->Unit(benchmark::kMillisecond)->UseRealTime();
  } else {
    benchmark::RegisterBenchmark("BM_ImageMagickImportRootPng", BM_ImageMagickImportRootPng)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  const bool wayland = ocrdesk::InWaylandSession();
  if (!wayland && qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "capture_bench needs a desktop (run bench/app/capture_bench.sh)\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", wayland ? "wayland" : "xcb");
  QApplication application(argc, argv);
  const QRect area = QGuiApplication::primaryScreen()->geometry();
  ocrdesk::Backdrop backdrop(area);
  // A Wayland client cannot place itself; full screen covers the output.
  if (wayland) backdrop.showFullScreen();
  else backdrop.show();
  if (!QTest::qWaitForWindowExposed(&backdrop)) return 2;
  QTest::qWait(300);
  benchmark::AddCustomContext("screen", std::to_string(area.width()) + "x" + std::to_string(area.height()));
  ocrdesk::RegisterBenchmarks(wayland);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
