#include "service/pictures/preprocess.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "service/pictures/pix.h"
#include "service/wire/request_error.h"

namespace ocrdesk {

namespace {

[[noreturn]] void OutOfMemory() {
  throw RequestError(RequestFault::Internal, "The service ran out of memory while preparing the picture");
}

PixPtr Checked(Pix* pix) {
  if (!pix) OutOfMemory();
  return PixPtr(pix);
}

std::uint8_t Luminance(const std::uint8_t* rgb) {
  return static_cast<std::uint8_t>((299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] + 500) / 1000);
}

using Histogram = std::array<std::uint64_t, 256>;

int MedianOf(const Histogram& histogram) {
  std::uint64_t total = 0;
  for (auto n : histogram)
    total += n;
  std::uint64_t seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += histogram[v];
    if (seen * 2 >= total) return v;
  }
  return 255;
}

// Half-opaque pixels count as opaque: anti-aliased edges belong to the marks they border.
std::uint8_t GroundUnderTransparency(const Raster& rgba) {
  Histogram opaque{};
  std::uint64_t count = 0;
  for (int y = 0; y < rgba.height; ++y) {
    const std::uint8_t* p = rgba.row(y);
    for (int x = 0; x < rgba.width; ++x, p += 4)
      if (p[3] >= 128) ++opaque[Luminance(p)], ++count;
  }
  if (count == 0) return 255;
  const bool light = MedianOf(opaque) >= 128;
  const bool covering = count * 2 >= static_cast<std::uint64_t>(rgba.width) * static_cast<std::uint64_t>(rgba.height);
  return covering == light ? 255 : 0;
}

struct Tones {
  int ground = 255;
  int ink = 0;
  bool found = false; // false: nothing stands apart from the ground
};

// Ink is the mean of pixels well apart from the ground, on the side that holds more of them; on a
// mid-grey ground that side decides the polarity.
bool FindInk(const Histogram& all, int apart, Tones& tones) {
  std::uint64_t darkCount = 0, darkSum = 0, lightCount = 0, lightSum = 0;
  for (int v = 0; v < 256; ++v) {
    if (v <= tones.ground - apart) darkCount += all[v], darkSum += all[v] * static_cast<std::uint64_t>(v);
    if (v >= tones.ground + apart) lightCount += all[v], lightSum += all[v] * static_cast<std::uint64_t>(v);
  }
  if (darkCount == 0 && lightCount == 0) return false;
  tones.found = true;
  tones.ink = darkCount >= lightCount ? static_cast<int>(darkSum / darkCount)
                                      : static_cast<int>(lightSum / lightCount);
  return true;
}

// The picture's ground is the median of its outermost rows and columns: a crop around text
// almost always has more ground than ink there. Faint themes (grey on a slightly darker grey) have
// no pixel far from the ground, so the ink is then looked for closer to it, still beyond the
// ripple that compression leaves on a flat ground.
Tones FindTones(const Raster& grey) {
  Histogram border{};
  Histogram all{};
  for (int y = 0; y < grey.height; ++y) {
    const std::uint8_t* line = grey.row(y);
    const bool edgeRow = y == 0 || y == grey.height - 1;
    for (int x = 0; x < grey.width; ++x) {
      ++all[line[x]];
      if (edgeRow || x == 0 || x == grey.width - 1) ++border[line[x]];
    }
  }
  Tones tones;
  tones.ground = MedianOf(border);
  constexpr int kApart = 48;
  constexpr int kFaintApart = 12;
  if (!FindInk(all, kApart, tones)) FindInk(all, kFaintApart, tones);
  return tones;
}

void MapTones(Raster& grey, const std::array<std::uint8_t, 256>& table) {
  for (auto& v : grey.pixels)
    v = table[v];
}

// Ink to black, ground to white, in between linearly; with the polarity turned when asked.
std::array<std::uint8_t, 256> StretchTable(int ink, int ground, bool invert) {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const int value = invert ? 255 - v : v;
    const double t = ground > ink ? (value - ink) * 255.0 / (ground - ink) : value;
    table[v] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(t)), 0, 255));
  }
  return table;
}

// Text height from the connected shapes of the ink: a high percentile of their heights is the
// height of capitals and ascenders in Latin text and close to the full height of CJK characters,
// whose strokes merge into one shape at screen sizes. Specks and frames fall outside the window.
double EstimateGlyphHeight(const Raster& grey) {
  PixPtr pix = GreyPix(grey);
  PixPtr binary = Checked(pixThresholdToBinary(pix.get(), 128));
  pix.reset();
  BOXA* boxes = pixConnComp(binary.get(), nullptr, 8);
  if (!boxes) OutOfMemory();
  std::vector<int> heights;
  const int n = boxaGetCount(boxes);
  heights.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    l_int32 x, y, bw, bh;
    if (boxaGetBoxGeometry(boxes, i, &x, &y, &bw, &bh) != 0) continue;
    if (bh < 3 || bh > grey.height) continue;
    if (bw > 40 * bh) continue; // rules and underlines
    heights.push_back(bh);
  }
  boxaDestroy(&boxes);
  if (heights.empty()) return 0;
  std::sort(heights.begin(), heights.end());
  return heights[static_cast<std::size_t>(0.85 * static_cast<double>(heights.size() - 1))];
}

} // namespace

Raster FlattenToGrey(const Raster& decoded) {
  if (decoded.channels == 1) return decoded;
  Raster grey = Raster::Blank(decoded.width, decoded.height, 1);
  const int under = decoded.channels == 4 ? GroundUnderTransparency(decoded) : 255;
  const auto channels = static_cast<std::size_t>(decoded.channels);
  for (int y = 0; y < decoded.height; ++y) {
    const std::uint8_t* p = decoded.row(y);
    std::uint8_t* out = grey.row(y);
    for (int x = 0; x < decoded.width; ++x, p += channels) {
      const int tone = Luminance(p);
      const int alpha = channels == 4 ? p[3] : 255;
      out[x] = static_cast<std::uint8_t>((tone * alpha + under * (255 - alpha) + 127) / 255);
    }
  }
  return grey;
}

PreparedPicture PrepareForRecognition(const Raster& decoded) {
  PreparedPicture result;
  result.grey = FlattenToGrey(decoded);
  const Tones tones = FindTones(result.grey);
  result.inverted = tones.found && tones.ink > tones.ground;
  const int ground = result.inverted ? 255 - tones.ground : tones.ground;
  const int ink = result.inverted ? 255 - tones.ink : tones.ink;
  // Found ink lies at least the faint distance from the ground, so the stretch is bounded.
  if (tones.found) {
    MapTones(result.grey, StretchTable(ink, ground, result.inverted));
    result.glyphHeight = EstimateGlyphHeight(result.grey);
  } else if (result.inverted) {
    MapTones(result.grey, StretchTable(0, 255, true));
  }
  return result;
}

namespace {

double ChooseScale(const PreparedPicture& prepared, const EnlargeSettings& settings, int pad) {
  const double w = prepared.grey.width;
  const double h = prepared.grey.height;
  double scale = 1.0;
  if (prepared.glyphHeight > 0)
    scale = std::clamp(settings.targetGlyphHeight / prepared.glyphHeight, 1.0, settings.maxScale);
  if (w * h * scale * scale > static_cast<double>(settings.maxScaledPixels))
    scale = std::max(1.0, std::sqrt(static_cast<double>(settings.maxScaledPixels) / (w * h)));
  // Only the side limit may take the picture below its own size: the engine cannot read it at all
  // beyond that.
  const double room = settings.maxSide - 2.0 * pad;
  return std::min(scale, room / std::max(w, h));
}

} // namespace

EnlargedPicture EnlargeForEngine(const PreparedPicture& prepared, const EnlargeSettings& settings) {
  EnlargedPicture result;
  result.sourceWidth = prepared.grey.width;
  result.sourceHeight = prepared.grey.height;
  result.pad = std::max(10, static_cast<int>(settings.targetGlyphHeight / 2));
  const double scale = ChooseScale(prepared, settings, result.pad);
  PixPtr pix = GreyPix(prepared.grey);
  if (scale != 1.0) pix = Checked(pixScale(pix.get(), static_cast<float>(scale), static_cast<float>(scale)));
  // pixScale rounds the size; the real ratio maps boxes back.
  result.scale = static_cast<double>(pixGetWidth(pix.get())) / result.sourceWidth;
  pix = Checked(pixAddBorder(pix.get(), result.pad, 255));
  result.grey = GreyRaster(pix.get());
  return result;
}

LineBox MapToSource(const EnlargedPicture& enlarged, int left, int top, int right, int bottom) {
  const auto back = [&](int v, int limit) {
    const double source = (v - enlarged.pad) / enlarged.scale;
    return std::clamp(static_cast<int>(std::lround(source)), 0, limit);
  };
  LineBox box;
  box.left = back(left, enlarged.sourceWidth);
  box.top = back(top, enlarged.sourceHeight);
  box.width = back(right, enlarged.sourceWidth) - box.left;
  box.height = back(bottom, enlarged.sourceHeight) - box.top;
  return box;
}

} // namespace ocrdesk
