#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/engines/engine.h"

namespace ocrdesk {

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 443; // 0: any free port, printed at start
  std::string certFile;
  std::string keyFile;
  EngineKind engine = EngineKind::Auto;
  std::string models;                    // empty: the user's data folder, then the package's
  std::string languages = "chi_sim+eng"; // Tesseract's
  std::string tessdata;                  // empty: Tesseract's default folder
  std::size_t workers = 0;               // 0: DefaultWorkers
  std::size_t queueLength = 64;
  std::size_t maxBodyBytes = 64u << 20;
  // All bodies being received or worked on at once; beyond it a request is refused as busy, which
  // bounds the memory many large uploads could take together.
  std::size_t bodyBudgetBytes = 512u << 20;
  std::uint64_t maxPixels = 40'000'000;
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
  // Past either cap a new connection is closed at once, so one address cannot take every slot.
  std::size_t connections = 1000;
  std::size_t connectionsPerClient = 64;
  // On SIGTERM or SIGINT, how long requests being served have to finish.
  std::chrono::milliseconds drainTimeout{10'000};
};

// Throws std::invalid_argument with a message fit for the terminal. Returns false when --help was
// asked for (the usage is then in usage).
bool ParseServiceOptions(const std::vector<std::string>& args, ServiceOptions& options, std::string& usage);

std::string ServiceUsage();

// A service beside a person's desktop should not take every core (nor an engine's memory for each):
// one worker per core, at most four.
std::size_t DefaultWorkers(unsigned cores);

// The cores this process may run on: its affinity mask (taskset, a cgroup's cpuset), which the
// machine's core count overstates for a pinned service. At least 1.
unsigned UsableCores();

} // namespace ocrdesk
