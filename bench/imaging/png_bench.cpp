// Our PNG reader and writer beside libpng on the same pictures, in the same run.
#include "imaging/png_reader.h"
#include "imaging/png_writer.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
// Shared by the generators, the encoder and the throughput figures, so a row of RGB is 1920 * 3 =
// 5760 bytes throughout.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// A desktop: flat background, windows with title bars, lines of small dark glyphs on light panels.
Bytes ScreenshotPixels() {
  Bytes rgb(std::size_t{kWidth} * kHeight * 3);
  std::mt19937 random(5);
  // Clips at the right and bottom edges only, so callers may pass sizes that run over: a window at
  // x0 = 1399 with w = 899 would end at 2298 and stops at 1920.
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r,
                  std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < std::min(kHeight, y0 + h); ++y)
      for (std::uint32_t x = x0; x < std::min(kWidth, x0 + w); ++x) {
        std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
  };
  fill(0, 0, kWidth, kHeight, 36, 62, 92);
  // Windows may overlap, and a later one paints over an earlier one.
  for (int window = 0; window < 6; ++window) {
    const std::uint32_t x0 = random() % 1400, y0 = random() % 700, w = 300 + random() % 600,
                        h = 200 + random() % 400;
    fill(x0, y0, w, h, 246, 246, 246);
    // The red part climbs by 3 per row, from 40 to 40 + 27 * 3 = 121 on the last of the 28 rows,
    // so it stays within a byte.
    for (std::uint32_t y = y0; y < std::min(kHeight, y0 + 28); ++y) // gradient title bar
      fill(x0, y, w, 1, static_cast<std::uint8_t>(40 + (y - y0) * 3), 90, 160);
    // Text starts 12 rows below the title bar. Lines are 18 rows apart and glyphs 12 high, leaving
    // 6 blank rows between them; each 8-pixel cell holds a glyph 6 wide.
    for (std::uint32_t line = y0 + 40; line + 12 < std::min(kHeight, y0 + h); line += 18)
      for (std::uint32_t x = x0 + 10; x + 8 < std::min(kWidth, x0 + w - 10); x += 8) {
        if (random() % 7 == 0) continue; // a space between words
        // The random bits form the glyph's 72 pixels: pixel number gy * 6 + gx takes bit number
        // modulo 31, so pixel 31 uses bit 0 again. Rows 1, 4, 7 and 10 stay blank whatever the
        // bits are.
        const std::uint32_t glyph = random();
        for (std::uint32_t gy = 0; gy < 12; ++gy)
          for (std::uint32_t gx = 0; gx < 6; ++gx)
            if ((glyph >> ((gy * 6 + gx) % 31)) & 1u & (gy % 3 != 1))
              fill(x + gx, line + gy, 1, 1, 30, 30, 30);
      }
  }
  return rgb;
}

// Smooth shapes with sensor noise: compresses about as badly as a photograph.
Bytes PhotoPixels() {
  Bytes rgb(std::size_t{kWidth} * kHeight * 3);
  std::mt19937 random(9);
  std::normal_distribution<double> noise(0.0, 4.0);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) {
        // Without noise the value lies within 128 ± 100, that is 28 to 228, so the clamp matters
        // only for extreme noise. The channel number changes the wave frequencies, and each
        // channel draws its own noise, so the three differ.
        const double v = 128 + 60 * std::sin(x * 0.004 * (c + 1) + y * 0.003) +
                         40 * std::cos(y * 0.011 - x * 0.002 * c) + noise(random);
        rgb[(std::size_t{y} * kWidth + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return rgb;
}

// libpng requires that an error handler never return; this one jumps back to the setjmp in
// LibpngEncode or LibpngDecode.
void OnError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Must be passed even though a vector has nothing to flush: given a null flush function, libpng
// may fall back to its own, which treats the I/O pointer as a FILE.
void NoFlush(png_structp) {}

// libpng as a writer; `screenshotSettings` selects ours (level 7, Sub only, IDAT of 65535 bytes),
// otherwise libpng's defaults make an ordinary file to decode.
bool LibpngEncode(bool screenshotSettings, Bytes& out, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  png_infop info = png_create_info_struct(png);
  // An error in a later libpng call lands here with a nonzero result. The jump skips destructors,
  // which is why the vectors belong to the caller and this function has only plain locals. On
  // false, out may hold part of a file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, AppendToVector, NoFlush);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (screenshotSettings) {
    png_set_compression_level(png, 7);
    png_set_compression_mem_level(png, 8);
    png_set_compression_window_bits(png, 15);
    png_set_compression_strategy(png, 0);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    // The buffer size sets the length of the IDAT chunks: 70000 compressed bytes would become
    // chunks of 65535 and 4465.
    png_set_compression_buffer_size(png, 65535);
  }
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The pointers refer into rgb, which must outlive them and not be resized. The const_cast only
// suits libpng's signature; writing does not change the pixels.
std::vector<png_bytep> RowPointers(const Bytes& rgb) {
  std::vector<png_bytep> rows(kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    rows[y] = const_cast<png_bytep>(rgb.data()) + std::size_t{y} * kWidth * 3;
  return rows;
}

struct Source {
  const Bytes* file;
  std::size_t pos;
};
void ReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  // pos never exceeds the size, so the subtraction cannot wrap. png_error does not return, so the
  // copy below runs only when enough bytes are left.
  if (source->file->size() - source->pos < count) png_error(png, "short");
  std::memcpy(out, source->file->data() + source->pos, count);
  source->pos += count;
}

// libpng as a reader, expanded to 8-bit RGBA like ours.
bool LibpngDecode(const Bytes& file, Bytes& rgba, std::vector<png_bytep>& rows) {
  Source source{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, ReadFromMemory);
  png_read_info(png, info);
  // These transformations let other colour types and depths come out as RGBA too; for the 8-bit
  // RGB files used here only the added opaque alpha changes the data.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Has to follow the transformations, so that libpng lays out rows of 4 bytes a pixel, matching
  // the buffer sized below.
  png_read_update_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  // The caller reuses rgba and rows, so after the first iteration these resizes allocate nothing.
  rgba.resize(std::size_t{width} * height * 4);
  rows.resize(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = rgba.data() + std::size_t{y} * width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

const Bytes& Pixels(int which) {
  static const Bytes screenshot = ScreenshotPixels(), photo = PhotoPixels();
  return which == 0 ? screenshot : photo;
}

// The files to decode: written by libpng with its defaults (adaptive filters, level 6, IDAT of 8 KiB).
const Bytes& File(int which) {
  // Both files are encoded on the first call, ahead of the timed loops. A failed encoding throws,
  // and the array then stays uninitialised.
  static const Bytes files[2] = {[] {
                                   Bytes out;
                                   auto rows = RowPointers(Pixels(0));
                                   if (!LibpngEncode(false, out, rows)) throw std::runtime_error("encode");
                                   return out;
                                 }(),
                                 [] {
                                   Bytes out;
                                   auto rows = RowPointers(Pixels(1));
                                   if (!LibpngEncode(false, out, rows)) throw std::runtime_error("encode");
                                   return out;
                                 }()};
  return files[which];
}

// The order must match Pixels() and File(): 0 is the screenshot, 1 the photo.
const char* const kPictureNames[2] = {"screenshot", "photo"};

void BM_DecodeOurs(benchmark::State& state) {
  const Bytes& file = File(static_cast<int>(state.range(0)));
  state.SetLabel(kPictureNames[state.range(0)]);
  for (auto _ : state) {
    ocrdesk::DecodedImage image = ocrdesk::ReadPng(file);
    benchmark::DoNotOptimize(image.rgba.data());
  }
  // Counts decoded RGBA, 1920 * 1080 * 4 = 8294400 bytes an iteration, not the size of the
  // compressed file.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_DecodeLibpng(benchmark::State& state) {
  const Bytes& file = File(static_cast<int>(state.range(0)));
  state.SetLabel(kPictureNames[state.range(0)]);
  Bytes rgba;
  std::vector<png_bytep> rows;
  for (auto _ : state) {
    if (!LibpngDecode(file, rgba, rows)) state.SkipWithError("libpng rejected the file");
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_EncodeOurs(benchmark::State& state) {
  const Bytes& rgb = Pixels(static_cast<int>(state.range(0)));
  state.SetLabel(kPictureNames[state.range(0)]);
  Bytes out;
  for (auto _ : state) {
    // clear() keeps the vector's capacity, so memory grown in one iteration serves the next.
    out.clear();
    ocrdesk::WritePng(kWidth, kHeight, rgb.data(), std::size_t{kWidth} * 3, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["file_bytes"] = static_cast<double>(out.size());
}

void BM_EncodeLibpng(benchmark::State& state) {
  const Bytes& rgb = Pixels(static_cast<int>(state.range(0)));
  state.SetLabel(kPictureNames[state.range(0)]);
  auto rows = RowPointers(rgb);
  Bytes out;
  for (auto _ : state) {
    out.clear();
    if (!LibpngEncode(true, out, rows)) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.data());
  }
  // The size left by the last iteration, to weigh the encoding time against the compression
  // reached.
  state.counters["file_bytes"] = static_cast<double>(out.size());
}

BENCHMARK(BM_DecodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLibpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLibpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
