#include "service/options.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace ocrdesk {

std::string ServiceUsage() {
  return "Usage: ocrdesk-service --cert FILE --key FILE [options]\n"
         "  --listen HOST:PORT     address to bind (default 127.0.0.1:443; port 0 picks a free one)\n"
         "  --cert FILE            PEM certificate chain\n"
         "  --key FILE             PEM private key\n"
         "  --engine KIND          auto, ppocr or tesseract (default auto: PP-OCR when its models\n"
         "                         are found, otherwise Tesseract)\n"
         "  --models DIR           folder of the PP-OCR models (default: $XDG_DATA_HOME/ocrdesk/models,\n"
         "                         then /usr/share/ocrdesk-service/models)\n"
         "  --languages LANGS      Tesseract's languages (default chi_sim+eng)\n"
         "  --tessdata DIR         folder of Tesseract's language data (default: its own)\n"
         "  --workers N            recognition workers, each with its engine once needed (default:\n"
         "                         one per core, at most 4)\n"
         "  --queue N              requests waiting for a worker before \"busy\" (default 64)\n"
         "  --max-body BYTES       largest request body (default 67108864)\n"
         "  --body-budget BYTES    all bodies in flight together (default 536870912)\n"
         "  --max-pixels N         largest picture, width x height (default 40000000)\n"
         "  --time-limit MS        time per request from its full arrival: queue, decoding and\n"
         "                         recognition (default 20000)\n"
         "  --handshake-timeout MS TLS handshake of a connection (default 10000)\n"
         "  --header-timeout MS    all the headers of a request (default 10000)\n"
         "  --read-timeout MS      longest pause within a request body (default 10000)\n"
         "  --body-rate BYTES      slowest average rate of a body, per second, after the read\n"
         "                         time-out's grace (default 16384)\n"
         "  --write-timeout MS     time to write one reply (default 10000)\n"
         "  --keep-alive S         idle time between requests on one connection (default 5)\n"
         "  --connection-time MS   longest life of one connection (default 60000)\n"
         "  --connections N        connections open at once (default 1000)\n"
         "  --connections-per-client N\n"
         "                         connections open at once from one address (default 64)\n";
}

namespace {

std::uint64_t ParseNumber(std::string_view name, std::string_view text, std::uint64_t min,
                          std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    throw std::invalid_argument(std::string(name) + " needs a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
  return value;
}

void ParseListen(std::string_view text, ServiceOptions& options) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw std::invalid_argument("--listen needs HOST:PORT or [IPv6]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      throw std::invalid_argument("--listen needs HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  options.host = std::string(host);
  options.port = static_cast<int>(ParseNumber("--listen's port", port, 0, 65535));
}

} // namespace

bool ParseServiceOptions(const std::vector<std::string>& args, ServiceOptions& options, std::string& usage) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      usage = ServiceUsage();
      return false;
    }
    if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value (see --help)");
    const std::string& value = args[++i];
    constexpr std::uint64_t kMany = 1ull << 40;
    if (name == "--listen")
      ParseListen(value, options);
    else if (name == "--cert")
      options.certFile = value;
    else if (name == "--key")
      options.keyFile = value;
    else if (name == "--engine")
      options.engine = ParseEngineKind(value);
    else if (name == "--models")
      options.models = value;
    else if (name == "--languages")
      options.languages = value;
    else if (name == "--tessdata")
      options.tessdata = value;
    else if (name == "--workers")
      options.workers = ParseNumber(name, value, 1, 1024);
    else if (name == "--queue")
      options.queueLength = ParseNumber(name, value, 0, 1'000'000);
    else if (name == "--max-body")
      options.maxBodyBytes = ParseNumber(name, value, 1, kMany);
    else if (name == "--body-budget")
      options.bodyBudgetBytes = ParseNumber(name, value, 1, kMany);
    else if (name == "--max-pixels")
      options.maxPixels = ParseNumber(name, value, 1, 1ull << 34);
    else if (name == "--time-limit")
      options.timeLimit = std::chrono::milliseconds(ParseNumber(name, value, 1, 3'600'000));
    else if (name == "--handshake-timeout")
      options.handshakeTimeout = std::chrono::milliseconds(ParseNumber(name, value, 1, 3'600'000));
    else if (name == "--header-timeout")
      options.headerTimeout = std::chrono::milliseconds(ParseNumber(name, value, 1, 3'600'000));
    else if (name == "--read-timeout")
      options.readTimeout = std::chrono::milliseconds(ParseNumber(name, value, 1, 3'600'000));
    else if (name == "--body-rate")
      options.bodyRate = ParseNumber(name, value, 1, kMany);
    else if (name == "--write-timeout")
      options.writeTimeout = std::chrono::milliseconds(ParseNumber(name, value, 1, 3'600'000));
    else if (name == "--keep-alive")
      options.keepAlive = std::chrono::seconds(ParseNumber(name, value, 0, 3600));
    else if (name == "--connection-time")
      options.connectionTime = std::chrono::milliseconds(ParseNumber(name, value, 1, 86'400'000));
    else if (name == "--connections")
      options.connections = ParseNumber(name, value, 1, 1'000'000);
    else if (name == "--connections-per-client")
      options.connectionsPerClient = ParseNumber(name, value, 1, 1'000'000);
    else
      throw std::invalid_argument("Unknown option " + name + " (see --help)");
  }
  if (options.certFile.empty() || options.keyFile.empty())
    throw std::invalid_argument("--cert and --key are required (see --help)");
  if (options.bodyBudgetBytes < options.maxBodyBytes)
    throw std::invalid_argument("--body-budget must be at least --max-body");
  return true;
}

std::size_t DefaultWorkers(unsigned cores) {
  return std::clamp<std::size_t>(cores, 1, 4);
}

} // namespace ocrdesk
