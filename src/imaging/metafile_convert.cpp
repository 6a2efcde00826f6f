#include "imaging/metafile_convert.h"

#include "common/error.h"

#include <algorithm>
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

struct WmfApiDeleter {
  void operator()(wmfAPI* api) const { wmf_api_destroy(api); }
};

std::string ConvertWmf(const MetafileHeader& header, std::span<const std::uint8_t> file) {
  // libwmf wants a writable buffer and keeps pointing into it while it plays.
  std::vector<unsigned char> bytes(file.begin(), file.end());
  // libwmf allocates the header's largest-record size (in 16-bit words) before it reads a record, so
  // a 50-byte file could ask for gigabytes. No record is larger than the file itself.
  constexpr std::size_t kMaxRecordAt = 22 + 12;
  const std::uint32_t maxRecord = static_cast<std::uint32_t>(bytes[kMaxRecordAt]) |
                                  static_cast<std::uint32_t>(bytes[kMaxRecordAt + 1]) << 8 |
                                  static_cast<std::uint32_t>(bytes[kMaxRecordAt + 2]) << 16 |
                                  static_cast<std::uint32_t>(bytes[kMaxRecordAt + 3]) << 24;
  const std::uint32_t fileWords =
      static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() / 2, 0xFFFFFFFF));
  if (maxRecord > fileWords)
    for (int i = 0; i < 4; ++i)
      bytes[kMaxRecordAt + i] = static_cast<unsigned char>(fileWords >> (8 * i));

  wmfAPI_Options options{};
  options.function = wmf_svg_function;
  // Non-fatal glitches (unknown records and the like) are skipped, as the platform's player does;
  // libwmf's own diagnostics go nowhere.
  const unsigned long flags =
      WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  wmfAPI* raw = nullptr;
  const wmf_error_t created = wmf_api_create(&raw, flags, &options);
  std::unique_ptr<wmfAPI, WmfApiDeleter> api(raw);
  if (created != wmf_E_None || !api) Invalid();

  if (wmf_mem_open(api.get(), bytes.data(), static_cast<long>(bytes.size())) != wmf_E_None) Invalid();
  wmfD_Rect content{};
  if (wmf_scan(api.get(), 0, &content) != wmf_E_None) Invalid();

  // libwmf's device space is in points from the window origin; the SVG canvas is the placeable
  // header's box (so margins around the drawing stay), at the pixel size the header gives.
  const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); };
  const auto s16 = [&](std::size_t at) { return static_cast<int>(static_cast<std::int16_t>(u16(at))); };
  const double inch = u16(14);
  wmf_svg_t* device = WMF_SVG_GetData(api.get());
  device->bbox.TL = {0, 0};
  device->bbox.BR = {static_cast<float>(std::abs(s16(10) - s16(6)) * 72.0 / inch),
                     static_cast<float>(std::abs(s16(12) - s16(8)) * 72.0 / inch)};
  device->width = static_cast<unsigned>(header.width);
  device->height = static_cast<unsigned>(header.height);
  device->flags |= WMF_SVG_INLINE_IMAGES; // bitmaps as data URLs, never as files beside us
  static char description[] = "metafile";
  device->Description = description;
  device->out = wmf_stream_create(api.get(), nullptr);
  if (!device->out) Invalid();

  const wmf_error_t played = wmf_play(api.get(), 0, &content);
  char* text = nullptr;
  unsigned long length = 0;
  wmf_stream_destroy(api.get(), device->out, &text, &length);
  device->out = nullptr;
  if (played != wmf_E_None || !text || length == 0) Invalid();
  std::string svg(text, length); // copied before wmf_api_destroy frees libwmf's memory
  RepairLibwmfSvg(svg);
  return svg;
}

std::string ConvertEmf(const MetafileHeader& header, std::span<const std::uint8_t> file) {
  std::vector<char> bytes(file.begin(), file.end());
  // libemf2svg decodes the header's description (and discards it) by scanning for its terminating
  // zeros from offDescription on, unchecked, past the end of the file if need be. Nothing is drawn
  // from it, so it goes.
  constexpr std::size_t kOffDescriptionAt = 64;
  std::fill_n(bytes.begin() + kOffDescriptionAt, 4, '\0');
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
