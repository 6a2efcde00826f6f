#pragma once

#include <string>
#include <string_view>

namespace ocrdesk {

// Standard Base64 with padding (RFC 4648, section 4) as one unbroken line: the
// service takes the image as a data URL, which must not hold line breaks.
std::string EncodeBase64(std::string_view bytes);

} // namespace ocrdesk
