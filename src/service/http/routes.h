#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/wire/request_error.h"

namespace ocrdesk {

// One reply, with what the request's log line tells besides status and size.
struct HttpReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::string kind = "-";
  int lines = -1;
  int dropped = 0; // regions of the picture whose text was given up
  int errorCode = 0;
  // Of a 503: when to ask again (at least a second).
  std::chrono::seconds retryAfter{0};
};

HttpReply JsonReply(unsigned status, std::string body);
// The JSON error reply of a fault, with its status and code, as every refusal is answered.
HttpReply FaultReply(RequestFault fault, std::string_view message);

// What the routes see of a request before its body.
struct RequestHead {
  std::string method;
  std::string target;
  std::string contentType;
  std::optional<std::uint64_t> contentLength; // none for a chunked body
};

// Handed over with a request whose body arrived in full. The deadline starts when the request is
// accepted; cancelled turns true once the client has gone.
struct RequestWork {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

class RequestRoutes {
public:
  virtual ~RequestRoutes() = default;
  // An answer from the headers alone (the body is then read past or the connection closed), or
  // none to have the body read and the request served.
  virtual std::optional<HttpReply> Route(const RequestHead& head) = 0;
  // Called on a network thread, so it must not block; answer exactly once, from any thread.
  virtual void Serve(const RequestHead& head, std::string body, const RequestWork& work,
                     std::function<void(HttpReply)> answer) = 0;
};

} // namespace ocrdesk
