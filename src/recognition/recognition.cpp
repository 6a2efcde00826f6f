#include "recognition/recognition.h"

#include "common/recognition_contract.h"
#include "recognition/build_settings.h"

namespace ocrdesk {

RecognitionEndpoint DefaultRecognitionEndpoint() {
  RecognitionEndpoint endpoint;
  endpoint.host = std::string(RecognitionHost);
  endpoint.port = contract::kPort;
  endpoint.options.caPem = std::string(RecognitionCaPem);
  return endpoint;
}

ShownReply RecognizeImage(const RecognitionEndpoint& endpoint, std::string_view kind,
                           std::string imageBytes) {
  std::string body = BuildRequestBody(kind, imageBytes);
  // The picture is in the body now; its own copy need not stay for the wait.
  std::string().swap(imageBytes);
  const std::string response =
      HttpsRequest(endpoint.host, std::string(contract::kPath), body, endpoint.port, endpoint.options);
  return ShowReply(response);
}

} // namespace ocrdesk
