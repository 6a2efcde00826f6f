#pragma once

#include <string_view>

namespace ocrdesk {

// Fixed when the build is configured (RECOGNITION_HOST, RECOGNITION_CA_FILE).
// The host of the recognition service.
extern const std::string_view RecognitionHost;
// Text of the PEM file compiled in; empty when none was given, and then the
// system's trust store is used.
extern const std::string_view RecognitionCaPem;

} // namespace ocrdesk
