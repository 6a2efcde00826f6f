#include "service/pictures/picture.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "imaging/jpeg_reader.h"
#include "imaging/png_reader.h"
#include "service/pictures/orientation.h"
#include "service/pictures/picture_probe.h"
#include "service/pictures/pix.h"
#include "service/wire/request_error.h"

namespace ocrdesk {

namespace {

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Names the formats a client is likely to send that Leptonica does not read (or that we do not
// let it read), so the reply can say what the picture was.
const char* UnreadKindName(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (StartsWith(bytes, "\x00\x00\x01\x00"sv)) return "ICO";
  if (StartsWith(bytes, "\x00\x00\x02\x00"sv)) return "CUR";
  if (StartsWith(bytes, "\xD7\xCD\xC6\x9A"sv) || StartsWith(bytes, "\x01\x00\x09\x00"sv) ||
      StartsWith(bytes, "\x02\x00\x09\x00"sv))
    return "WMF";
  if (bytes.size() >= 44 && StartsWith(bytes, "\x01\x00\x00\x00"sv) &&
      std::memcmp(bytes.data() + 40, " EMF", 4) == 0)
    return "EMF";
  if (StartsWith(bytes, "%PDF"sv)) return "PDF";
  if (StartsWith(bytes, "%!"sv)) return "PostScript";
  if (StartsWith(bytes, "<svg"sv) || StartsWith(bytes, "<?xml"sv)) return "SVG";
  return nullptr;
}

bool IsDecodedFormat(int format) {
  switch (format) {
  case IFF_BMP:
  case IFF_JFIF_JPEG:
  case IFF_PNG:
  case IFF_TIFF:
  case IFF_TIFF_PACKBITS:
  case IFF_TIFF_RLE:
  case IFF_TIFF_G3:
  case IFF_TIFF_G4:
  case IFF_TIFF_LZW:
  case IFF_TIFF_ZIP:
  case IFF_TIFF_JPEG:
  case IFF_PNM:
  case IFF_GIF:
  case IFF_WEBP:
    return true;
  default:
    return false;
  }
}

RequestError Undecodable(const Error& fault) {
  return RequestError(RequestFault::NotPicture,
                      std::string("The picture cannot be decoded: ") + fault.what());
}

// A JPEG of endless scans is refused here, from its bytes, before it takes a worker: the decoder
// would refuse it too, but only after decoding every scan its size allows (about a second each),
// and a few such requests would keep every worker from the requests queued behind them.
void CheckScans(std::span<const std::uint8_t> bytes, const PictureHeader& header) {
  if (header.format != IFF_JFIF_JPEG) return;
  try {
    CheckJpegScanCount(bytes, static_cast<std::uint32_t>(header.width),
                       static_cast<std::uint32_t>(header.height));
  } catch (const Error& e) {
    throw Undecodable(e);
  }
}

std::atomic<std::uint64_t> gMaxPixelBytes{0};

void* CappedAlloc(size_t size) {
  const std::uint64_t cap = gMaxPixelBytes.load(std::memory_order_relaxed);
  if (cap != 0 && size > cap) return nullptr;
  return std::malloc(size);
}

void CappedFree(void* p) {
  std::free(p);
}

} // namespace

void CapPixelAllocations(std::uint64_t maxBytes) {
  gMaxPixelBytes.store(maxBytes);
  setPixMemoryManager(CappedAlloc, CappedFree);
}

namespace {

void RefuseKindsNotRead(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw RequestError(RequestFault::NotPicture, "The picture is empty");
  if (const char* kind = UnreadKindName(bytes))
    throw RequestError(RequestFault::UnreadableKind,
                       std::string("The service cannot read ") + kind + " pictures; send PNG, JPEG or BMP");
}

int DecodedFormatOf(std::span<const std::uint8_t> bytes) {
  l_int32 format = IFF_UNKNOWN;
  if (bytes.size() < 12 || findFileFormatBuffer(bytes.data(), &format) != 0 || !IsDecodedFormat(format))
    throw RequestError(
        RequestFault::NotPicture,
        "The data is not a picture the service can read (PNG, JPEG, BMP, GIF, TIFF, WebP, PNM)");
  return format;
}

RequestError DamagedHeader(const Error& fault) {
  return RequestError(RequestFault::NotPicture, fault.what());
}

// Leptonica's header reader decodes a whole GIF (every frame, with plain malloc, outside the pixel
// cap) or BMP to tell its size; those two are measured from their bytes instead.
PictureHeader MeasuredHeader(std::span<const std::uint8_t> bytes, int format) {
  PictureHeader header;
  header.format = format;
  try {
    if (format == IFF_GIF) {
      const GifLayout gif = ReadGifLayout(bytes);
      header.width = static_cast<int>(gif.width);
      header.height = static_cast<int>(gif.height);
      header.frames = static_cast<int>(gif.frames);
      return header;
    }
    if (format == IFF_BMP) {
      const BmpSize bmp = ReadBmpSize(bytes);
      // Beyond int the pixel limit refuses it anyway; kept within it so the message tells the size.
      header.width = static_cast<int>(std::min<std::uint32_t>(bmp.width, 0x7FFFFFFF));
      header.height = static_cast<int>(std::min<std::uint32_t>(bmp.height, 0x7FFFFFFF));
      return header;
    }
  } catch (const Error& e) {
    throw DamagedHeader(e);
  }
  l_int32 w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
  if (pixReadHeaderMem(bytes.data(), bytes.size(), &format, &w, &h, &bps, &spp, &iscmap) != 0 || w <= 0 ||
      h <= 0)
    throw RequestError(RequestFault::NotPicture, "The picture's header is damaged");
  header.format = format;
  header.width = w;
  header.height = h;
  return header;
}

void CheckPixelCount(const PictureHeader& header, std::uint64_t maxPixels) {
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
  if (pixels > maxPixels)
    throw RequestError(RequestFault::TooManyPixels,
                       "The picture has " + std::to_string(header.width) + " x " +
                           std::to_string(header.height) + " pixels, more than the limit of " +
                           std::to_string(maxPixels));
}

// What the bytes must hold besides a size within the limit: a whole first frame of a GIF, every row
// of a bitmap, and no more scans than a JPEG of its size may have. Checked after the size, so that a
// picture too large to take is refused as such, cut short or not.
void CheckContents(std::span<const std::uint8_t> bytes, const PictureHeader& header) {
  try {
    if (header.format == IFF_GIF && header.frames == 0) throw Error("The GIF ends before its first frame is whole");
    if (header.format == IFF_BMP) RequireWholeBmpRows(bytes);
  } catch (const Error& e) {
    throw DamagedHeader(e);
  }
  CheckScans(bytes, header);
}

} // namespace

PictureHeader ProbePicture(std::span<const std::uint8_t> bytes, std::uint64_t maxPixels) {
  RefuseKindsNotRead(bytes);
  const PictureHeader header = MeasuredHeader(bytes, DecodedFormatOf(bytes));
  CheckPixelCount(header, maxPixels);
  CheckContents(bytes, header);
  return header;
}

namespace {

[[noreturn]] void OutOfMemory() {
  throw RequestError(RequestFault::Internal, "The service ran out of memory on this picture");
}

// Colour maps and the 1-, 2-, 4- and 16-bit depths become 8-bit grey or 32-bit colour, keeping
// transparency where the map has it.
PixPtr ToEightBitChannels(PixPtr pix) {
  if (PIXCMAP* map = pixGetColormap(pix.get())) {
    l_int32 opaque = 1;
    pixcmapIsOpaque(map, &opaque);
    pix.reset(pixRemoveColormap(pix.get(), opaque ? REMOVE_CMAP_BASED_ON_SRC : REMOVE_CMAP_WITH_ALPHA));
    if (!pix) OutOfMemory();
  }
  const int depth = pixGetDepth(pix.get());
  if (depth == 8 || depth == 32) return pix;
  pix.reset(pixConvertTo8(pix.get(), 0));
  if (!pix) OutOfMemory();
  return pix;
}

Raster ColourRaster(Pix* pix32) {
  const bool alpha = pixGetSpp(pix32) == 4;
  Raster out = Raster::Blank(pixGetWidth(pix32), pixGetHeight(pix32), alpha ? 4 : 3);
  const l_uint32* data = pixGetData(pix32);
  const int wpl = pixGetWpl(pix32);
  const auto channels = static_cast<std::size_t>(out.channels);
  for (int y = 0; y < out.height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    std::uint8_t* target = out.row(y);
    for (int x = 0; x < out.width; ++x, target += channels) {
      l_int32 r, g, b, a;
      extractRGBAValues(line[x], &r, &g, &b, &a);
      target[0] = static_cast<std::uint8_t>(r);
      target[1] = static_cast<std::uint8_t>(g);
      target[2] = static_cast<std::uint8_t>(b);
      if (alpha) target[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

// The program's RGBA as a raster, without its alpha channel when every pixel is opaque (as every
// JPEG is). One pass copies the colours and looks at the alpha.
Raster RasterOfRgba(DecodedImage image) {
  Raster out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.channels = 3;
  out.pixels.resize(image.rgba.size() / 4 * 3);
  const std::uint8_t* in = image.rgba.data();
  std::uint8_t* target = out.pixels.data();
  std::uint8_t allAlpha = 255;
  for (std::size_t n = image.rgba.size() / 4; n > 0; --n, in += 4, target += 3) {
    target[0] = in[0];
    target[1] = in[1];
    target[2] = in[2];
    allAlpha &= in[3];
  }
  if (allAlpha == 255) return out;
  out.channels = 4;
  out.pixels = std::move(image.rgba);
  return out;
}

// JPEG and PNG go through the program's own readers. Leptonica would hand them to libjpeg and
// libpng, which print their complaints ("Corrupt JPEG data ...", "libpng error: ...") between the
// log's lines, and would decode a progressive JPEG of thousands of tiny scans for minutes; the
// program's JPEG reader refuses more scans than the picture's size allows.
std::optional<Raster> DecodeWithOwnReader(std::span<const std::uint8_t> bytes, int format) {
  try {
    if (format == IFF_JFIF_JPEG)
      return RasterOfRgba(JpegPicture::Open(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).Decode());
    if (format == IFF_PNG) return RasterOfRgba(ReadPng(bytes));
  } catch (const Error& e) {
    throw Undecodable(e);
  }
  return std::nullopt;
}

void CheckDecodedSize(int width, int height, const PictureHeader& header) {
  if (width != header.width || height != header.height)
    throw RequestError(RequestFault::NotPicture, "The picture's size differs from what its header says");
}

// A GIF goes to Leptonica cut down to its first frame: it would decode every frame otherwise, each
// into memory of plain malloc, and keep only the first.
PixPtr ReadPix(std::span<const std::uint8_t> bytes, const PictureHeader& header) {
  if (header.format != IFF_GIF) return PixPtr(pixReadMem(bytes.data(), bytes.size()));
  std::vector<std::uint8_t> firstFrame;
  try {
    firstFrame = GifFirstFrameOnly(bytes, ReadGifLayout(bytes));
  } catch (const Error& e) {
    throw DamagedHeader(e);
  }
  return PixPtr(pixReadMem(firstFrame.data(), firstFrame.size()));
}

Raster DecodeWithLeptonica(std::span<const std::uint8_t> bytes, const PictureHeader& header) {
  PixPtr pix = ReadPix(bytes, header);
  if (!pix) throw RequestError(RequestFault::NotPicture, "The picture is damaged and cannot be decoded");
  CheckDecodedSize(pixGetWidth(pix.get()), pixGetHeight(pix.get()), header);
  pix = ToEightBitChannels(std::move(pix));
  return pixGetDepth(pix.get()) == 32 ? ColourRaster(pix.get()) : GreyRaster(pix.get());
}

void DropMessage(const char*) {}

} // namespace

Raster DecodePicture(std::span<const std::uint8_t> bytes, const PictureHeader& header) {
  std::optional<Raster> own = DecodeWithOwnReader(bytes, header.format);
  if (own) CheckDecodedSize(own->width, own->height, header);
  Raster raster = own ? std::move(*own) : DecodeWithLeptonica(bytes, header);
  if (header.format != IFF_JFIF_JPEG) return raster;
  return ApplyOrientation(std::move(raster), JpegExifOrientation(bytes));
}

void SilenceDecoderMessages() {
  setMsgSeverity(L_SEVERITY_NONE);
  // Some of Leptonica's complaints ("Bad file: ...") are written whatever the severity.
  leptSetStderrHandler(DropMessage);
}

} // namespace ocrdesk
