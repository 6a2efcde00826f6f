/*
 * Writes the service's JSON replies as text and maps each fault to its HTTP status and error
 * number. SuccessReply lists the recognised lines with their boxes, and ErrorReply carries one
 * fault's number and a message. Both pass free text through JsonEscape, while field names, the
 * marker and numbers go in as they are.
 */
#include "service/wire/reply.h"

#include "common/recognition_contract.h"
#include "common/utf8.h"

#include <cstdint>
#include <cstdio>

namespace ocrdesk {

FaultCode CodeOf(RequestFault fault) {
  // Statuses are shared, 400 by five faults, so the error number is what tells faults apart. With
  // no default, a compiler that warns about switches can point out a fault added without its pair.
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

std::string JsonEscape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced and
    // skipped, so one broken sequence may become several U+FFFD.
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
  // kSuccessMarker goes in without key(), as a complete member of its own. With no lines the count
  // is 0 and the array is empty.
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
