#pragma once

#include <stdexcept>
#include <string>

namespace ocrdesk {

// Why a request could not be answered with recognised lines. Each kind has its own HTTP status and
// error number in the reply, so clients and load balancers can tell a bad request from an overload.
enum class RequestFault {
  NotFormBody,
  MissingField,
  WrongType,
  BadDataUrl,
  BadBase64,
  NotPicture,
  UnreadableKind,
  BodyTooLarge,
  TooManyPixels,
  Overloaded,
  TimeLimit,
  Internal,
  NotFound,
  TooSlow,
};

struct FaultCode {
  int httpStatus;
  int errorCode;
};

FaultCode CodeOf(RequestFault fault);

// The words of an Overloaded refusal, whichever part refuses: the client is told the same either way.
inline constexpr const char* kBusyMessage = "The service is busy; try again shortly";
inline constexpr const char* kStoppingMessage = "The service is stopping; try again shortly";

// Thrown by the request's parsers and the recognition steps; what() is the reply's "msg", plain words
// meant for the person who sees the reply in the program's text box.
class RequestError : public std::runtime_error {
public:
  RequestError(RequestFault fault, const std::string& message) : std::runtime_error(message), fault_(fault) {}
  RequestFault fault() const { return fault_; }

private:
  RequestFault fault_;
};

} // namespace ocrdesk
