#pragma once

// JPEG files made at test time with libjpeg's own encoder, so each test states the picture it reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

namespace ocrdesk::test {

struct JpegSpec {
  unsigned width = 16, height = 8;
  J_COLOR_SPACE input = JCS_RGB;    // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE stored = JCS_YCbCr; // the file's colour space (JCS_YCbCr, JCS_GRAYSCALE, JCS_CMYK, JCS_YCCK)
  bool progressive = false;
  bool adobe_marker = true; // libjpeg writes it for CMYK and YCCK unless told not to
  int quality = 95;
  // The channel values of pixel (x, y), as many as input has components.
  std::function<void(unsigned x, unsigned y, std::uint8_t* out)> pixel;
};

inline std::vector<std::uint8_t> EncodeJpeg(const JpegSpec& spec) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = [](j_common_ptr c) {
    (*c->err->output_message)(c);
    std::abort();
  };
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = spec.width;
  cinfo.image_height = spec.height;
  cinfo.input_components = spec.input == JCS_GRAYSCALE ? 1 : spec.input == JCS_CMYK ? 4 : 3;
  cinfo.in_color_space = spec.input;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, spec.stored);
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  if (spec.progressive) jpeg_simple_progression(&cinfo);
  if (!spec.adobe_marker) cinfo.write_Adobe_marker = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{spec.width} * static_cast<unsigned>(cinfo.input_components));
  while (cinfo.next_scanline < cinfo.image_height) {
    for (unsigned x = 0; x < spec.width; ++x)
      spec.pixel(x, cinfo.next_scanline,
                 row.data() + std::size_t{x} * static_cast<unsigned>(cinfo.input_components));
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> file(buffer, buffer + size);
  std::free(buffer);
  return file;
}

// Offsets of every marker (0xFF followed by a marker code) in the file's marker segments, up to and
// including the first SOS; the entropy-coded data that follows is not walked.
inline std::vector<std::size_t> HeaderMarkerOffsets(const std::vector<std::uint8_t>& f) {
  std::vector<std::size_t> at{0};
  std::size_t p = 2;
  while (p + 4 <= f.size() && f[p] == 0xFF) {
    at.push_back(p);
    const std::size_t length = static_cast<std::size_t>(f[p + 2]) << 8 | f[p + 3];
    if (f[p + 1] == 0xDA) break;
    p += 2 + length;
  }
  return at;
}

// Offset of the n-th (from 0) marker with the given code anywhere in the file.
inline std::size_t FindMarker(const std::vector<std::uint8_t>& f, std::uint8_t code, int n = 0) {
  for (std::size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == code && n-- == 0) return i;
  throw std::runtime_error("marker not found");
}

// The progressive file of spec with its last scan (a refinement) repeated until it has `scans`
// scans: each one walks the whole picture again, as a hostile file's tiny scans do.
inline std::vector<std::uint8_t> WithRepeatedLastScan(JpegSpec spec, int scans) {
  spec.progressive = true;
  const std::vector<std::uint8_t> file = EncodeJpeg(spec);
  const std::size_t eoi = file.size() - 2;
  std::vector<std::size_t> starts;
  for (int n = 0;; ++n) {
    try {
      starts.push_back(FindMarker(file, 0xDA, n));
    } catch (const std::runtime_error&) {
      break;
    }
  }
  const std::vector<std::uint8_t> scan(file.begin() + static_cast<std::ptrdiff_t>(starts.back()),
                                       file.begin() + static_cast<std::ptrdiff_t>(eoi));
  std::vector<std::uint8_t> many(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(eoi));
  for (int i = static_cast<int>(starts.size()); i < scans; ++i)
    many.insert(many.end(), scan.begin(), scan.end());
  many.insert(many.end(), {0xFF, 0xD9});
  return many;
}

} // namespace ocrdesk::test
