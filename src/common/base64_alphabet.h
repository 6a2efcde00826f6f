#pragma once

#include <string_view>

namespace ocrdesk {

// Standard Base64 (RFC 4648, section 4), which the program writes and the service reads.
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kBase64Padding = '=';

} // namespace ocrdesk
