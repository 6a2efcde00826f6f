#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/wire/request_error.h"

namespace ocrdesk {

// Decodes one form-encoded name or value: "+" is a blank, "%XY" the byte XY (either letter case).
// A "%" without two hexadecimal digits after it throws NotFormBody.
std::string PercentDecode(std::string_view encoded);

struct RecognitionForm {
  std::string type;
  std::string image;
};

// Reads the raw application/x-www-form-urlencoded body. Fields other than type and image are ignored,
// as browsers' forms may add some; a repeated type or image is refused, since which one counts
// would be a guess.
RecognitionForm ParseFormBody(std::string_view body);

struct DataUrl {
  std::string kind;        // the media subtype, lower-cased: "png", "jpg", ...
  std::string_view base64; // points into the parsed text
};

// Accepts "data:image/<kind>[;name=value]...;base64,<payload>".
DataUrl ParseDataUrl(std::string_view url);

// Strict Base64 (standard alphabet, padding required, no blanks or line breaks, unused bits zero),
// so a damaged transfer is reported rather than decoded into a different picture.
std::vector<std::uint8_t> DecodeBase64Strict(std::string_view text);

// The whole road from body to picture bytes; the kind is what the data URL names.
struct PictureUpload {
  std::string kind;
  std::vector<std::uint8_t> bytes;
};
PictureUpload ParseRecognitionBody(std::string_view body);

} // namespace ocrdesk
