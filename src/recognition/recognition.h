#pragma once

#include "recognition/https_request.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ocrdesk {

inline constexpr std::string_view RecognitionPath = "/aidemo";
inline constexpr std::uint16_t RecognitionPort = 443;

// Where the exchange goes and whom it trusts. The program uses
// DefaultRecognitionEndpoint(); tests point it at their own server.
struct RecognitionEndpoint {
  std::string host;
  std::uint16_t port = RecognitionPort;
  HttpsOptions options;
};

// RECOGNITION_HOST, port 443, the compiled-in certificates (or the system's).
RecognitionEndpoint DefaultRecognitionEndpoint();

// The form body: the fixed prefix, the kind as it is (neither encoded nor
// mapped), the fixed infix and FormEncode(EncodeBase64(imageBytes)).
std::string BuildRequestBody(std::string_view kind, std::string_view imageBytes);

// The text shown for a reply: its recognised lines, each ended by CR LF, when
// it holds the success marker and parses as JSON; otherwise the reply as it
// came.
std::string RecognizedText(std::string_view responseText);

} // namespace ocrdesk
