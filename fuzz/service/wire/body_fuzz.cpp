// The whole road a request body takes before any picture code sees it: form fields, percent
// escapes, the data URL and strict Base64; then the reply built from whatever came out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/wire/form_body.h"
#include "service/wire/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const ocrdesk::PictureUpload upload = ocrdesk::ParseRecognitionBody(body);
    if (upload.kind.empty() || upload.bytes.size() > size) __builtin_trap();
  } catch (const ocrdesk::RequestError& error) {
    const std::string reply = ocrdesk::ErrorReply(error.fault(), error.what());
    if (reply.find("\"msg\":\"success\"") != std::string::npos) __builtin_trap();
  }
  // Any bytes must come out as JSON string contents without a raw quote or control character.
  const std::string escaped = ocrdesk::JsonEscape(body);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c < 0x20) __builtin_trap();
    if (c == '"' && (i == 0 || escaped[i - 1] != '\\')) __builtin_trap();
  }
  return 0;
}
