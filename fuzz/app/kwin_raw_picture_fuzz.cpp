// KWin's raw screenshot as the program meets it: the first 20 bytes are the answer's width,
// height, stride and format (four bytes each, little-endian) and whether it says "raw" (the low
// bit of the fifth word); the rest is what came through the pipe.
#include "kwin_capture.h"

#include <QGuiApplication>
#include <QImage>
#include <QVariantMap>

#include <cstdint>
#include <cstring>
#include <span>

namespace {

std::uint32_t Word(const std::uint8_t* data, int n) {
  std::uint32_t word = 0;
  std::memcpy(&word, data + 4 * n, 4);
  return word;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QGuiApplication application(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 20) return 0;
  QVariantMap results;
  results.insert(QStringLiteral("type"), (Word(data, 4) & 1) != 0 ? QStringLiteral("raw") : QStringLiteral("png"));
  results.insert(QStringLiteral("width"), Word(data, 0));
  results.insert(QStringLiteral("height"), Word(data, 1));
  results.insert(QStringLiteral("stride"), Word(data, 2));
  results.insert(QStringLiteral("format"), Word(data, 3));
  // The fuzzer's inputs are small; so is its limit, so that accepted layouts are read, not refused.
  const std::optional<ocrdesk::RawPictureLayout> layout = ocrdesk::RawLayoutOf(results, 1 << 20);
  if (!layout) return 0;
  const std::span<const std::uint8_t> pipe(data + 20, size - 20);
  const QImage picture = ocrdesk::PictureFromRaw(*layout, pipe);
  if (pipe.size() < layout->bytes && !picture.isNull()) std::abort();
  if (!picture.isNull() && (picture.width() != layout->width || picture.height() != layout->height)) std::abort();
  return 0;
}
