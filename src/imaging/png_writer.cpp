#include "imaging/png_writer.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace ocrdesk {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Every IDAT but the last carries exactly this much of the zlib stream.
constexpr std::size_t kIdatSize = 65535;
constexpr int kLevel = 7;
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
constexpr std::uint8_t kFilterSub = 1;

void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out.insert(out.end(), bytes, bytes + 4);
}

void AppendChunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t length) {
  AppendBigEndian32(out, static_cast<std::uint32_t>(length));
  const auto* typeBytes = reinterpret_cast<const std::uint8_t*>(type);
  out.insert(out.end(), typeBytes, typeBytes + 4);
  if (length != 0) out.insert(out.end(), data, data + length);
  uLong crc = crc32(0L, typeBytes, 4);
  if (length != 0) crc = crc32(crc, data, static_cast<uInt>(length));
  AppendBigEndian32(out, static_cast<std::uint32_t>(crc));
}

// Owns the deflate state so that it is released on every path, exceptions included.
class Deflater {
public:
  Deflater() {
    const int result =
        deflateInit2(&stream_, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) throw std::runtime_error("The PNG compressor could not be started.");
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  z_stream& stream() { return stream_; }

private:
  z_stream stream_{};
};

// The header of an 8-bit RGB picture without interlacing.
void AppendHeader(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height) {
  std::uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 2, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  AppendChunk(out, "IHDR", header, sizeof header);
}

// The zlib stream of the image data, cut into IDAT chunks as it comes: every chunk but the last is full,
// and what is left in the buffer at the end of the stream becomes the last chunk, so no chunk is ever
// empty.
class IdatWriter {
public:
  explicit IdatWriter(std::vector<std::uint8_t>& out) : out_(out), buffer_(new std::uint8_t[kIdatSize]) {
    z_stream& zs = deflater_.stream();
    zs.next_out = buffer_.get();
    zs.avail_out = kIdatSize;
  }

  void Write(const std::uint8_t* data, std::size_t length) {
    z_stream& zs = deflater_.stream();
    zs.next_in = const_cast<std::uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(length);
    Pump(Z_NO_FLUSH);
  }

  void Finish() {
    z_stream& zs = deflater_.stream();
    zs.next_in = nullptr;
    zs.avail_in = 0;
    Pump(Z_FINISH);
    const std::size_t left = kIdatSize - zs.avail_out;
    if (left != 0) AppendChunk(out_, "IDAT", buffer_.get(), left);
  }

private:
  // Runs deflate over whatever input is set, writing each full buffer out as a chunk.
  void Pump(int flush) {
    z_stream& zs = deflater_.stream();
    int result;
    do {
      result = deflate(&zs, flush);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("The PNG compressor failed.");
      if (zs.avail_out == 0) {
        AppendChunk(out_, "IDAT", buffer_.get(), kIdatSize);
        zs.next_out = buffer_.get();
        zs.avail_out = kIdatSize;
      }
    } while (flush == Z_FINISH ? result != Z_STREAM_END : zs.avail_in != 0);
  }

  std::vector<std::uint8_t>& out_;
  Deflater deflater_;
  const std::unique_ptr<std::uint8_t[]> buffer_;
};

// The Sub filter: each byte less the same byte of the pixel to its left.
void FilterSub(const std::uint8_t* raw, std::size_t rowBytes, std::uint8_t* filtered) {
  const std::size_t head = rowBytes < 3 ? rowBytes : 3;
  std::memcpy(filtered, raw, head);
  for (std::size_t i = 3; i < rowBytes; ++i)
    filtered[i] = static_cast<std::uint8_t>(raw[i] - raw[i - 3]);
}

} // namespace

void WritePng(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgb, std::size_t stride,
              std::vector<std::uint8_t>& out) {
  if (width == 0 || height == 0)
    throw std::invalid_argument("WritePng needs a picture of at least 1 x 1 pixels");
  // One row as fed to zlib, the filter-type byte and 3 bytes per pixel, must fit in one call (32 bits).
  const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
  if (rowBytes + 1 > static_cast<std::size_t>(UINT32_MAX)) throw std::length_error("WritePng row too long");

  out.insert(out.end(), kSignature.begin(), kSignature.end());
  AppendHeader(out, width, height);
  IdatWriter idat(out);
  const std::unique_ptr<std::uint8_t[]> row(new std::uint8_t[rowBytes + 1]);
  row[0] = kFilterSub;
  for (std::uint32_t y = 0; y < height; ++y) {
    FilterSub(rgb + static_cast<std::size_t>(y) * stride, rowBytes, row.get() + 1);
    idat.Write(row.get(), rowBytes + 1);
  }
  idat.Finish();
  AppendChunk(out, "IEND", nullptr, 0);
}

} // namespace ocrdesk
