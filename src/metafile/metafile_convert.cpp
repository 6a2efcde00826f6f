#include "metafile/metafile_convert.h"

#include "common/error.h"
#include "metafile/metafile_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <emf2svg.h>
#include <libwmf/api.h>
#include <libwmf/svg.h>

namespace ocrdesk {
namespace {

[[noreturn]] void Invalid() {
  throw Error("Metafile is not valid");
}

// Two habits of libwmf's SVG writer that a renderer of today's SVG takes literally.
void RepairLibwmfSvg(std::string& svg) {
  // Open polylines get no fill, and SVG's default fill is black: a line drawing would come out as
  // black wedges. The attribute yields to any fill that the element's style sets.
  const std::string polyline = "<polyline ";
  for (std::size_t at = 0; (at = svg.find(polyline, at)) != std::string::npos; at += polyline.size())
    svg.insert(at + polyline.size(), "fill=\"none\" ");
  // Bitmaps get their place and size twice, as attributes and again as a transform of the old
  // drafts' kind, which scales them once more: off the canvas. The attributes alone are right.
  const std::string image = "<image ", transform = "transform=\"", href = "xlink:href=";
  for (std::size_t at = 0; (at = svg.find(image, at)) != std::string::npos; at += image.size()) {
    const std::size_t end = svg.find(href, at);
    const std::size_t t = svg.find(transform, at);
    if (t == std::string::npos || end == std::string::npos || t > end) continue;
    const std::size_t close = svg.find('"', t + transform.size());
    if (close == std::string::npos || close > end) continue;
    svg.erase(t, close + 1 - t);
  }
}

using namespace metafile_bytes;

// Whether a device-independent bitmap's header describes no more than the bytes that carry it.
// libwmf believes the header: it allocates width x height pixels and reads on regardless.
bool BitmapFits(std::span<const std::uint8_t> dib) {
  if (dib.size() < 12) return false;
  const std::uint32_t headerSize = Le32(dib, 0);
  std::int64_t width, height;
  std::uint32_t bitCount, compression = 0, colorsUsed = 0, paletteEntry = 4;
  if (headerSize == 12) { // the old core header: 16-bit sizes, three-byte palette entries
    width = Le16(dib, 4), height = Le16(dib, 6), bitCount = Le16(dib, 10), paletteEntry = 3;
  } else if (headerSize >= 40 && headerSize <= dib.size()) {
    width = static_cast<std::int32_t>(Le32(dib, 4)), height = static_cast<std::int32_t>(Le32(dib, 8));
    bitCount = Le16(dib, 14), compression = Le32(dib, 16), colorsUsed = Le32(dib, 32);
  } else {
    return false;
  }
  if (height < 0) height = -height; // top-down rows
  if (width <= 0 || height == 0 || width * height > kMaxWmfBitmapPixels) return false;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
    return false;
  constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3;
  const bool runLengths = compression == kRle8 || compression == kRle4;
  if (runLengths ? bitCount != (compression == kRle8 ? 8u : 4u)
                 : compression != kRgb && compression != kBitfields)
    return false;
  // The palette too is allocated as the header says.
  if (bitCount <= 8 && colorsUsed > (1u << bitCount)) return false;
  const std::uint64_t colors = bitCount <= 8 && colorsUsed == 0 ? 1u << bitCount : colorsUsed;
  const std::uint64_t masks = compression == kBitfields && headerSize == 40 ? 12 : 0;
  const std::uint64_t table = headerSize + masks + colors * paletteEntry;
  if (table > dib.size()) return false;
  if (runLengths) return true; // their pixels cannot be counted from the header; the bound above holds
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
  return table + stride * static_cast<std::uint64_t>(height) <= dib.size();
}

// Records that may carry a bitmap, where it starts, and the size at which they carry none.
struct BitmapRecord {
  std::uint32_t function;
  std::size_t dib;
  std::uint64_t bare_bytes;
};
constexpr BitmapRecord kBitmapRecords[] = {
    {0x0940, 22, 2 * (0x09 + 3)}, // DIBBITBLT
    {0x0B41, 26, 2 * (0x0B + 3)}, // DIBSTRETCHBLT
    {0x0F43, 28, 0},              // STRETCHDIB
    {0x0D33, 24, 0},              // SETDIBTODEV
    {0x0142, 10, 0},              // DIBCREATEPATTERNBRUSH
};

// What the records of a placeable WMF tell before libwmf plays them.
struct WmfRecordFacts {
  bool bitmaps_fit = true;
  // The first window extent set, in logical units; zero when none is set.
  int window_width = 0, window_height = 0;
};

// Every record to the end of the file, past any end record: libwmf reads on past one whose size is
// not the bare one, so stopping there would leave the bitmaps behind it unchecked.
WmfRecordFacts ReadWmfRecords(std::span<const std::uint8_t> file) {
  WmfRecordFacts facts;
  std::size_t at = kPlaceableHeaderSize + kWmfHeaderSize;
  while (at + 6 <= file.size()) {
    const std::uint64_t bytes = std::uint64_t{Le32(file, at)} * 2;
    const std::uint32_t function = Le16(file, at + 4);
    if (bytes < 6 || bytes > file.size() - at) break; // libwmf refuses the record itself
    const std::span<const std::uint8_t> record = file.subspan(at, static_cast<std::size_t>(bytes));
    constexpr std::uint32_t kSetWindowExt = 0x020C;
    if (function == kSetWindowExt && bytes >= 10 && facts.window_width == 0 && facts.window_height == 0) {
      facts.window_height = std::abs(static_cast<std::int16_t>(Le16(record, 6)));
      facts.window_width = std::abs(static_cast<std::int16_t>(Le16(record, 8)));
    }
    std::size_t dib = 0;
    for (const BitmapRecord& r : kBitmapRecords)
      if (r.function == function && bytes != r.bare_bytes) dib = r.dib;
    if (dib != 0 && (dib >= record.size() || !BitmapFits(record.subspan(dib)))) facts.bitmaps_fit = false;
    at += static_cast<std::size_t>(bytes);
  }
  return facts;
}

struct WmfApiDeleter {
  void operator()(wmfAPI* api) const { wmf_api_destroy(api); }
};

using WmfApi = std::unique_ptr<wmfAPI, WmfApiDeleter>;

// The file as libwmf is to play it. libwmf wants a writable buffer and keeps pointing into it while it
// plays. It also allocates the header's largest-record size (in 16-bit words) before it reads a
// record, so a 50-byte file could ask for gigabytes; no record is larger than the file itself.
std::vector<unsigned char> PlayableCopy(std::span<const std::uint8_t> file) {
  std::vector<unsigned char> bytes(file.begin(), file.end());
  constexpr std::size_t kMaxRecordAt = kPlaceableHeaderSize + 12; // in the standard header
  const std::uint32_t maxRecord = Le32(file, kMaxRecordAt);
  const std::uint32_t fileWords =
      static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() / 2, 0xFFFFFFFF));
  if (maxRecord > fileWords)
    for (int i = 0; i < 4; ++i)
      bytes[kMaxRecordAt + i] = static_cast<unsigned char>(fileWords >> (8 * i));
  return bytes;
}

// libwmf with its SVG device, reading the bytes; `content` receives the box of what is drawn.
WmfApi OpenWmf(std::vector<unsigned char>& bytes, wmfD_Rect& content) {
  wmfAPI_Options options{};
  options.function = wmf_svg_function;
  // Non-fatal glitches (unknown records and the like) are skipped, as the platform's player does;
  // libwmf's own diagnostics go nowhere.
  const unsigned long flags =
      WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  wmfAPI* raw = nullptr;
  const wmf_error_t created = wmf_api_create(&raw, flags, &options);
  WmfApi api(raw);
  if (created != wmf_E_None || !api) Invalid();
  if (wmf_mem_open(api.get(), bytes.data(), static_cast<long>(bytes.size())) != wmf_E_None) Invalid();
  if (wmf_scan(api.get(), 0, &content) != wmf_E_None) Invalid();
  return api;
}

// libwmf's device space is in points from the window origin, one logical unit being 1/inch of an
// inch. The platform maps the window (origin and extent) onto the placeable box instead, so the SVG
// canvas is the window's extent, or the box where no extent is set; the drawing then keeps its
// place and margins at the pixel size the header gives.
void SetCanvas(wmf_svg_t& device, const MetafileHeader& header, std::span<const std::uint8_t> file,
               const WmfRecordFacts& facts) {
  const double inch = Le16(file, 14);
  if (inch == 0) Invalid();
  const bool window = facts.window_width > 0 && facts.window_height > 0;
  const int logicalWidth = window ? facts.window_width : std::abs(LeSigned16(file, 10) - LeSigned16(file, 6));
  const int logicalHeight =
      window ? facts.window_height : std::abs(LeSigned16(file, 12) - LeSigned16(file, 8));
  device.bbox.TL = {0, 0};
  device.bbox.BR = {static_cast<float>(logicalWidth * 72.0 / inch),
                    static_cast<float>(logicalHeight * 72.0 / inch)};
  device.width = static_cast<unsigned>(header.width);
  device.height = static_cast<unsigned>(header.height);
  device.flags |= WMF_SVG_INLINE_IMAGES; // bitmaps as data URLs, never as files beside us
  static char description[] = "metafile";
  device.Description = description;
}

// Plays the records into an SVG text of our own, copied before wmf_api_destroy frees libwmf's memory.
std::string PlayToSvg(wmfAPI* api, wmf_svg_t& device, wmfD_Rect& content) {
  device.out = wmf_stream_create(api, nullptr);
  if (!device.out) Invalid();
  const wmf_error_t played = wmf_play(api, 0, &content);
  char* text = nullptr;
  unsigned long length = 0;
  wmf_stream_destroy(api, device.out, &text, &length);
  device.out = nullptr;
  if (played != wmf_E_None || !text || length == 0) Invalid();
  return std::string(text, length);
}

std::string ConvertWmf(const MetafileHeader& header, std::span<const std::uint8_t> file) {
  if (file.size() < kPlaceableHeaderSize + kWmfHeaderSize) Invalid();
  const WmfRecordFacts facts = ReadWmfRecords(file);
  if (!facts.bitmaps_fit) Invalid();
  std::vector<unsigned char> bytes = PlayableCopy(file);
  wmfD_Rect content{};
  const WmfApi api = OpenWmf(bytes, content);
  wmf_svg_t& device = *WMF_SVG_GetData(api.get());
  SetCanvas(device, header, file, facts);
  std::string svg = PlayToSvg(api.get(), device, content);
  RepairLibwmfSvg(svg);
  return svg;
}

// libemf2svg makes its canvas of the header's bounds, the box around what is drawn; the platform
// maps the frame onto the picture instead, margins included. So the bounds become the frame, in the
// reference device's pixels.
void FrameAsBounds(std::vector<char>& bytes) {
  const std::span<const std::uint8_t> header(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             kEmfHeaderMinSize);
  const auto s32 = [&](std::size_t at) {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(Le32(header, at)));
  };
  const std::int64_t devicePixels[2] = {s32(72), s32(76)}, deviceMillimetres[2] = {s32(80), s32(84)};
  std::int32_t bounds[4];
  for (int i = 0; i < 4; ++i) {
    const int axis = i % 2;
    const double hundredths = static_cast<double>(s32(24 + 4 * static_cast<std::size_t>(i)));
    const double pixels = devicePixels[axis] > 0 && deviceMillimetres[axis] > 0
                              ? hundredths * static_cast<double>(devicePixels[axis]) /
                                    (static_cast<double>(deviceMillimetres[axis]) * 100)
                              : hundredths * 96 / 2540;
    bounds[i] = static_cast<std::int32_t>(std::clamp(std::round(pixels), -2147483648.0, 2147483647.0));
  }
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b)
      bytes[8 + 4 * static_cast<std::size_t>(i) + static_cast<std::size_t>(b)] =
          static_cast<char>(static_cast<std::uint32_t>(bounds[i]) >> (8 * b));
}

std::string ConvertEmf(const MetafileHeader& header, std::span<const std::uint8_t> file) {
  if (file.size() < kEmfHeaderMinSize) Invalid(); // shorter than the header that the edits below touch
  std::vector<char> bytes(file.begin(), file.end());
  // libemf2svg decodes the header's description (and discards it) by scanning for its terminating
  // zeros from offDescription on, unchecked, past the end of the file if need be. Nothing is drawn
  // from it, so it goes.
  constexpr std::size_t kOffDescriptionAt = 64;
  std::fill_n(bytes.begin() + kOffDescriptionAt, 4, '\0');
  FrameAsBounds(bytes);
  generatorOptions options{};
  static char noNamespace[] = "";
  options.nameSpace = noNamespace;
  options.verbose = false;
  options.emfplus = true;
  options.svgDelimiter = true;
  options.imgWidth = header.width;
  options.imgHeight = header.height;
  char* text = nullptr;
  std::size_t length = 0;
  // libemf2svg answers 1 for success and 0 for a file it refuses.
  const int ok = emf2svg(bytes.data(), bytes.size(), &text, &length, &options);
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  if (ok != 1 || !text || length == 0) Invalid();
  return std::string(text, length);
}

} // namespace

std::string ConvertMetafileInProcess(const MetafileHeader& header, std::span<const std::uint8_t> file) {
  return header.kind == MetafileKind::Wmf ? ConvertWmf(header, file) : ConvertEmf(header, file);
}

} // namespace ocrdesk
