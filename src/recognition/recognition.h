#pragma once

#include "common/recognition_contract.h"
#include "recognition/https_request.h"
#include "recognition/reply_text.h"
#include "recognition/request_body.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ocrdesk {

// Where the exchange goes and whom it trusts. The program uses
// DefaultRecognitionEndpoint(); tests point it at their own server.
struct RecognitionEndpoint {
  std::string host;
  std::uint16_t port = contract::kPort;
  HttpsOptions options;
};

// RECOGNITION_HOST, port 443, the compiled-in certificates (or the system's).
RecognitionEndpoint DefaultRecognitionEndpoint();

// One whole recognition: the body for the picture, the exchange with the
// service at the endpoint, and the text shown for its reply (the empty text
// when the exchange failed). Blocks until the reply is in.
ShownReply RecognizeImage(const RecognitionEndpoint& endpoint, std::string_view kind, std::string imageBytes);

} // namespace ocrdesk
