/*
 * Gives the PNG tests an independent decoder and encoder through libpng, and helpers that build
 * files or take them apart byte by byte. Each libpng run sits in a helper that calls setjmp, while
 * the outer function owns the buffers and the libpng structs and frees the structs whichever way
 * the helper returns. The chunk functions share one layout: 4 bytes of big-endian length, 4 of
 * type, the data, then a CRC over type and data.
 */
#include "png_test_support.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ocrdesk::pngtest {

namespace {

// Serves as both the read pointer and the error pointer of one decode, so the two callbacks share
// it. The file is borrowed and must outlive the decode.
struct LibpngSource {
  const Bytes* file;
  std::size_t pos;
  std::string error;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<LibpngSource*>(png_get_io_ptr(png));
  // pos never passes the file's size, so the subtraction cannot wrap. png_error does not return,
  // so the copy runs only when count bytes are left.
  if (source->file->size() - source->pos < count) png_error(png, "read past the end of the file");
  std::memcpy(out, source->file->data() + source->pos, count);
  source->pos += count;
}

void OnLibpngError(png_structp png, png_const_charp message) {
  auto* source = static_cast<LibpngSource*>(png_get_error_ptr(png));
  source->error = message;
  // libpng requires that an error handler never return. The jump lands at the setjmp in RunLibpng,
  // which then returns false, so the message has to be stored first.
  png_longjmp(png, 1);
}

// A file that libpng accepts with warnings still counts as decoded.
void OnLibpngWarning(png_structp, png_const_charp) {}

// Kept apart from DecodeWithLibpng so that no object with a destructor lives across setjmp.
bool RunLibpng(LibpngSource& source, png_structp png, png_infop info, ReferenceImage& image,
               std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, ReadFromMemory);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // Only pictures without alpha get the 0xFF; alpha from the file or from tRNS is kept.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Has to follow all the transformations above, because the row size read below must be that of
  // the converted rows.
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  // The row pointers are spaced four bytes a pixel, so a longer row would make libpng write beyond
  // its own row.
  if (png_get_rowbytes(png, info) != std::size_t{image.width} * 4) png_error(png, "unexpected row size");
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = image.rgba.data() + std::size_t{y} * image.width * 4;
  png_read_image(png, rows.data());
  // Reads the chunks after the pixels too, so an error libpng raises there also fails the decode.
  png_read_end(png, nullptr);
  return true;
}

} // namespace

ReferenceImage DecodeWithLibpng(const Bytes& file) {
  ReferenceImage image;
  LibpngSource source{&file, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, OnLibpngError, OnLibpngWarning);
  if (png == nullptr) throw std::runtime_error("png_create_read_struct failed");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  image.ok = info != nullptr && RunLibpng(source, png, info, image, rows);
  image.error = source.error;
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  // After an error the width and height may already be set, but a half-filled picture is not
  // handed out.
  if (!image.ok) image.rgba.clear();
  return image;
}

namespace {
// Does no range check: four bytes must exist at offset. Widening each byte before its shift keeps
// a top byte of 0x80 or more out of the sign bit of an int.
std::uint32_t GetBigEndian32(const Bytes& b, std::size_t offset) {
  return (std::uint32_t{b[offset]} << 24) | (std::uint32_t{b[offset + 1]} << 16) |
         (std::uint32_t{b[offset + 2]} << 8) | b[offset + 3];
}
std::uint32_t CrcOf(const std::uint8_t* typeAndData, std::size_t length) {
  return static_cast<std::uint32_t>(crc32(0L, typeAndData, static_cast<uInt>(length)));
}
} // namespace

void PutBigEndian32(Bytes& out, std::size_t offset, std::uint32_t value) {
  out[offset] = static_cast<std::uint8_t>(value >> 24);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 16);
  out[offset + 2] = static_cast<std::uint8_t>(value >> 8);
  out[offset + 3] = static_cast<std::uint8_t>(value);
}

std::vector<ChunkInfo> ListChunks(const Bytes& file) {
  std::vector<ChunkInfo> chunks;
  // Steps over the signature without looking at it. A file under 20 bytes has no room for a chunk
  // and gives an empty list.
  std::size_t pos = 8;
  while (file.size() >= pos + 12) {
    ChunkInfo c;
    c.offset = pos;
    c.length = GetBigEndian32(file, pos);
    // The loop condition keeps this subtraction from wrapping, and comparing with what is left
    // avoids adding an unchecked length to pos. A chunk at 8 with 13 data bytes fits in 25, so the
    // next starts at 33.
    if (c.length > file.size() - pos - 12) break;
    c.type.assign(file.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                  file.begin() + static_cast<std::ptrdiff_t>(pos + 8));
    c.crcOk = CrcOf(file.data() + pos + 4, c.length + 4) == GetBigEndian32(file, pos + 8 + c.length);
    chunks.push_back(c);
    pos += 12 + std::size_t{c.length};
  }
  return chunks;
}

Bytes Chunk(const std::string& type, const Bytes& data) {
  Bytes out(12 + data.size());
  PutBigEndian32(out, 0, static_cast<std::uint32_t>(data.size()));
  std::memcpy(out.data() + 4, type.data(), 4);
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + 8, data.data(), data.size());
  PutBigEndian32(out, 8 + data.size(), CrcOf(out.data() + 4, data.size() + 4));
  return out;
}

Bytes PngFile(const std::vector<Bytes>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Bytes& c : chunks)
    out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Values are written unchecked, so a test can ask for an invalid header. Bytes 10 and 11, the
// compression and filter methods, stay zero.
Bytes Ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colorType,
           std::uint8_t interlace) {
  Bytes data(13);
  PutBigEndian32(data, 0, width);
  PutBigEndian32(data, 4, height);
  data[8] = depth;
  data[9] = colorType;
  data[12] = interlace;
  return Chunk("IHDR", data);
}

Bytes Deflate(const Bytes& raw, int level) {
  // The bound covers the worst case, so the buffer is big enough at any level. compress2 then
  // replaces size with the real length, to which the buffer is cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

Bytes Inflate(const Bytes& stream) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit failed");
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  Bytes out;
  int result = Z_OK;
  // A truncated stream ends the loop too, since inflate reports Z_BUF_ERROR once it can make no
  // progress. Bytes left after the stream's end are caught by consumedAll.
  while (result == Z_OK) {
    std::uint8_t buffer[16384];
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    result = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
  }
  const bool consumedAll = zs.avail_in == 0;
  inflateEnd(&zs);
  if (result != Z_STREAM_END || !consumedAll) throw std::runtime_error("not one complete zlib stream");
  return out;
}

Bytes IdatStream(const Bytes& file) {
  Bytes stream;
  for (const ChunkInfo& c : ListChunks(file))
    if (c.type == "IDAT")
      stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(c.offset + 8),
                    file.begin() + static_cast<std::ptrdiff_t>(c.offset + 8 + c.length));
  return stream;
}

// The length field must already be right and the whole chunk must lie within the file, as neither
// is checked.
void FixCrc(Bytes& file, std::size_t offset) {
  const std::uint32_t length = GetBigEndian32(file, offset);
  PutBigEndian32(file, offset + 8 + length, CrcOf(file.data() + offset + 4, std::size_t{length} + 4));
}

} // namespace ocrdesk::pngtest

namespace ocrdesk::pngtest {

std::size_t LibpngPicture::RowBytes() const {
  const int channels = colorType == 0 || colorType == 3 ? 1 : colorType == 4 ? 2 : colorType == 2 ? 3 : 4;
  // Rounds the row's bits up to whole bytes: 3 gray pixels of 4 bits are 12 bits, and (12 + 7) / 8
  // gives 2.
  return (std::size_t{width} * channels * depth + 7) / 8;
}

namespace {
void AppendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Must be passed even though it does nothing: with a null flush function libpng falls back to one
// that treats the output pointer as a FILE.
void NoFlush(png_structp) {}

bool RunLibpngWriter(png_structp png, png_infop info, const LibpngPicture& picture, Bytes& out,
                     std::vector<png_bytep>& rows, std::vector<png_color>& palette) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, AppendToBytes, NoFlush);
  png_set_IHDR(png, info, picture.width, picture.height, picture.depth, picture.colorType,
               picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  if (picture.colorType == 3) {
    // The bound leaves out an incomplete last triple, so 7 palette bytes give 2 colours.
    for (std::size_t i = 0; i + 2 < picture.palette.size(); i += 3)
      palette.push_back({picture.palette[i], picture.palette[i + 1], picture.palette[i + 2]});
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!picture.transparency.empty()) {
    // Gray needs 2 bytes of transparency and RGB needs 6, read as big-endian 16-bit samples
    // without a length check. For a palette the bytes go to libpng as an alpha list instead.
    png_color_16 key{};
    const Bytes& t = picture.transparency;
    if (picture.colorType == 0) key.gray = static_cast<png_uint_16>((t[0] << 8) | t[1]);
    if (picture.colorType == 2) {
      key.red = static_cast<png_uint_16>((t[0] << 8) | t[1]);
      key.green = static_cast<png_uint_16>((t[2] << 8) | t[3]);
      key.blue = static_cast<png_uint_16>((t[4] << 8) | t[5]);
    }
    png_set_tRNS(png, info, picture.colorType == 3 ? t.data() : nullptr,
                 picture.colorType == 3 ? static_cast<int>(t.size()) : 0, &key);
  }
  png_write_info(png, info);
  const std::size_t rowBytes = picture.RowBytes();
  rows.resize(picture.height);
  for (std::uint32_t y = 0; y < picture.height; ++y)
    rows[y] = const_cast<png_bytep>(picture.rows.data()) + y * rowBytes;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}
} // namespace

Bytes EncodeWithLibpng(const LibpngPicture& picture) {
  // The row pointers are worked out from RowBytes, so shorter data would be read past its end.
  if (picture.rows.size() != picture.RowBytes() * picture.height)
    throw std::invalid_argument("row data size");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  std::vector<png_bytep> rows;
  std::vector<png_color> palette;
  const bool ok = RunLibpngWriter(png, info, picture, out, rows, palette);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("libpng could not write the picture");
  return out;
}

} // namespace ocrdesk::pngtest
