#include "imaging/png_unfilter.h"

#include <cstdlib>
#include <cstring>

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
template <std::size_t Bpp> void StorePixel(std::uint8_t* p, __m128i v) {
  const auto bits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  if constexpr (Bpp == 4) {
    std::memcpy(p, &bits, 4);
  } else {
    p[0] = static_cast<std::uint8_t>(bits);
    p[1] = static_cast<std::uint8_t>(bits >> 8);
    p[2] = static_cast<std::uint8_t>(bits >> 16);
  }
}

template <std::size_t Bpp> void SubPixels(std::uint8_t* row, std::size_t n) {
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
    a = _mm_add_epi8(a, LoadPixel<Bpp>(row + i));
    StorePixel<Bpp>(row + i, a);
  }
}

template <std::size_t Bpp> void AveragePixels(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero; // 16-bit lanes
  for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<Bpp>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(LoadPixel<Bpp>(row + i), zero);
    const __m128i average = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    a = _mm_and_si128(_mm_add_epi16(x, average), _mm_set1_epi16(0xFF));
    StorePixel<Bpp>(row + i, _mm_packus_epi16(a, a));
  }
}

inline __m128i Abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <std::size_t Bpp> void PaethPixels(std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero; // 16-bit lanes: the pixel to the left and the one above it
  for (std::size_t i = 0; i + Bpp <= n; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(LoadPixel<Bpp>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(LoadPixel<Bpp>(row + i), zero);
    const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
    const __m128i pa = Abs16(p), pb = Abs16(q), pc = Abs16(_mm_add_epi16(p, q));
    const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    const __m128i predictor =
        Select(_mm_cmpeq_epi16(pa, smallest), a, Select(_mm_cmpeq_epi16(pb, smallest), b, c));
    a = _mm_and_si128(_mm_add_epi16(x, predictor), _mm_set1_epi16(0xFF));
    c = b;
    StorePixel<Bpp>(row + i, _mm_packus_epi16(a, a));
  }
}
#endif

template <std::size_t Bpp>
bool Unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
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
    if constexpr (kPixelWise)
      SubPixels<Bpp>(row, n);
    else
      Sub<Bpp>(row, n);
    return true;
  case 2:
    Up(row, prev, n);
    return true;
  case 3:
    if constexpr (kPixelWise)
      AveragePixels<Bpp>(row, prev, n);
    else
      Average<Bpp>(row, prev, n);
    return true;
  case 4:
    if constexpr (kPixelWise)
      PaethPixels<Bpp>(row, prev, n);
    else
      Paeth<Bpp>(row, prev, n);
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
