#include "recognition/request_body.h"

#include "common/base64_alphabet.h"
#include "common/recognition_contract.h"
#include "recognition/base64.h"
#include "recognition/form_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace ocrdesk {
namespace {

// The body up to the picture's kind ("type=webimage&image=data%3Aimage%2F"), and from there to its
// Base64 text ("%3Bbase64%2C").
struct RequestFrame {
  std::string prefix, infix;
};

const RequestFrame& Frame() {
  using namespace contract;
  static const RequestFrame frame{
      FormEncode(kTypeField) + "=" + FormEncode(kTypeValue) + "&" + FormEncode(kImageField) + "=" +
          FormEncode(std::string(kDataUrlScheme) + std::string(kPictureMediaType)),
      FormEncode(";" + std::string(kBase64Parameter) + ",")};
  return frame;
}

// Two Base64 characters (12 bits of the image) as they stand in the form
// body: letters and digits as they are, "+" and "/" as "%2B" and "%2F".
struct EncodedPair {
  char text[7];
  std::uint8_t length;
};
static_assert(sizeof(EncodedPair) == 8, "stored as one word");

constexpr auto kEncodedPairs = [] {
  std::array<EncodedPair, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    EncodedPair& pair = pairs[v];
    for (const std::size_t sextet : {v >> 6, v & 0x3F}) {
      const char c = kBase64Alphabet[sextet];
      if (c == '+' || c == '/') {
        pair.text[pair.length++] = '%';
        pair.text[pair.length++] = '2';
        pair.text[pair.length++] = c == '+' ? 'B' : 'F';
      } else {
        pair.text[pair.length++] = c;
      }
    }
  }
  return pairs;
}();

// The pairs as words, the text in memory order and the length in the byte
// that follows it.
constexpr auto kEncodedWords = [] {
  std::array<std::uint64_t, 4096> words{};
  for (std::size_t v = 0; v < words.size(); ++v)
    words[v] = std::bit_cast<std::uint64_t>(kEncodedPairs[v]);
  return words;
}();

constexpr std::size_t WordLength(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(word >> 56);
  } else {
    return static_cast<std::size_t>(word & 0xFF);
  }
}

} // namespace

std::string BuildRequestBody(std::string_view kind, std::string_view imageBytes) {
  // The same bytes as FormEncode(EncodeBase64(imageBytes)), made without the
  // two intermediate texts: every 12 bits of the image map to their two
  // Base64 characters already form-encoded. The pieces are made in a small
  // buffer that stays in the cache and appended to the body, reserved for
  // the usual size: on average 4/3 of the image plus 2 bytes for each of the
  // 2 in 64 characters that are escaped. 1/16 more than that mean keeps
  // random bytes (compressed pictures) clear of a growth step, whose copy
  // would cost more than the encoding; only pictures far from random (long
  // runs of FF bytes, say) make the body grow.
  const std::size_t n = imageBytes.size();
  std::string body;
  const RequestFrame& frame = Frame();
  body.reserve(frame.prefix.size() + kind.size() + frame.infix.size() + n / 3 * 4 / 8 * 9 + 64);
  body.append(frame.prefix).append(kind).append(frame.infix);

  constexpr std::size_t kGroupsPerPiece = 1024;
  // Up to 12 bytes per group, and the blind store of the last pair.
  char piece[kGroupsPerPiece * 12 + sizeof(std::uint64_t)];
  const auto* in = reinterpret_cast<const unsigned char*>(imageBytes.data());
  const std::size_t whole = n / 3 * 3;
  for (std::size_t start = 0; start < whole; start += 3 * kGroupsPerPiece) {
    const std::size_t stop = std::min(whole, start + 3 * kGroupsPerPiece);
    char* o = piece;
    for (std::size_t i = start; i < stop; i += 3) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      // Whole words in registers: a store through `o` may alias the table
      // as far as the compiler knows, and anything it kept in memory would be
      // reloaded after each store, on the chain that decides `o`.
      const std::uint64_t first = kEncodedWords[v >> 12];
      const std::uint64_t second = kEncodedWords[v & 0xFFF];
      std::memcpy(o, &first, sizeof first);
      o += WordLength(first);
      std::memcpy(o, &second, sizeof second);
      o += WordLength(second);
    }
    body.append(piece, static_cast<std::size_t>(o - piece));
  }
  if (whole < n) body.append(FormEncode(EncodeBase64(imageBytes.substr(whole))));
  return body;
}

} // namespace ocrdesk
