/*
 * Builds JSON replies, for errors with the status and code looked up from the fault.
 */
#include "service/http/routes.h"

#include "service/wire/reply.h"

namespace ocrdesk {

HttpReply JsonReply(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.contentType = "application/json; charset=utf-8";
  reply.body = std::move(body);
  return reply;
}

HttpReply FaultReply(RequestFault fault, std::string_view message) {
  const FaultCode code = CodeOf(fault);
  HttpReply reply = JsonReply(static_cast<unsigned>(code.httpStatus), ErrorReply(fault, message));
  // JsonReply leaves this at 0, so the fault's code is added here.
  reply.errorCode = code.errorCode;
  return reply;
}

} // namespace ocrdesk
