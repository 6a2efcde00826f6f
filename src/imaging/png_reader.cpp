#include "imaging/png_reader.h"

#include "common/error.h"
#include "imaging/png_unfilter.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace ocrdesk {
namespace {

// The messages a user sees. The first group are the tool's established texts, kept word for word (their
// spelling included); the second names the faults those texts do not cover, in the same voice.
constexpr char kBadSignature[] =
    "The file being readed is not a valid \"Portable Network Graphics\" image because it contains an invalid "
    "header. This file may be corruped, try obtaining it again.";
constexpr char kHeaderNotFirst[] =
    "This \"Portable Network Graphics\" image is not supported or it might be invalid.\r\n(IHDR chunk is not "
    "the first)";
constexpr char kHeaderTooShort[] =
    "The \"Portable Network Graphics\" image could not be loaded because one of its "
    "main piece of data (ihdr) might be corrupted";
// Followed by the side limit and kSizeOverLimitEnd.
constexpr char kSizeOverLimit[] = "This \"Portable Network Graphics\" image is not supported because either "
                                  "it's width or height exceeds the "
                                  "maximum size, which is ";
constexpr char kSizeOverLimitEnd[] = " pixels length.";
constexpr char kUnknownCompression[] = "This \"Portable Network Graphics\" image is encoded with an unknown "
                                       "compression scheme which could not be decoded.";
constexpr char kUnknownInterlace[] =
    "This \"Portable Network Graphics\" image uses an unknown interlace scheme which could not be decoded.";
constexpr char kBadCrc[] = "This \"Portable Network Graphics\" image is not valid because it contains "
                           "invalid pieces of data (crc error)";
constexpr char kUnknownCritical[] =
    "This \"Portable Network Graphics\" image contains an unknown critical part which could not be decoded.";
constexpr char kInvalidPalette[] = "The \"Portable Network Graphics\" image contains an invalid palette.";
constexpr char kMissingParts[] =
    "This \"Portable Network Graphics\" image is invalid because it has missing image parts.";
constexpr char kInflateFailed[] =
    "Could not decompress the image because it contains invalid compressed data.\r\n Description: ";
constexpr char kUnexpectedEnd[] = "This \"Portable Network Graphics\" image is invalid because the decoder "
                                  "found an unexpected end of the file.";
constexpr char kNoData[] = "This \"Portable Network Graphics\" image contains no data.";

constexpr char kSecondHeader[] =
    "This \"Portable Network Graphics\" image is invalid because it contains more than one header (ihdr).";
constexpr char kZeroSize[] =
    "This \"Portable Network Graphics\" image is invalid because its width or height is zero.";
constexpr char kUnknownFilterMethod[] =
    "This \"Portable Network Graphics\" image uses an unknown filter method which could not be decoded.";
constexpr char kUnknownColorType[] =
    "This \"Portable Network Graphics\" image uses an unknown color type which could not be decoded.";
constexpr char kBadBitDepth[] =
    "This \"Portable Network Graphics\" image uses a bit depth which its color type does not allow.";
// Followed by the pixel limit and " pixels."
constexpr char kTooLarge[] = "This \"Portable Network Graphics\" image is too large to be loaded: it holds "
                             "more than ";
constexpr char kNoPalette[] =
    "This \"Portable Network Graphics\" image is invalid because it uses a palette but contains none.";
constexpr char kIndexOutOfRange[] =
    "This \"Portable Network Graphics\" image is invalid because a pixel refers "
    "to a palette entry that does not exist.";
constexpr char kDataTooShort[] =
    "This \"Portable Network Graphics\" image is invalid because its compressed image "
    "data ends before the last row.";
constexpr char kUnknownRowFilter[] =
    "This \"Portable Network Graphics\" image is invalid because a row uses an unknown filter type.";

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

[[noreturn]] void Reject(const char* message) {
  throw Error(message);
}

[[noreturn]] void RejectInflate(int zlibResult) {
  const char* description;
  switch (zlibResult) {
  case Z_VERSION_ERROR:
    description = "incompatible version (-6)";
    break;
  case Z_BUF_ERROR:
    description = "buffer error (-5)";
    break;
  case Z_MEM_ERROR:
    description = "insufficient memory (-4)";
    break;
  case Z_STREAM_ERROR:
    description = "stream error (-2)";
    break;
  case Z_ERRNO:
    description = "file error (-1)";
    break;
  default:
    // A preset dictionary (Z_NEED_DICT) has no place in image data, so it is bad data like any other.
    description = "data error (-3)";
    break;
  }
  throw Error(std::string(kInflateFailed) + description);
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t BigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

constexpr std::uint32_t ChunkType(const char (&name)[5]) {
  return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
         (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}
constexpr std::uint32_t kIHDR = ChunkType("IHDR");
constexpr std::uint32_t kPLTE = ChunkType("PLTE");
constexpr std::uint32_t kIDAT = ChunkType("IDAT");
constexpr std::uint32_t kIEND = ChunkType("IEND");
constexpr std::uint32_t ktRNS = ChunkType("tRNS");

enum ColorType : std::uint8_t { kGray = 0, kRgb = 2, kIndexed = 3, kGrayAlpha = 4, kRgba = 6 };

struct Header {
  std::uint32_t width = 0, height = 0;
  std::uint8_t depth = 0, colorType = 0, interlace = 0;
  unsigned channels = 0;
};

unsigned ChannelsOf(std::uint8_t colorType) {
  switch (colorType) {
  case kGray:
  case kIndexed:
    return 1;
  case kGrayAlpha:
    return 2;
  case kRgb:
    return 3;
  case kRgba:
    return 4;
  default:
    return 0;
  }
}

bool DepthAllowed(std::uint8_t colorType, std::uint8_t depth) {
  switch (colorType) {
  case kGray:
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
  case kIndexed:
    return depth == 1 || depth == 2 || depth == 4 || depth == 8;
  default:
    return depth == 8 || depth == 16;
  }
}

// A reduced picture of the image: one of the seven Adam7 passes, or the whole image when not interlaced.
struct Pass {
  std::uint32_t x0, y0, dx, dy, width, height;
};

int PassCount(const Header& h) {
  return h.interlace ? 7 : 1;
}

Pass PassOf(const Header& h, int index) {
  if (!h.interlace) return {0, 0, 1, 1, h.width, h.height};
  static constexpr std::uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr std::uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  const auto count = [](std::uint32_t size, std::uint32_t start, std::uint32_t step) {
    return size > start ? (size - start + step - 1) / step : 0;
  };
  return {x0[index],
          y0[index],
          dx[index],
          dy[index],
          count(h.width, x0[index], dx[index]),
          count(h.height, y0[index], dy[index])};
}

std::uint64_t RowBytes(const Header& h, std::uint32_t width) {
  return (std::uint64_t{width} * h.channels * h.depth + 7) / 8;
}

// Bytes of filtered image data the header asks for: per row of every pass, a filter byte and the samples.
std::uint64_t FilteredSize(const Header& h) {
  std::uint64_t total = 0;
  for (int i = 0; i < PassCount(h); ++i) {
    const Pass p = PassOf(h, i);
    if (p.width != 0 && p.height != 0) total += std::uint64_t{p.height} * (1 + RowBytes(h, p.width));
  }
  return total;
}

// Turns one unfiltered row into RGBA pixels `step` pixels apart (more than 1 in the Adam7 passes).
class RowConverter {
public:
  RowConverter(const Header& h, const std::array<std::uint8_t, 768>& palette, unsigned paletteSize,
               const std::array<std::uint8_t, 256>& paletteAlpha, bool haveKey, const std::uint16_t (&key)[3])
      : h_(h), haveKey_(haveKey) {
    const std::uint16_t mask = h.depth == 16 ? 0xFFFF : static_cast<std::uint16_t>((1u << h.depth) - 1);
    for (int i = 0; i < 3; ++i)
      key_[i] = static_cast<std::uint16_t>(key[i] & mask);
    if (h.colorType == kIndexed) {
      entries_ = paletteSize;
      for (unsigned i = 0; i < paletteSize; ++i) {
        lut_[4 * i] = palette[3 * i];
        lut_[4 * i + 1] = palette[3 * i + 1];
        lut_[4 * i + 2] = palette[3 * i + 2];
        lut_[4 * i + 3] = paletteAlpha[i];
      }
    } else if (h.colorType == kGray && h.depth <= 8) {
      entries_ = 1u << h.depth;
      const unsigned scale = 255 / mask;
      for (unsigned v = 0; v < entries_; ++v) {
        const auto g = static_cast<std::uint8_t>(v * scale);
        lut_[4 * v] = lut_[4 * v + 1] = lut_[4 * v + 2] = g;
        lut_[4 * v + 3] = (haveKey_ && v == key_[0]) ? 0 : 255;
      }
    }
    useTable_ = h.colorType == kIndexed || (h.colorType == kGray && h.depth <= 8);
    // Indices past the palette can only occur when the palette is shorter than the depth can address; an
    // empty palette has no index at all.
    checkIndex_ = h.colorType == kIndexed && entries_ < (1u << h.depth);
  }

  // 8-bit RGB without a transparent colour: the screenshot case, which has a fused path.
  bool OpaqueRgb() const { return h_.colorType == kRgb && h_.depth == 8 && !haveKey_; }

  void Convert(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst, std::size_t step) const {
    const std::size_t dstStep = 4 * step;
    if (useTable_) {
      ConvertIndexed(src, count, dst, dstStep);
      return;
    }
    switch (h_.colorType) {
    case kGray: // 16-bit only; narrower gray goes through the table
      ConvertGray16(src, count, dst, dstStep);
      return;
    case kRgb:
      if (h_.depth == 8 && !haveKey_) {
        ExpandRgbToOpaqueRgba(src, count, dst, step);
        return;
      }
      ConvertRgb(src, count, dst, dstStep);
      return;
    case kGrayAlpha:
      ConvertGrayAlpha(src, count, dst, dstStep);
      return;
    default: // RGBA
      if (h_.depth == 8 && step == 1) {
        std::memcpy(dst, src, std::size_t{count} * 4);
        return;
      }
      ConvertRgba(src, count, dst, dstStep);
      return;
    }
  }

private:
  // Bytes per sample: 16-bit samples keep their high byte.
  std::size_t Sample() const { return h_.depth == 16 ? 2 : 1; }

  void ConvertGray16(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst,
                     std::size_t dstStep) const {
    for (std::uint32_t i = 0; i < count; ++i, src += 2, dst += dstStep) {
      dst[0] = dst[1] = dst[2] = src[0];
      dst[3] = (haveKey_ && BigEndian16(src) == key_[0]) ? 0 : 255;
    }
  }

  void ConvertRgb(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst,
                  std::size_t dstStep) const {
    const bool wide = h_.depth == 16;
    const std::size_t sample = Sample();
    for (std::uint32_t i = 0; i < count; ++i, src += 3 * sample, dst += dstStep) {
      dst[0] = src[0];
      dst[1] = src[sample];
      dst[2] = src[2 * sample];
      bool transparent;
      if (wide)
        transparent = haveKey_ && BigEndian16(src) == key_[0] && BigEndian16(src + 2) == key_[1] &&
                      BigEndian16(src + 4) == key_[2];
      else
        transparent = haveKey_ && src[0] == key_[0] && src[1] == key_[1] && src[2] == key_[2];
      dst[3] = transparent ? 0 : 255;
    }
  }

  void ConvertGrayAlpha(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst,
                        std::size_t dstStep) const {
    const std::size_t sample = Sample();
    for (std::uint32_t i = 0; i < count; ++i, src += 2 * sample, dst += dstStep) {
      dst[0] = dst[1] = dst[2] = src[0];
      dst[3] = src[sample];
    }
  }

  void ConvertRgba(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst,
                   std::size_t dstStep) const {
    const std::size_t sample = Sample();
    for (std::uint32_t i = 0; i < count; ++i, src += 4 * sample, dst += dstStep) {
      dst[0] = src[0];
      dst[1] = src[sample];
      dst[2] = src[2 * sample];
      dst[3] = src[3 * sample];
    }
  }

  void ConvertIndexed(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst,
                      std::size_t dstStep) const {
    unsigned highest = 0;
    if (h_.depth == 8) {
      for (std::uint32_t i = 0; i < count; ++i, dst += dstStep) {
        const unsigned v = src[i];
        highest = std::max(highest, v);
        std::memcpy(dst, &lut_[4 * v], 4);
      }
    } else {
      const unsigned depth = h_.depth, mask = (1u << depth) - 1;
      for (std::uint32_t i = 0; i < count; ++i, dst += dstStep) {
        const std::size_t bit = std::size_t{i} * depth;
        const unsigned v = (src[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
        highest = std::max(highest, v);
        std::memcpy(dst, &lut_[4 * v], 4);
      }
    }
    if (checkIndex_ && highest >= entries_) Reject(kIndexOutOfRange);
  }

  const Header& h_;
  bool haveKey_;
  std::uint16_t key_[3] = {};
  unsigned entries_ = 0;
  bool useTable_ = false, checkIndex_ = false;
  std::array<std::uint8_t, 1024> lut_{};
};

// Inflates the image data as the IDAT chunks arrive, in large steps, and undoes each row's filter as soon as
// the row is complete.
//
// Without interlacing, a window of two rows and kStep bytes slides over the stream and finished rows go
// straight into the picture, whose memory is reserved once for as many rows as the file can hold: a small
// file claiming a big picture gets no further than its data. With Adam7 the passes scatter over the whole
// picture, so the unfiltered rows are kept until the data is complete and converted then; that buffer
// starts no larger than the file can inflate to and grows only as data really arrives.
//
// The two-byte zlib header is checked here and the deflate data inflated raw: the Adler-32 at the end is
// not computed, since every chunk's CRC already guards the bytes and the sum costs a tenth of the decoding
// time. Once the header's worth of data is out, the rest of the stream is not looked at.
class PixelData {
public:
  PixelData(const Header& h, const RowConverter& converter, DecodedImage& image, std::size_t fileSize)
      : h_(h), converter_(converter), image_(image), streaming_(!h.interlace), expected_(FilteredSize(h)),
        bpp_(std::max<std::size_t>(1, h.channels * h.depth / 8)) {
    const auto widestRow = static_cast<std::size_t>(RowBytes(h, h.width));
    zeroRow_.reset(new std::uint8_t[widestRow]());
    // Deflate turns one input byte into at most 1032 output bytes.
    const std::uint64_t reachable = std::uint64_t{fileSize} * 1032 + 1024;
    if (streaming_) {
      capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(expected_, 2 * (widestRow + 1) + kStep));
      const std::uint64_t rows = std::min<std::uint64_t>(h.height, reachable / (widestRow + 1) + 1);
      image_.rgba.reserve(static_cast<std::size_t>(rows * h.width * 4));
    } else {
      capacity_ = static_cast<std::size_t>(std::min(expected_, reachable));
    }
    buffer_.reset(new std::uint8_t[capacity_]);
    StartPass(0);
    const int result = inflateInit2(&stream_, -15);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) RejectInflate(result);
  }
  ~PixelData() { inflateEnd(&stream_); }
  PixelData(const PixelData&) = delete;
  PixelData& operator=(const PixelData&) = delete;

  bool Complete() const { return inflated_ == expected_; }

  void Feed(const std::uint8_t* data, std::uint32_t length) {
    while (headerBytes_ < 2 && length != 0) {
      header_[headerBytes_++] = *data++;
      --length;
      if (headerBytes_ == 2) CheckZlibHeader();
    }
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = length;
    while (stream_.avail_in != 0 && inflated_ != expected_) {
      if (filled_ == capacity_) MakeRoom();
      const std::size_t room = static_cast<std::size_t>(
          std::min<std::uint64_t>({capacity_ - filled_, expected_ - inflated_, kStep}));
      stream_.next_out = buffer_.get() + filled_;
      stream_.avail_out = static_cast<uInt>(room);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t made = room - stream_.avail_out;
      filled_ += made;
      inflated_ += made;
      TakeRows();
      if (result == Z_STREAM_END) {
        if (!Complete()) Reject(kDataTooShort);
        return;
      }
      if (result != Z_OK) RejectInflate(result);
    }
  }

  // Called once the image data is complete.
  void Finish() {
    if (streaming_) return;
    image_.rgba.resize(std::size_t{h_.width} * h_.height * 4);
    const std::uint8_t* row = buffer_.get();
    for (int i = 0; i < PassCount(h_); ++i) {
      const Pass pass = PassOf(h_, i);
      if (pass.width == 0 || pass.height == 0) continue;
      const auto rowBytes = static_cast<std::size_t>(RowBytes(h_, pass.width));
      for (std::uint32_t r = 0; r < pass.height; ++r, row += rowBytes + 1) {
        const std::size_t y = pass.y0 + std::size_t{r} * pass.dy;
        converter_.Convert(row + 1, pass.width, image_.rgba.data() + (y * h_.width + pass.x0) * 4, pass.dx);
      }
    }
  }

private:
  // Enough output per inflate call for zlib to run at full speed, little enough to stay in the cache.
  static constexpr std::size_t kStep = 256 * 1024;

  // The checks zlib itself makes of the header, failing the way it fails.
  void CheckZlibHeader() const {
    const unsigned cmf = header_[0], flg = header_[1];
    const bool sound = ((cmf << 8) | flg) % 31 == 0 && (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) + 8 <= 15 &&
                       (flg & 0x20) == 0; // a preset dictionary has no place in image data
    if (!sound) RejectInflate(Z_DATA_ERROR);
  }

  void StartPass(int index) {
    for (pass_ = index; pass_ < PassCount(h_); ++pass_) {
      passGeometry_ = PassOf(h_, pass_);
      if (passGeometry_.width != 0 && passGeometry_.height != 0) break;
    }
    passRow_ = 0;
    rowBytes_ = pass_ < PassCount(h_) ? static_cast<std::size_t>(RowBytes(h_, passGeometry_.width)) : 0;
    hasPrev_ = false;
  }

  // Undoes the filter of every row that is complete in the buffer; in a picture without interlacing, also
  // converts it into the picture.
  void TakeRows() {
    while (pass_ < PassCount(h_) && filled_ - next_ >= rowBytes_ + 1) {
      std::uint8_t* row = buffer_.get() + next_ + 1;
      const std::uint8_t* prev = hasPrev_ ? row - (rowBytes_ + 1) : zeroRow_.get();
      // Two complete rows of one pass with the same filter go together (see UnfilterPngRowPair).
      const bool pair = passRow_ + 1 < passGeometry_.height && filled_ - next_ >= 2 * (rowBytes_ + 1) &&
                        row[-1] == row[rowBytes_];
      const std::size_t rows = pair ? 2 : 1;
      std::uint8_t* out = nullptr;
      if (streaming_) {
        const std::size_t offset = image_.rgba.size();
        image_.rgba.resize(offset + rows * h_.width * 4);
        out = image_.rgba.data() + offset;
      }
      std::uint8_t* fused = streaming_ && converter_.OpaqueRgb() ? out : nullptr;
      const std::size_t rgbaRow = std::size_t{h_.width} * 4;
      const bool known = pair ? UnfilterPngRowPair(row[-1], row, row + rowBytes_ + 1, prev, rowBytes_, bpp_,
                                                   fused, fused ? fused + rgbaRow : nullptr)
                         : fused ? UnfilterPngRgbRowToRgba(row[-1], row, prev, rowBytes_, fused)
                                 : UnfilterPngRow(row[-1], row, prev, rowBytes_, bpp_);
      if (!known) Reject(kUnknownRowFilter);
      if (streaming_ && fused == nullptr)
        for (std::size_t i = 0; i < rows; ++i)
          converter_.Convert(row + i * (rowBytes_ + 1), h_.width, out + i * rgbaRow, 1);
      next_ += rows * (rowBytes_ + 1);
      hasPrev_ = true;
      passRow_ += static_cast<std::uint32_t>(rows);
      if (passRow_ == passGeometry_.height) StartPass(pass_ + 1);
    }
  }

  void MakeRoom() {
    if (streaming_) {
      // Keep the last finished row, which the next one may refer to, and the part of the next row.
      const std::size_t keep = hasPrev_ ? next_ - (rowBytes_ + 1) : next_;
      std::memmove(buffer_.get(), buffer_.get() + keep, filled_ - keep);
      filled_ -= keep;
      next_ -= keep;
      return;
    }
    const std::size_t bigger =
        static_cast<std::size_t>(std::min<std::uint64_t>(expected_, std::uint64_t{capacity_} * 2));
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[bigger]);
    std::memcpy(grown.get(), buffer_.get(), filled_);
    buffer_ = std::move(grown);
    capacity_ = bigger;
  }

  const Header& h_;
  const RowConverter& converter_;
  DecodedImage& image_;
  const bool streaming_;
  const std::uint64_t expected_;
  const std::size_t bpp_;
  std::uint64_t inflated_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_, zeroRow_;
  std::size_t capacity_ = 0, filled_ = 0, next_ = 0;
  int pass_ = 0;
  Pass passGeometry_{};
  std::uint32_t passRow_ = 0;
  std::size_t rowBytes_ = 0;
  bool hasPrev_ = false;
  std::uint8_t header_[2] = {};
  int headerBytes_ = 0;
  z_stream stream_{};
};

Header ParseHeader(const std::uint8_t* data, std::uint32_t length, const PngLimits& limits) {
  if (length < 13) Reject(kHeaderTooShort);
  Header h;
  h.width = BigEndian32(data);
  h.height = BigEndian32(data + 4);
  h.depth = data[8];
  h.colorType = data[9];
  const std::uint8_t compression = data[10], filter = data[11];
  h.interlace = data[12];
  if (h.width > limits.maxSide || h.height > limits.maxSide)
    throw Error(kSizeOverLimit + std::to_string(limits.maxSide) + kSizeOverLimitEnd);
  if (h.width == 0 || h.height == 0) Reject(kZeroSize);
  if (compression != 0) Reject(kUnknownCompression);
  if (filter != 0) Reject(kUnknownFilterMethod);
  if (h.interlace > 1) Reject(kUnknownInterlace);
  h.channels = ChannelsOf(h.colorType);
  if (h.channels == 0) Reject(kUnknownColorType);
  if (!DepthAllowed(h.colorType, h.depth)) Reject(kBadBitDepth);
  return h;
}

// One chunk as it lies in the file: its type, its data and the CRC after them.
struct Chunk {
  std::uint32_t type = 0, length = 0;
  const std::uint8_t* typeBytes = nullptr; // the CRC covers the type and the data
  const std::uint8_t* data = nullptr;
};

// What the walk over the chunks has learnt so far.
struct ReadState {
  ReadState(std::span<const std::uint8_t> f, const PngLimits& l) : file(f), limits(l) {
    paletteAlpha.fill(255);
  }

  std::span<const std::uint8_t> file;
  const PngLimits& limits;
  std::size_t pos = kSignature.size(); // of the next chunk
  bool ended = false;                  // IEND was read

  Header header;
  bool haveHeader = false;
  std::array<std::uint8_t, 768> palette{};
  unsigned paletteSize = 0;
  bool havePalette = false;
  std::array<std::uint8_t, 256> paletteAlpha;
  bool haveTransparency = false;
  std::uint16_t key[3] = {};
  bool haveKey = false;
  bool seenImageData = false, imageDataOver = false;

  DecodedImage image;
  std::unique_ptr<RowConverter> converter;
  std::unique_ptr<PixelData> imageData;
};

void CheckCrc(const Chunk& chunk) {
  const auto crc = crc32(crc32(0L, chunk.typeBytes, 4), chunk.data, chunk.length);
  if (static_cast<std::uint32_t>(crc) != BigEndian32(chunk.data + chunk.length)) Reject(kBadCrc);
}

// The chunk at the state's position, which moves past it. Only the header may come first.
Chunk NextChunk(ReadState& s) {
  const std::size_t left = s.file.size() - s.pos;
  if (left < 8) Reject(kUnexpectedEnd);
  Chunk chunk;
  const std::uint8_t* at = s.file.data() + s.pos;
  chunk.length = BigEndian32(at);
  chunk.type = BigEndian32(at + 4);
  if (!s.haveHeader && chunk.type != kIHDR) Reject(kHeaderNotFirst);
  if (chunk.length > left - 8 || left - 8 - chunk.length < 4) Reject(kUnexpectedEnd);
  chunk.typeBytes = at + 4;
  chunk.data = at + 8;
  s.pos += std::size_t{chunk.length} + 12;
  return chunk;
}

// The header's own faults come before its CRC; a second header's CRC comes first.
void OnHeader(ReadState& s, const Chunk& chunk) {
  if (s.haveHeader) {
    CheckCrc(chunk);
    Reject(kSecondHeader);
  }
  s.header = ParseHeader(chunk.data, chunk.length, s.limits);
  CheckCrc(chunk);
  if (std::uint64_t{s.header.width} * s.header.height > s.limits.maxPixels)
    throw Error(kTooLarge + std::to_string(s.limits.maxPixels) + " pixels.");
  s.haveHeader = true;
}

// A palette is kept only where it can still apply: the first one, before the image data.
void OnPalette(ReadState& s, const Chunk& chunk) {
  if (s.havePalette || s.seenImageData) return;
  std::memcpy(s.palette.data(), chunk.data, chunk.length);
  s.paletteSize = chunk.length / 3;
  s.havePalette = true;
}

// Transparency that does not fit the colour type is dropped, not fatal, as decoders commonly do.
void OnTransparency(ReadState& s, const Chunk& chunk) {
  if (s.haveTransparency || s.seenImageData) return;
  if (s.header.colorType == kIndexed && s.havePalette && chunk.length <= s.paletteSize) {
    std::memcpy(s.paletteAlpha.data(), chunk.data, chunk.length);
    s.haveTransparency = true;
  } else if (s.header.colorType == kGray && chunk.length == 2) {
    s.key[0] = BigEndian16(chunk.data);
    s.haveKey = s.haveTransparency = true;
  } else if (s.header.colorType == kRgb && chunk.length == 6) {
    for (int i = 0; i < 3; ++i)
      s.key[i] = BigEndian16(chunk.data + 2 * i);
    s.haveKey = s.haveTransparency = true;
  }
}

void OnImageData(ReadState& s, const Chunk& chunk) {
  if (!s.seenImageData) {
    if (s.header.colorType == kIndexed && !s.havePalette) Reject(kNoPalette);
    s.image.width = s.header.width;
    s.image.height = s.header.height;
    s.converter =
        std::make_unique<RowConverter>(s.header, s.palette, s.paletteSize, s.paletteAlpha, s.haveKey, s.key);
    s.imageData = std::make_unique<PixelData>(s.header, *s.converter, s.image, s.file.size());
    s.seenImageData = true;
  }
  // Image data after the image is complete and another chunk came between is surplus.
  if (!s.imageDataOver) s.imageData->Feed(chunk.data, chunk.length);
}

void OnEnd(ReadState& s, const Chunk&) {
  if (!s.seenImageData) Reject(kNoData);
  s.ended = true;
}

// What every chunk after the header must pass before its handler sees it, in this order: its CRC, a
// known type if it is critical, a size its type allows, and, for the first chunk after the image data,
// image data that was complete.
void CheckChunk(ReadState& s, const Chunk& chunk) {
  CheckCrc(chunk);
  const bool critical = (chunk.type & 0x20000000u) == 0;
  if (critical && chunk.type != kPLTE && chunk.type != kIDAT && chunk.type != kIEND) Reject(kUnknownCritical);
  if (chunk.type == kPLTE && (chunk.length % 3 != 0 || chunk.length > 768)) Reject(kInvalidPalette);
  if (chunk.type == ktRNS && chunk.length > 256) Reject(kInvalidPalette);
  if (s.seenImageData && !s.imageDataOver && chunk.type != kIDAT) {
    s.imageDataOver = true;
    if (!s.imageData->Complete()) Reject(kMissingParts);
  }
}

// One handler per chunk the reader takes in; other ancillary chunks pass their checks and are left.
struct ChunkHandler {
  std::uint32_t type;
  void (*handle)(ReadState&, const Chunk&);
};
constexpr ChunkHandler kChunkHandlers[] = {
    {kPLTE, OnPalette}, {ktRNS, OnTransparency}, {kIDAT, OnImageData}, {kIEND, OnEnd}};

void HandleChunk(ReadState& s, const Chunk& chunk) {
  if (chunk.type == kIHDR) {
    OnHeader(s, chunk);
    return;
  }
  CheckChunk(s, chunk);
  for (const ChunkHandler& handler : kChunkHandlers)
    if (handler.type == chunk.type) handler.handle(s, chunk);
}

} // namespace

DecodedImage ReadPng(std::span<const std::uint8_t> file, const PngLimits& limits) {
  if (file.size() < kSignature.size() || std::memcmp(file.data(), kSignature.data(), kSignature.size()) != 0)
    Reject(kBadSignature);
  ReadState state(file, limits);
  while (!state.ended)
    HandleChunk(state, NextChunk(state));
  state.imageData->Finish();
  return std::move(state.image);
}

} // namespace ocrdesk
