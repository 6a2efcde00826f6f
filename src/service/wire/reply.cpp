#include "service/wire/reply.h"

#include "common/recognition_contract.h"

#include <cstdint>
#include <cstdio>

namespace ocrdesk {

FaultCode CodeOf(RequestFault fault) {
  switch (fault) {
  case RequestFault::NotFormBody:
    return {400, 1};
  case RequestFault::MissingField:
    return {400, 2};
  case RequestFault::WrongType:
    return {400, 3};
  case RequestFault::BadDataUrl:
    return {400, 4};
  case RequestFault::BadBase64:
    return {400, 5};
  case RequestFault::NotPicture:
    return {415, 6};
  case RequestFault::UnreadableKind:
    return {415, 7};
  case RequestFault::BodyTooLarge:
    return {413, 8};
  case RequestFault::TooManyPixels:
    return {413, 9};
  case RequestFault::Overloaded:
    return {503, 10};
  case RequestFault::TimeLimit:
    return {504, 11};
  case RequestFault::Internal:
    return {500, 12};
  case RequestFault::NotFound:
    return {404, 13};
  case RequestFault::TooSlow:
    return {408, 14};
  }
  return {500, 12};
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is malformed (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length;
  std::uint32_t min;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

} // namespace

std::string JsonEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = Utf8SequenceLength(utf8, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(utf8.substr(i, length));
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
    i += length;
  }
  return out;
}

std::string SuccessReply(const std::vector<RecognizedLine>& lines) {
  using namespace contract;
  const auto key = [](std::string_view name) { return "\"" + std::string(name) + "\":"; };
  std::string out = "{" + std::string(kSuccessMarker) + "," + key(kDataField) + "{" + key(kLineCountField) +
                    std::to_string(lines.size()) + "," + key(kLinesField) + "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (i > 0) out.push_back(',');
    out += "{" + key(kWordsField) + "\"" + JsonEscape(line.words) + "\"," + key(kLocationField) +
           "{\"left\":" + std::to_string(line.location.left) +
           ",\"top\":" + std::to_string(line.location.top) +
           ",\"width\":" + std::to_string(line.location.width) +
           ",\"height\":" + std::to_string(line.location.height) + "}}";
  }
  out += "]}}";
  return out;
}

std::string ErrorReply(RequestFault fault, std::string_view message) {
  // Escaping keeps every quote inside the message; only a message that is exactly the marker's
  // value could still spell the marker, so such a one is reworded.
  const std::string text = message == "success" ? "Request failed: success" : JsonEscape(message);
  return "{\"error_code\":" + std::to_string(CodeOf(fault).errorCode) + ",\"msg\":\"" + text + "\"}";
}

} // namespace ocrdesk
