// Checks the one-pass request body against its definition, the four pieces
// made by EncodeBase64 and FormEncode, for arbitrary kinds and image bytes.
#include "recognition/base64.h"
#include "recognition/form_encode.h"
#include "recognition/recognition.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ocrdesk;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte gives a kind of 0 to 7 bytes: 13 % 8 takes 5.
  const std::size_t kindLength = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 8;
  const std::string_view rest = input.substr(input.empty() ? 0 : 1);
  const std::string_view kind = rest.substr(0, kindLength);
  // Skips kind.size(), not kindLength: on short input the kind is cut short, and substr would
  // throw past the end.
  const std::string_view image = rest.substr(kind.size());

  const std::string base64 = EncodeBase64(image);
  // Padded length: 4 bytes give (4 + 2) / 3 * 4 = 8.
  if (base64.size() != (image.size() + 2) / 3 * 4) __builtin_trap();
  const std::string encoded = FormEncode(base64);
  // Base64's '+', '/' and '=' must all have been escaped.
  for (const char c : encoded) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%';
    if (!allowed) __builtin_trap();
  }
  std::string expected = "type=webimage&image=data%3Aimage%2F";
  // The kind goes in unescaped, whatever its bytes.
  expected.append(kind).append("%3Bbase64%2C").append(encoded);
  if (BuildRequestBody(kind, image) != expected) __builtin_trap();
  return 0;
}
