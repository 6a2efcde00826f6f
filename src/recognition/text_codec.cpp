#include "recognition/text_codec.h"

#include <cstdint>

#include "common/utf8.h"

namespace ocrdesk {
namespace {

constexpr bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

constexpr char16_t kReplacement = 0xFFFD;

// One multi-byte sequence of the narrow text: the code point, or none when the
// bytes are no well-formed sequence, and how many bytes stand for it.
struct Utf8Sequence {
  bool complete = false;
  char32_t codePoint = 0;
  std::size_t taken = 1;
};

// Lengths and the allowed range of the second byte follow the table of
// well-formed sequences (Unicode 15, table 3-7), which rules out over-long
// forms, surrogates and code points above 10FFFF. A sequence that breaks off
// takes the bytes up to the break, so the next one starts there.
Utf8Sequence DecodeUtf8Sequence(const unsigned char* in, std::size_t available) {
  const unsigned char b0 = in[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  Utf8Sequence sequence;
  sequence.codePoint = b0 & (0xFF >> (length + 1));
  for (; sequence.taken < length; ++sequence.taken) {
    if (sequence.taken >= available) return sequence;
    const unsigned char b = in[sequence.taken];
    const unsigned char lo = sequence.taken == 1 ? low : 0x80;
    const unsigned char hi = sequence.taken == 1 ? high : 0xBF;
    if (b < lo || b > hi) return sequence;
    sequence.codePoint = (sequence.codePoint << 6) | (b & 0x3F);
  }
  sequence.complete = true;
  return sequence;
}

// The sequence's code point as one or two 16-bit units; U+FFFD for a broken one.
void AppendUtf16(std::u16string& out, const Utf8Sequence& sequence) {
  const char32_t c = sequence.codePoint;
  if (!sequence.complete) {
    out.push_back(kReplacement);
  } else if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF)));
  }
}

} // namespace

std::u16string DecodeUtf8Units(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // One unit per byte is the most there can be; trimmed once at the end.
  std::u16string units(n, u'\0');
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = in[i];
    if (first < 0x80) {
      units[count++] = first;
      i += 1;
    } else if (first < 0xA0 || (first >= 0xC0 && first < 0xE0)) {
      if (i + 1 >= n || !IsContinuation(in[i + 1])) return {};
      units[count++] = static_cast<char16_t>(((first & 0x1F) << 6) | (in[i + 1] & 0x3F));
      i += 2;
    } else {
      if (i + 2 >= n || !IsContinuation(in[i + 1]) || !IsContinuation(in[i + 2])) return {};
      units[count++] =
          static_cast<char16_t>(((first & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F));
      i += 3;
    }
  }
  units.resize(count);
  return units;
}

std::u16string WidenNarrowText(std::string_view narrow) {
  const auto* in = reinterpret_cast<const unsigned char*>(narrow.data());
  const std::size_t n = narrow.size();
  std::u16string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (in[i] < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    const Utf8Sequence sequence = DecodeUtf8Sequence(in + i, n - i);
    i += sequence.taken;
    AppendUtf16(out, sequence);
  }
  return out;
}

std::string NarrowWideText(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{wide[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::string ResponseBytesToText(std::string_view bytes) {
  std::string text = NarrowWideText(DecodeUtf8Units(bytes));
  if (text.empty()) return std::string(bytes);
  return text;
}

} // namespace ocrdesk
