#include "imaging/jpeg_reader.h"

#include "common/error.h"
#include "imaging/jpeg_segments.h"

#include <algorithm>
#include <csetjmp>
#include <optional>
#include <cstdio>
#include <string>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace ocrdesk {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return. We leave through
// longjmp back into Guarded(); only C frames of libjpeg and the trivially destructible frame of the
// guarded lambda lie between, so no destructor is skipped. Throwing through libjpeg instead would
// need the library built with unwind tables, which Debian does not promise.
struct ErrorManager {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  // Our own reason to stop, raised from libjpeg's progress callback; None when libjpeg stopped itself.
  enum class OwnReason { None, TooManyScans } own = OwnReason::None;
  int allowedScans = 0;
};

[[noreturn]] void ExitOnFatalError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Warnings (level -1) and trace messages alike are dropped: a damaged file still shows what libjpeg
// could rebuild, and nothing is written to the terminal.
void IgnoreMessage(j_common_ptr, int) {}
void IgnoreOutput(j_common_ptr) {}

void LimitScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  const int allowed = MaxJpegScans(dinfo->image_width, dinfo->image_height);
  if (dinfo->input_scan_number > allowed) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    err->own = ErrorManager::OwnReason::TooManyScans;
    err->allowedScans = allowed;
    std::longjmp(err->jump, 1);
  }
}

// One libjpeg decompressor over the file's bytes, released on every way out.
class Decompressor {
public:
  explicit Decompressor(const std::vector<std::uint8_t>& file) : file_(&file) {
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = ExitOnFatalError;
    err_.pub.emit_message = IgnoreMessage;
    err_.pub.output_message = IgnoreOutput;
    progress_.progress_monitor = LimitScans;
    // Creation fails only when its first allocation does, and then holds nothing.
    Guarded([&] { jpeg_create_decompress(&cinfo_); });
    created_ = true;
    cinfo_.progress = &progress_;
    cinfo_.mem->max_memory_to_use = kMaxJpegLibraryMemory;
  }
  ~Decompressor() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  jpeg_decompress_struct& info() { return cinfo_; }
  const std::vector<std::uint8_t>& file() const { return *file_; }

  // Runs body, which calls into libjpeg and must hold no object with a destructor, and turns a fatal
  // error of libjpeg into our Error.
  template <class Body> void Guarded(Body&& body) {
    if (setjmp(err_.jump) != 0) {
      if (err_.own == ErrorManager::OwnReason::TooManyScans)
        throw Error(TooManyJpegScansMessage(err_.allowedScans));
      throw Error("JPEG error #" + std::to_string(err_.pub.msg_code));
    }
    body();
  }

private:
  jpeg_decompress_struct cinfo_{};
  ErrorManager err_;
  jpeg_progress_mgr progress_{};
  bool created_ = false;
  const std::vector<std::uint8_t>* file_;
};

void CheckSize(std::uint64_t width, std::uint64_t height) {
  if (width * height > kMaxJpegPixels)
    throw Error("JPEG image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                " pixels)");
}

void ReadHeader(Decompressor& d) {
  d.Guarded([&] {
    jpeg_mem_src(&d.info(), d.file().data(), static_cast<unsigned long>(d.file().size()));
    jpeg_read_header(&d.info(), TRUE);
  });
  CheckSize(d.info().image_width, d.info().image_height);
}

std::uint8_t Scale255(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>((a * b + 127) / 255);
}

} // namespace

int MaxJpegScans(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::max<std::uint64_t>(1, std::uint64_t{width} * height);
  return static_cast<int>(std::clamp<std::uint64_t>(kMaxJpegScanPixels / pixels, 1, kMaxJpegScans));
}

std::string TooManyJpegScansMessage(int allowed) {
  return "JPEG image has more than " + std::to_string(allowed) + " scans";
}

int CountJpegScans(std::span<const std::uint8_t> file, int stopAfter) {
  int scans = 0;
  JpegSegments segments(file);
  while (scans <= stopAfter) {
    const std::optional<JpegSegment> segment = segments.Next();
    if (!segment) break;
    if (segment->marker == 0xDA) ++scans;
  }
  return scans;
}

void CheckJpegScanCount(std::span<const std::uint8_t> file, std::uint32_t width, std::uint32_t height) {
  const int allowed = MaxJpegScans(width, height);
  if (CountJpegScans(file, allowed) > allowed) throw Error(TooManyJpegScansMessage(allowed));
}

JpegPicture JpegPicture::Open(std::vector<std::uint8_t> file) {
  JpegPicture picture(std::move(file));
  Decompressor d(picture.file_);
  ReadHeader(d);
  picture.width_ = d.info().image_width;
  picture.height_ = d.info().image_height;
  return picture;
}

std::uint32_t JpegPicture::Width() const {
  return width_;
}
std::uint32_t JpegPicture::Height() const {
  return height_;
}

DecodedImage JpegPicture::Decode() const {
  Decompressor d(file_);
  ReadHeader(d);
  jpeg_decompress_struct& cinfo = d.info();
  // libjpeg-turbo expands grey and converts YCbCr itself; four-channel files come out as CMYK, which
  // we turn into RGB below. Anything else (two channels, unknown spaces) is libjpeg's to refuse.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  d.Guarded([&] { jpeg_calc_output_dimensions(&cinfo); });
  CheckSize(cinfo.output_width, cinfo.output_height);

  DecodedImage image;
  image.width = cinfo.output_width;
  image.height = cinfo.output_height;
  const std::size_t stride = std::size_t{image.width} * 4;
  image.rgba.resize(stride * image.height);
  std::uint8_t* const pixels = image.rgba.data();

  d.Guarded([&] {
    jpeg_start_decompress(&cinfo);
    // Rows go straight into the picture, up to 16 a call (libjpeg works in bands of at most that).
    JSAMPROW rows[16];
    while (cinfo.output_scanline < cinfo.output_height) {
      const JDIMENSION band = std::min<JDIMENSION>(16, cinfo.output_height - cinfo.output_scanline);
      for (JDIMENSION i = 0; i < band; ++i)
        rows[i] = pixels + stride * (cinfo.output_scanline + i);
      jpeg_read_scanlines(&cinfo, rows, band);
    }
    jpeg_finish_decompress(&cinfo);
  });

  if (cmyk) {
    // Adobe's writers (the only common source of such files) store the channels inverted, 255 being
    // no ink; files without their marker store ink amounts.
    const bool inverted = cinfo.saw_Adobe_marker;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      std::uint8_t* p = pixels + i;
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = Scale255(c, k);
      p[1] = Scale255(m, k);
      p[2] = Scale255(y, k);
      p[3] = 255;
    }
  }
  return image;
}

} // namespace ocrdesk
