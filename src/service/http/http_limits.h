#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/recognition_contract.h"

namespace ocrdesk {

// Where a server listens, and with what certificate.
struct HttpEndpoint {
  std::string host = "127.0.0.1";
  int port = contract::kPort; // 0: any free port, printed at start
  std::string certFile;
  std::string keyFile;
};

// What a server lets its clients take, and for how long.
struct HttpLimits {
  std::size_t maxBodyBytes = 64u << 20;
  // All bodies being received or worked on at once, taken as their bytes arrive, with one address
  // holding at most its share; a body that finds no room is refused as busy, which bounds the
  // memory many large uploads could take together.
  std::size_t bodyBudgetBytes = 512u << 20;
  // From a request's full arrival to its answer.
  std::chrono::milliseconds timeLimit{20'000};
  // Each connection's steps have their own deadlines, so that a client that trickles its bytes
  // holds nothing for long; an idle connection costs no thread.
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds headerTimeout{10'000};
  // The longest pause within a body, and the grace before its average rate is held to bodyRate.
  std::chrono::milliseconds readTimeout{10'000};
  std::size_t bodyRate = 16 * 1024; // bytes per second
  std::chrono::milliseconds writeTimeout{10'000};
  std::chrono::seconds keepAlive{5};
  // Longest a connection may stay open in all: no request is read after it, and the reply that
  // passes it closes the connection.
  std::chrono::milliseconds connectionTime{60'000};
  // Past an address's cap its new connection is closed at once, so one address cannot take every
  // slot; at the cap in all the oldest connection still waiting for a request makes room.
  std::size_t connections = 1000;
  std::size_t connectionsPerClient = 64;
  // On a graceful stop, how long requests being served have to finish.
  std::chrono::milliseconds drainTimeout{10'000};
};

} // namespace ocrdesk
