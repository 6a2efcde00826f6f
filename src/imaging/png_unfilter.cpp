#include "imaging/png_unfilter.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ocrdesk {
namespace {

template <std::size_t Bpp> void Sub(std::uint8_t* row, std::size_t n) {
  for (std::size_t i = Bpp; i < n; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + row[i - Bpp]);
}

void Up(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
  }
#endif
  for (; i < n; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
}

template <std::size_t Bpp> void Average(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  for (std::size_t i = 0; i < Bpp && i < n; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + (prev[i] >> 1));
  for (std::size_t i = Bpp; i < n; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + ((unsigned{row[i - Bpp]} + prev[i]) >> 1));
}

inline int PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

template <std::size_t Bpp> void Paeth(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  for (std::size_t i = 0; i < Bpp && i < n; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
  for (std::size_t i = Bpp; i < n; ++i)
    row[i] = static_cast<std::uint8_t>(row[i] + PaethPredictor(row[i - Bpp], prev[i], prev[i - Bpp]));
}

#if defined(__SSE2__)
// Three- and four-byte pixels (8-bit RGB and RGBA, the common files) carry a dependency from each pixel to
// the next, so they go one pixel per step with all channels side by side in one register.

// Three bytes are gathered in a register: a three-byte copy through memory would stall the next load.
template <std::size_t Bpp> __m128i LoadPixel(const std::uint8_t* p) {
  std::uint32_t v;
  if constexpr (Bpp == 4)
    std::memcpy(&v, p, 4);
  else
    v = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}
// `rgba`, when given, receives the three-byte pixel at `offset` of the row as an opaque RGBA pixel too.
template <std::size_t Bpp>
void StorePixel(std::uint8_t* p, __m128i v, std::uint8_t* rgba = nullptr, std::size_t offset = 0) {
  const auto bits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  if constexpr (Bpp == 3 && std::endian::native == std::endian::little) {
    if (rgba != nullptr) {
      const std::uint32_t opaque = bits | 0xFF000000u;
      std::memcpy(rgba + offset / 3 * 4, &opaque, 4);
    }
  }
  if constexpr (Bpp == 4) {
    std::memcpy(p, &bits, 4);
  } else {
    p[0] = static_cast<std::uint8_t>(bits);
    p[1] = static_cast<std::uint8_t>(bits >> 8);
    p[2] = static_cast<std::uint8_t>(bits >> 16);
  }
}

template <std::size_t Bpp> void SubPixels(std::uint8_t* row, std::size_t n, std::uint8_t* rgba) {
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
    a = _mm_add_epi8(a, LoadPixel<Bpp>(row + i));
    StorePixel<Bpp>(row + i, a, rgba, i);
  }
}

template <std::size_t Bpp>
void AveragePixels(std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* rgba) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero; // 16-bit lanes
  for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<Bpp>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(LoadPixel<Bpp>(row + i), zero);
    const __m128i average = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    a = _mm_and_si128(_mm_add_epi16(x, average), _mm_set1_epi16(0xFF));
    StorePixel<Bpp>(row + i, _mm_packus_epi16(a, a), rgba, i);
  }
}

inline __m128i Abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <std::size_t Bpp>
void PaethPixels(std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* rgba) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero; // 16-bit lanes: the pixel to the left and the one above it
  for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<Bpp>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(LoadPixel<Bpp>(row + i), zero);
    const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
    const __m128i pa = Abs16(p), pb = Abs16(q), pc = Abs16(_mm_add_epi16(p, q));
    // a unless b is strictly nearer, then c if it is strictly nearer than both: the order of the
    // definition's ties, with a shorter chain from one pixel to the next than three comparisons.
    const __m128i nearer = Select(_mm_cmpgt_epi16(pa, pb), b, a);
    const __m128i predictor = Select(_mm_cmpgt_epi16(_mm_min_epi16(pa, pb), pc), c, nearer);
    a = _mm_and_si128(_mm_add_epi16(x, predictor), _mm_set1_epi16(0xFF));
    c = b;
    StorePixel<Bpp>(row + i, _mm_packus_epi16(a, a), rgba, i);
  }
}

// Two rows with the same filter, the lower one a pixel behind the upper one, in the two halves of one
// register: the pixel-to-pixel chains of both rows advance in the same instructions, which is what limits
// Average and Paeth. Per half: a is the pixel to the left, b the one above, c the one above left; the
// lower row's b is the upper row's pixel finished one step before.
template <std::size_t Bpp, bool IsPaeth>
void PairPixels(std::uint8_t* row0, std::uint8_t* row1, const std::uint8_t* prev0, std::size_t n,
                std::uint8_t* rgba0, std::uint8_t* rgba1) {
  const __m128i zero = _mm_setzero_si128(), low8 = _mm_set1_epi16(0xFF);
  const std::size_t pixels = n / Bpp;
  __m128i a = zero, c = zero; // 16-bit lanes, upper row in 0-3, lower row in 4-7
  auto step = [&](std::size_t k, auto first, auto last) {
    const __m128i above0 = last ? zero : LoadPixel<Bpp>(prev0 + k * Bpp);
    const __m128i x0 = last ? zero : LoadPixel<Bpp>(row0 + k * Bpp);
    const __m128i x1 = first ? zero : LoadPixel<Bpp>(row1 + (k - 1) * Bpp);
    const __m128i b = _mm_or_si128(_mm_unpacklo_epi8(above0, zero), _mm_slli_si128(a, 8));
    const __m128i x = _mm_unpacklo_epi8(_mm_unpacklo_epi32(x0, x1), zero);
    __m128i predictor;
    if constexpr (IsPaeth) {
      const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
      const __m128i pa = Abs16(p), pb = Abs16(q), pc = Abs16(_mm_add_epi16(p, q));
      const __m128i nearer = Select(_mm_cmpgt_epi16(pa, pb), b, a);
      predictor = Select(_mm_cmpgt_epi16(_mm_min_epi16(pa, pb), pc), c, nearer);
    } else {
      predictor = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    }
    a = _mm_and_si128(_mm_add_epi16(x, predictor), low8);
    c = b;
    const __m128i packed = _mm_packus_epi16(a, a);
    if (!last) StorePixel<Bpp>(row0 + k * Bpp, packed, rgba0, k * Bpp);
    if (!first) StorePixel<Bpp>(row1 + (k - 1) * Bpp, _mm_srli_si128(packed, 4), rgba1, (k - 1) * Bpp);
  };
  step(0, std::true_type{}, std::false_type{});
  for (std::size_t k = 1; k < pixels; ++k)
    step(k, std::false_type{}, std::false_type{});
  step(pixels, std::false_type{}, std::true_type{});
}
#endif

// With `rgba` (three-byte pixels only), the undone pixels also go out as opaque RGBA; `expanded` tells
// whether that happened on the way.
template <std::size_t Bpp>
bool Unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
              std::uint8_t* rgba = nullptr, bool* expanded = nullptr) {
  constexpr bool kPixelWise =
#if defined(__SSE2__)
      Bpp == 3 || Bpp == 4;
#else
      false;
#endif
  switch (type) {
  case 0:
    return true;
  case 1:
    if constexpr (kPixelWise) {
      SubPixels<Bpp>(row, n, rgba);
      if (expanded != nullptr) *expanded = rgba != nullptr && std::endian::native == std::endian::little;
    } else {
      Sub<Bpp>(row, n);
    }
    return true;
  case 2:
    Up(row, prev, n);
    return true;
  case 3:
    if constexpr (kPixelWise) {
      AveragePixels<Bpp>(row, prev, n, rgba);
      if (expanded != nullptr) *expanded = rgba != nullptr && std::endian::native == std::endian::little;
    } else {
      Average<Bpp>(row, prev, n);
    }
    return true;
  case 4:
    if constexpr (kPixelWise) {
      PaethPixels<Bpp>(row, prev, n, rgba);
      if (expanded != nullptr) *expanded = rgba != nullptr && std::endian::native == std::endian::little;
    } else {
      Paeth<Bpp>(row, prev, n);
    }
    return true;
  default:
    return false;
  }
}

} // namespace

bool UnfilterPngRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t length,
                    std::size_t bpp) {
  switch (bpp) {
  case 1:
    return Unfilter<1>(type, row, prev, length);
  case 2:
    return Unfilter<2>(type, row, prev, length);
  case 3:
    return Unfilter<3>(type, row, prev, length);
  case 4:
    return Unfilter<4>(type, row, prev, length);
  case 6:
    return Unfilter<6>(type, row, prev, length);
  default:
    return Unfilter<8>(type, row, prev, length);
  }
}

} // namespace ocrdesk

namespace ocrdesk {

void ExpandRgbToOpaqueRgba(const std::uint8_t* rgb, std::size_t count, std::uint8_t* rgba, std::size_t step) {
  const std::size_t dstStep = 4 * step;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 1 < count; ++i, rgb += 3, rgba += dstStep) {
      std::uint32_t pixel;
      std::memcpy(&pixel, rgb, 4); // the fourth byte is the next pixel's, inside the row
      pixel |= 0xFF000000u;
      std::memcpy(rgba, &pixel, 4);
    }
  }
  for (; i < count; ++i, rgb += 3, rgba += dstStep) {
    rgba[0] = rgb[0];
    rgba[1] = rgb[1];
    rgba[2] = rgb[2];
    rgba[3] = 255;
  }
}

bool UnfilterPngRgbRowToRgba(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev,
                             std::size_t length, std::uint8_t* rgba) {
  bool expanded = false;
  if (!Unfilter<3>(type, row, prev, length, rgba, &expanded)) return false;
  if (!expanded) ExpandRgbToOpaqueRgba(row, length / 3, rgba, 1);
  return true;
}

} // namespace ocrdesk

namespace ocrdesk {

bool UnfilterPngRowPair(std::uint8_t type, std::uint8_t* row0, std::uint8_t* row1, const std::uint8_t* prev0,
                        std::size_t length, std::size_t bpp, std::uint8_t* rgba0, std::uint8_t* rgba1) {
#if defined(__SSE2__)
  if ((type == 3 || type == 4) && (bpp == 4 || bpp == 3) && (bpp == 3 || rgba0 == nullptr) &&
      (rgba0 == nullptr) == (rgba1 == nullptr) &&
      (rgba0 == nullptr || std::endian::native == std::endian::little)) {
    if (bpp == 3)
      type == 3 ? PairPixels<3, false>(row0, row1, prev0, length, rgba0, rgba1)
                : PairPixels<3, true>(row0, row1, prev0, length, rgba0, rgba1);
    else
      type == 3 ? PairPixels<4, false>(row0, row1, prev0, length, nullptr, nullptr)
                : PairPixels<4, true>(row0, row1, prev0, length, nullptr, nullptr);
    return true;
  }
#endif
  if (rgba0 != nullptr)
    return UnfilterPngRgbRowToRgba(type, row0, prev0, length, rgba0) &&
           UnfilterPngRgbRowToRgba(type, row1, row0, length, rgba1);
  return UnfilterPngRow(type, row0, prev0, length, bpp) && UnfilterPngRow(type, row1, row0, length, bpp);
}

} // namespace ocrdesk
