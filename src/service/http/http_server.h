#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "service/options.h"

namespace ocrdesk {

// One reply, with what the request's log line tells besides status and size.
struct HttpReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::string kind = "-";
  int lines = -1;
  int errorCode = 0;
  // Of a 503: when to ask again (at least a second).
  std::chrono::seconds retryAfter{0};
};

HttpReply JsonReply(unsigned status, std::string body);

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

class HttpServerCore;

// HTTPS over an event loop: a connection costs no thread while it is idle or slow, and each of
// its steps (handshake, headers, body, reply) has its own deadline. Requests on one connection
// are answered in order. Writes one line per routed request to log.
class HttpServer {
public:
  // Loads the certificate and binds the address; throws std::runtime_error with a message for the
  // operator when either fails.
  HttpServer(const ServiceOptions& options, RequestRoutes& routes, std::ostream& log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // Runs the event loop on this thread and a few more until Stop(), or until a drain ends.
  void Serve();
  // Safe from any thread.
  void Stop();
  // A graceful stop, safe from any thread: no new connections; connections waiting for a request
  // are closed and requests still arriving refused; requests being served have until limit to be
  // answered, then they are refused too. Serve returns once every connection has closed.
  void Drain(std::chrono::milliseconds limit);

private:
  std::unique_ptr<HttpServerCore> core_;
};

} // namespace ocrdesk
