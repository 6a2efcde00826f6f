// The service's picture decoding (JPEG and PNG through the program's own readers) beside
// Leptonica's pixReadMem, which decoded every upload before, on the same files in the same run.
// Leptonica's figure is its decoding alone; the service's includes the conversion to a raster.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <cstdint>
#include <vector>

#include "imaging/jpeg_reader.h"
#include "imaging/png_writer.h"
#include "jpeg_samples.h"
#include "service/pictures/picture.h"
#include "service/wire/request_error.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Smooth colour with a little noise, as a photograph or a screenshot with pictures in it.
ocrdesk::test::JpegSpec Photo(unsigned width, unsigned height) {
  ocrdesk::test::JpegSpec spec;
  spec.width = width;
  spec.height = height;
  spec.quality = 90;
  spec.pixel = [](unsigned x, unsigned y, std::uint8_t* p) {
    const unsigned grain = (x * 7919u + y * 104729u) % 13u;
    p[0] = static_cast<std::uint8_t>((x / 4 + grain) & 0xFF);
    p[1] = static_cast<std::uint8_t>((y / 3 + grain) & 0xFF);
    p[2] = static_cast<std::uint8_t>(((x + y) / 6) & 0xFF);
  };
  return spec;
}

const Bytes& BaselineJpeg() {
  static const Bytes file = ocrdesk::test::EncodeJpeg(Photo(1920, 1080));
  return file;
}

// The same picture as PNG, as a screenshot crop would come.
const Bytes& PhotoPng() {
  static const Bytes file = [] {
    const ocrdesk::DecodedImage image = ocrdesk::JpegPicture::Open(BaselineJpeg()).Decode();
    Bytes rgb;
    rgb.reserve(image.rgba.size() / 4 * 3);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
      rgb.insert(rgb.end(), image.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                 image.rgba.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    Bytes png;
    ocrdesk::WritePng(image.width, image.height, rgb.data(), std::size_t{image.width} * 3, png);
    return png;
  }();
  return file;
}

// 4000 x 4000 progressive with 2000 scans: a tenth of the scans the hostile uploads had.
const Bytes& EndlessScansJpeg() {
  static const Bytes file = [] {
    ocrdesk::test::JpegSpec spec;
    spec.width = spec.height = 4000;
    spec.input = spec.stored = JCS_GRAYSCALE;
    spec.pixel = [](unsigned, unsigned, std::uint8_t* p) { p[0] = 200; };
    return ocrdesk::test::WithRepeatedLastScan(spec, 2000);
  }();
  return file;
}

void ServiceDecoding(benchmark::State& state, const Bytes& (*file)()) {
  ocrdesk::SilenceDecoderMessages();
  const Bytes& bytes = file();
  const ocrdesk::PictureHeader header = ocrdesk::ProbePicture(bytes, 40'000'000);
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(ocrdesk::DecodePicture(bytes, header));
    } catch (const ocrdesk::RequestError&) {
      // the scan limit's refusal is the outcome measured for the hostile file
    }
  }
}

void LeptonicaDecoding(benchmark::State& state, const Bytes& (*file)()) {
  ocrdesk::SilenceDecoderMessages();
  const Bytes& bytes = file();
  for (auto _ : state) {
    Pix* pix = pixReadMem(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(pix);
    pixDestroy(&pix);
  }
}

BENCHMARK_CAPTURE(ServiceDecoding, jpeg_1920x1080, BaselineJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LeptonicaDecoding, jpeg_1920x1080, BaselineJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ServiceDecoding, png_1920x1080, PhotoPng)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LeptonicaDecoding, png_1920x1080, PhotoPng)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ServiceDecoding, progressive_4000x4000_2000_scans, EndlessScansJpeg)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LeptonicaDecoding, progressive_4000x4000_2000_scans, EndlessScansJpeg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
