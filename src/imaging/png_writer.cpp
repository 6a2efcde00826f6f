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

} // namespace

void WritePng(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgb, std::size_t stride,
              std::vector<std::uint8_t>& out) {
  if (width == 0 || height == 0)
    throw std::invalid_argument("WritePng needs a picture of at least 1 x 1 pixels");
  // One row as fed to zlib, the filter-type byte and 3 bytes per pixel, must fit in one call (32 bits).
  const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
  if (rowBytes + 1 > static_cast<std::size_t>(UINT32_MAX)) throw std::length_error("WritePng row too long");

  out.insert(out.end(), kSignature.begin(), kSignature.end());
  const std::uint8_t header[13] = {static_cast<std::uint8_t>(width >> 24),
                                   static_cast<std::uint8_t>(width >> 16),
                                   static_cast<std::uint8_t>(width >> 8),
                                   static_cast<std::uint8_t>(width),
                                   static_cast<std::uint8_t>(height >> 24),
                                   static_cast<std::uint8_t>(height >> 16),
                                   static_cast<std::uint8_t>(height >> 8),
                                   static_cast<std::uint8_t>(height),
                                   8,
                                   2,
                                   0,
                                   0,
                                   0};
  AppendChunk(out, "IHDR", header, sizeof header);

  Deflater deflater;
  z_stream& zs = deflater.stream();
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kIdatSize]);
  const std::unique_ptr<std::uint8_t[]> row(new std::uint8_t[rowBytes + 1]);
  zs.next_out = buffer.get();
  zs.avail_out = kIdatSize;

  // Runs deflate over whatever input is set and cuts its output into full IDAT chunks; what is left in the
  // buffer at the end of the stream becomes the last chunk, so no chunk is ever empty.
  auto pump = [&](int flush) {
    int result;
    do {
      result = deflate(&zs, flush);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("The PNG compressor failed.");
      if (zs.avail_out == 0) {
        AppendChunk(out, "IDAT", buffer.get(), kIdatSize);
        zs.next_out = buffer.get();
        zs.avail_out = kIdatSize;
      }
    } while (flush == Z_FINISH ? result != Z_STREAM_END : zs.avail_in != 0);
  };

  row[0] = kFilterSub;
  std::uint8_t* filtered = row.get() + 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* raw = rgb + static_cast<std::size_t>(y) * stride;
    const std::size_t head = rowBytes < 3 ? rowBytes : 3;
    std::memcpy(filtered, raw, head);
    for (std::size_t i = 3; i < rowBytes; ++i)
      filtered[i] = static_cast<std::uint8_t>(raw[i] - raw[i - 3]);
    zs.next_in = row.get();
    zs.avail_in = static_cast<uInt>(rowBytes + 1);
    pump(Z_NO_FLUSH);
  }
  zs.next_in = nullptr;
  zs.avail_in = 0;
  pump(Z_FINISH);
  const std::size_t left = kIdatSize - zs.avail_out;
  if (left != 0) AppendChunk(out, "IDAT", buffer.get(), left);
  AppendChunk(out, "IEND", nullptr, 0);
}

} // namespace ocrdesk
