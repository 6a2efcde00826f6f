#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ocrdesk {

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 443; // 0: any free port, printed at start
  std::string certFile;
  std::string keyFile;
  std::string languages = "chi_sim+eng";
  std::string tessdata;    // empty: the engine's default folder
  std::size_t workers = 0; // 0: one per core
  std::size_t queueLength = 64;
  std::size_t maxBodyBytes = 64u << 20;
  // All bodies being received or worked on at once; beyond it a request is refused as busy, which
  // bounds the memory many large uploads could take together.
  std::size_t bodyBudgetBytes = 512u << 20;
  std::uint64_t maxPixels = 40'000'000;
  std::chrono::milliseconds timeLimit{20'000};
  std::chrono::milliseconds readTimeout{10'000};
  std::chrono::milliseconds writeTimeout{10'000};
  std::chrono::seconds keepAlive{5};
  // Longest a connection may stay open in all, so clients that trickle their bytes cannot hold
  // connection threads forever.
  std::chrono::milliseconds connectionTime{60'000};
  std::size_t connectionThreads = 64;
};

// Throws std::invalid_argument with a message fit for the terminal. Returns false when --help was
// asked for (the usage is then in usage).
bool ParseServiceOptions(const std::vector<std::string>& args, ServiceOptions& options, std::string& usage);

std::string ServiceUsage();

} // namespace ocrdesk
