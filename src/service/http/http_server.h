#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "service/http/http_limits.h"
#include "service/http/routes.h"

namespace ocrdesk {

class HttpServerCore;

// HTTPS over an event loop: a connection costs no thread while it is idle or slow, and each of
// its steps (handshake, headers, body, reply) has its own deadline. Requests on one connection
// are answered in order. Writes one line per routed request to log.
class HttpServer {
public:
  // Loads the certificate and binds the address; throws std::runtime_error with a message for the
  // operator when either fails.
  HttpServer(const HttpEndpoint& endpoint, const HttpLimits& limits, RequestRoutes& routes, std::ostream& log);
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
