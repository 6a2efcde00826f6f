#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/wire/lines.h"
#include "service/wire/request_error.h"

namespace ocrdesk {

std::string SuccessReply(const std::vector<RecognizedLine>& lines);

// The message goes out JSON-escaped; because every quote inside it is escaped, an error reply can
// never hold the client's success marker whatever the message says.
std::string ErrorReply(RequestFault fault, std::string_view message);

// JSON string contents; malformed UTF-8 becomes U+FFFD so the reply always parses.
std::string JsonEscape(std::string_view utf8);

} // namespace ocrdesk
