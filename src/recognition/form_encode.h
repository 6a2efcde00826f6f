#pragma once

#include <string>
#include <string_view>

namespace ocrdesk {

// Percent-encodes a form field value: letters, digits and ! $ ' ( ) * - . @ _
// stay, a blank becomes "+", every other byte "%XX" in upper-case hex. The
// walk ends at the first 00 byte, because the service reads the value as a
// zero-terminated text and would never see anything after it.
std::string FormEncode(std::string_view text);

} // namespace ocrdesk
