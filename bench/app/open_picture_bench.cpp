// Opening a picture into Image1 (read, decode, first paint) with the program's
// readers beside Qt's own readers for the same files: a 4000 x 3000 JPEG and a
// 1920 x 1080 PNG, made at start-up from the same synthetic photograph.
#include "TfrmMain.h"
#include "application.h"
#include "picture_readers.h"

#include <QDir>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace ocrdesk;

// Smooth gradients with noise and text, so that neither codec meets a trivial picture.
QImage Photograph(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // The fixed seed gives the same pixels on every run, so the codecs always get the same input.
  QRandomGenerator random(7);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      // One noise value serves all three channels, and the mask wraps rather than clamps: in
      // column 3999 of 4000 the red gradient is 3999 * 255 / 4000 = 254, and with noise 23 the sum
      // 277 becomes 21.
      const int noise = static_cast<int>(random.bounded(24));
      row[x] = qRgb((x * 255 / width + noise) & 0xFF, (y * 255 / height + noise) & 0xFF,
                    ((x + y) * 127 / (width + height) + noise) & 0xFF);
    }
  }
  QPainter painter(&image);
  painter.setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 40));
  for (int y = 60; y < height; y += 120)
    painter.drawText(20, y, QStringLiteral("识别 recognised text line %1").arg(y));
  return image;
}

// The paths are good only while dir lives, since QTemporaryDir deletes its directory on
// destruction.
struct Files {
  QTemporaryDir dir;
  QString jpeg, png;
  Files() {
    jpeg = dir.filePath(QStringLiteral("photo.jpg"));
    png = dir.filePath(QStringLiteral("screen.png"));
    Photograph(4000, 3000).save(jpeg, "jpg", 90);
    Photograph(1920, 1080).save(png, "png");
  }
};

// Both pictures are made on the first call, which happens while the argument of Ours or Qts is
// evaluated, so before the timed loop.
Files& TheFiles() {
  static Files files;
  return files;
}

// Needs the Application that main constructs before it runs the benchmarks. The window is never
// deleted, so no widget destructor runs at exit after the Application is gone.
TfrmMain& Window() {
  static TfrmMain* window = [] {
    auto* w = new TfrmMain;
    w->show();
    QCoreApplication::processEvents();
    return w;
  }();
  return *window;
}

void Ours(benchmark::State& state, const QString& path) {
  TfrmMain& window = Window();
  const std::string name = QFile::encodeName(path).toStdString();
  for (auto _ : state) {
    window.Image1->SetPicture(LoadPictureFromFile(name));
    // repaint() paints before it returns, so the paint is timed; update() would only queue it.
    window.Image1->repaint();
  }
}

void Qts(benchmark::State& state, const QString& path) {
  TfrmMain& window = Window();
  for (auto _ : state) {
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) state.SkipWithError("Qt could not read the file");
    window.Image1->SetPicture(std::make_unique<BitmapPicture>(std::move(image)));
    window.Image1->repaint();
  }
}

void BM_OpenJpeg4000x3000_Ours(benchmark::State& state) {
  Ours(state, TheFiles().jpeg);
}
void BM_OpenJpeg4000x3000_QtReader(benchmark::State& state) {
  Qts(state, TheFiles().jpeg);
}
void BM_OpenPng1920x1080_Ours(benchmark::State& state) {
  Ours(state, TheFiles().png);
}
void BM_OpenPng1920x1080_QtReader(benchmark::State& state) {
  Qts(state, TheFiles().png);
}

BENCHMARK(BM_OpenJpeg4000x3000_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJpeg4000x3000_QtReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPng1920x1080_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPng1920x1080_QtReader)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while the application object is constructed, so this default must
  // be in the environment first.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ocrdesk::Application application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
