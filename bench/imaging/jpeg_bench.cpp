// Opening and decoding a 4000 x 3000 photograph-like JPEG: our reader beside Qt's, on the same bytes.
#include "imaging/jpeg_reader.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <random>

namespace {

// Smooth gradients with fine noise, so the entropy-coded data is about as dense as a camera's.
const std::vector<std::uint8_t>& Photo() {
  // Encoded once, on the first call and before either timed loop, so both readers get identical
  // bytes.
  static const std::vector<std::uint8_t> file = [] {
    constexpr unsigned kWidth = 4000, kHeight = 3000;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the memory itself and enlarges it as
    // needed; the caller has to free it.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Reads in_color_space, so the fields above must be set first; it also resets the quality, so
    // jpeg_set_quality has to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::mt19937 noise(42);
    std::vector<std::uint8_t> row(kWidth * 3);
    // jpeg_write_scanlines advances next_scanline, so the loop keeps no counter of its own.
    while (cinfo.next_scanline < kHeight) {
      const unsigned y = cinfo.next_scanline;
      for (unsigned x = 0; x < kWidth; ++x) {
        // Ranges from -12 to 11 and is shared by the three channels. At x = 3999 red is 254 + 11 =
        // 265, which the clamp holds at 255.
        const int n = static_cast<int>(noise() % 24) - 12;
        row[x * 3] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / kWidth) + n, 0, 255));
        row[x * 3 + 1] =
            static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / kHeight) + n, 0, 255));
        row[x * 3 + 2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x ^ y) & 0xFF) + n, 0, 255));
      }
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // buffer and size are final only after jpeg_finish_compress, and the copy must come before the
    // free.
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
  }();
  return file;
}

void OursOpenAndDecode(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = Photo();
  for (auto _ : state) {
    const ocrdesk::JpegPicture picture = ocrdesk::JpegPicture::Open(file);
    ocrdesk::DecodedImage image = picture.Decode();
    benchmark::DoNotOptimize(image.rgba.data());
  }
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

void QtOpenAndDecode(benchmark::State& state) {
  const std::vector<std::uint8_t>& file = Photo();
  // Wraps the bytes without copying them; they outlive the array because Photo() returns a static.
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()),
                                                   static_cast<qsizetype>(file.size()));
  for (auto _ : state) {
    QImage image = QImage::fromData(bytes, "JPG");
    if (image.isNull()) state.SkipWithError("Qt could not read the JPEG");
    benchmark::DoNotOptimize(image.constBits());
  }
}

// Fifteen repetitions are reported only as aggregates such as mean, median and deviation.
BENCHMARK(OursOpenAndDecode)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(QtOpenAndDecode)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
