#include "service/preprocess.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "service/request_error.h"

namespace ocrdesk {

namespace {

[[noreturn]] void OutOfMemory() {
  throw RequestError(RequestFault::Internal, "The service ran out of memory while preparing the picture");
}

PixPtr Checked(Pix* pix) {
  if (!pix) OutOfMemory();
  return PixPtr(pix);
}

PixPtr ToGrey(Pix* decoded) {
  PixPtr flat;
  Pix* source = decoded;
  if (pixGetDepth(decoded) == 32 && pixGetSpp(decoded) == 4) {
    // Transparent parts are shown on a light ground by most viewers; read them so.
    flat = Checked(pixAlphaBlendUniform(decoded, 0xffffff00));
    source = flat.get();
  }
  if (pixGetDepth(source) == 8 && !pixGetColormap(source)) return Checked(pixCopy(nullptr, source));
  return Checked(pixConvertTo8(source, 0));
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

struct Tones {
  int ground = 255;
  int ink = 0;
  bool found = false; // false: nothing stands apart from the ground
};

// The picture's ground is the median of its outermost rows and columns: a crop around text
// almost always has more ground than ink there. Ink is the mean of pixels well apart from it.
Tones FindTones(Pix* grey) {
  const int w = pixGetWidth(grey);
  const int h = pixGetHeight(grey);
  const l_uint32* data = pixGetData(grey);
  const int wpl = pixGetWpl(grey);
  Histogram border{};
  Histogram all{};
  for (int y = 0; y < h; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < w; ++x) {
      const int v = GET_DATA_BYTE(line, x);
      ++all[v];
      if (y == 0 || y == h - 1 || x == 0 || x == w - 1) ++border[v];
    }
  }
  Tones tones;
  tones.ground = MedianOf(border);
  constexpr int kApart = 48;
  std::uint64_t darkCount = 0, darkSum = 0, lightCount = 0, lightSum = 0;
  for (int v = 0; v < 256; ++v) {
    if (v <= tones.ground - kApart) darkCount += all[v], darkSum += all[v] * static_cast<std::uint64_t>(v);
    if (v >= tones.ground + kApart) lightCount += all[v], lightSum += all[v] * static_cast<std::uint64_t>(v);
  }
  if (darkCount == 0 && lightCount == 0) return tones;
  tones.found = true;
  // Ink lies on the side that holds more of the far-off pixels; on a mid-grey ground that decides.
  tones.ink = darkCount >= lightCount ? static_cast<int>(darkSum / darkCount)
                                      : static_cast<int>(lightSum / lightCount);
  return tones;
}

// Text height from the connected shapes of the ink: a high percentile of their heights is the
// height of capitals and ascenders in Latin text and close to the full height of CJK characters,
// whose strokes merge into one shape at screen sizes. Specks and frames fall outside the window.
double EstimateGlyphHeight(Pix* binary) {
  BOXA* boxes = pixConnComp(binary, nullptr, 8);
  if (!boxes) OutOfMemory();
  const int picHeight = pixGetHeight(binary);
  std::vector<int> heights;
  const int n = boxaGetCount(boxes);
  heights.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    l_int32 x, y, bw, bh;
    if (boxaGetBoxGeometry(boxes, i, &x, &y, &bw, &bh) != 0) continue;
    if (bh < 3 || bh > picHeight) continue;
    if (bw > 40 * bh) continue; // rules and underlines
    heights.push_back(bh);
  }
  boxaDestroy(&boxes);
  if (heights.empty()) return 0;
  std::sort(heights.begin(), heights.end());
  return heights[static_cast<std::size_t>(0.85 * static_cast<double>(heights.size() - 1))];
}

} // namespace

PreparedPicture PrepareForRecognition(Pix* decoded, const PrepareSettings& settings) {
  PreparedPicture result;
  result.sourceWidth = pixGetWidth(decoded);
  result.sourceHeight = pixGetHeight(decoded);
  PixPtr grey = ToGrey(decoded);

  const Tones tones = FindTones(grey.get());
  result.inverted = tones.found && tones.ink > tones.ground;
  int ground = tones.ground;
  int ink = tones.ink;
  if (result.inverted) {
    pixInvert(grey.get(), grey.get());
    ground = 255 - ground;
    ink = 255 - ink;
  }
  if (tones.found && ground - ink >= 16) {
    // Stretch so the ground is white and the ink black: low-contrast themes then read like paper.
    grey = Checked(pixGammaTRC(nullptr, grey.get(), 1.0f, ink, ground));
    PixPtr binary = Checked(pixThresholdToBinary(grey.get(), 128));
    result.glyphHeight = EstimateGlyphHeight(binary.get());
  }

  double scale = 1.0;
  if (result.glyphHeight > 0)
    scale = std::clamp(settings.targetGlyphHeight / result.glyphHeight, 1.0, settings.maxScale);
  const double pixels = static_cast<double>(result.sourceWidth) * static_cast<double>(result.sourceHeight);
  if (pixels * scale * scale > static_cast<double>(settings.maxScaledPixels))
    scale = std::max(1.0, std::sqrt(static_cast<double>(settings.maxScaledPixels) / pixels));
  result.scale = scale;

  PixPtr scaled = scale > 1.0
                      ? Checked(pixScale(grey.get(), static_cast<float>(scale), static_cast<float>(scale)))
                      : std::move(grey);
  // pixScale rounds the size; use the real ratio for mapping boxes back.
  result.scale = static_cast<double>(pixGetWidth(scaled.get())) / result.sourceWidth;
  result.pad = std::max(10, static_cast<int>(settings.targetGlyphHeight / 2));
  result.pix = Checked(pixAddBorder(scaled.get(), result.pad, 255));
  return result;
}

LineBox MapToSource(const PreparedPicture& prepared, int left, int top, int right, int bottom) {
  const auto back = [&](int v, int limit) {
    const double source = (v - prepared.pad) / prepared.scale;
    return std::clamp(static_cast<int>(std::lround(source)), 0, limit);
  };
  LineBox box;
  box.left = back(left, prepared.sourceWidth);
  box.top = back(top, prepared.sourceHeight);
  box.width = back(right, prepared.sourceWidth) - box.left;
  box.height = back(bottom, prepared.sourceHeight) - box.top;
  return box;
}

} // namespace ocrdesk
