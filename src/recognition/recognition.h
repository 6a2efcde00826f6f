#pragma once

#include "common/recognition_contract.h"
#include "recognition/https_request.h"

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

// The form body: the fixed prefix, the kind as it is (neither encoded nor
// mapped), the fixed infix and FormEncode(EncodeBase64(imageBytes)).
std::string BuildRequestBody(std::string_view kind, std::string_view imageBytes);

// The text shown for a reply: its recognised lines, each ended by CR LF, when
// it holds the success marker and parses as JSON; otherwise the reply as it
// came.
std::string RecognizedText(std::string_view responseText);

// The text shown for a reply, and whether it is the recognised lines (false
// when it is the reply as it came, or the empty text of a failed exchange):
// only recognised lines are worth putting where the user pastes from.
struct ShownReply {
  std::string text;
  bool recognized = false;
};
ShownReply ShowReply(std::string_view responseText);

// One whole recognition: the body for the picture, the exchange with the
// service at the endpoint, and the text shown for its reply (the empty text
// when the exchange failed). Blocks until the reply is in.
ShownReply RecognizeImage(const RecognitionEndpoint& endpoint, std::string_view kind, std::string imageBytes);

} // namespace ocrdesk
