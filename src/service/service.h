#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "service/options.h"

namespace ocrdesk {

class Dispatcher;
class HttpServer;
class RecognitionRoutes;

// The HTTPS recognition service: POST /aidemo with the client's form body, GET /healthz.
class RecognitionService {
public:
  // Loads the certificate and the engines and binds the address; throws std::runtime_error with a
  // message for the operator when any of that fails. Log lines go to log.
  RecognitionService(const ServiceOptions& options, std::ostream& log);
  ~RecognitionService();
  RecognitionService(const RecognitionService&) = delete;
  RecognitionService& operator=(const RecognitionService&) = delete;

  int port() const { return port_; }

  // Serves until Stop() or the end of a Drain() (both safe from any thread); what makes the event
  // loop fail comes out as its exception.
  void Serve();
  void Stop();
  // A graceful stop: nothing new is taken, waiting requests are refused at once, and those being
  // served have the drain time-out to finish.
  void Drain();

private:
  ServiceOptions options_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<RecognitionRoutes> routes_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
};

} // namespace ocrdesk
