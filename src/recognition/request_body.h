#pragma once

#include <string>
#include <string_view>

namespace ocrdesk {

// The form body: the fixed prefix, the kind as it is (neither encoded nor
// mapped), the fixed infix and FormEncode(EncodeBase64(imageBytes)).
std::string BuildRequestBody(std::string_view kind, std::string_view imageBytes);

} // namespace ocrdesk
