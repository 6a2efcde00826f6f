/*
 * Turns the command line into ServiceOptions and writes the help text. ParseServiceOptions walks
 * the arguments as pairs of name and value, ApplyOption finds the rule for the name in a table,
 * and the rule converts the value and stores it. Checks that span several options run once all
 * pairs are in, so the order of options does not matter to them. Bad input throws
 * std::invalid_argument, and by then the options before it have already been stored.
 */
#include "service/options.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace ocrdesk {

// The defaults come from the settings' own definitions, so the text cannot drift from them.
std::string ServiceUsage() {
  const ServiceOptions d;
  const auto n = [](auto value) { return std::to_string(value); };
  // count() gives the bare number in the duration's own unit, so the MS or S shown beside an
  // option has to match the type of its field.
  const auto t = [](auto duration) { return std::to_string(duration.count()); };
  // DefaultWorkers(~0u) passes the largest possible core count, so the clamp yields its upper
  // bound and the text shows 4 without repeating that number here.
  return "Usage: ocrdesk-service --cert FILE --key FILE [options]\n"
         "  --listen HOST:PORT     address to bind (default " + d.listen.host + ":" + n(d.listen.port) +
         "; port 0 picks a free one)\n"
         "  --cert FILE            PEM certificate chain\n"
         "  --key FILE             PEM private key\n"
         "  --engine KIND          auto, ppocr or tesseract (default " + EngineName(d.engine.kind) +
         ": PP-OCR when its models\n"
         "                         are found, otherwise Tesseract)\n"
         "  --models DIR           folder of the PP-OCR models (default: $XDG_DATA_HOME/ocrdesk/models,\n"
         "                         then /usr/share/ocrdesk-service/models)\n"
         "  --languages LANGS      Tesseract's languages (default " + d.engine.languages + ")\n"
         "  --tessdata DIR         folder of Tesseract's language data (default: its own)\n"
         "  --workers N            recognition workers, each with its engine once needed (default:\n"
         "                         one per core, at most " + n(DefaultWorkers(~0u)) + ")\n"
         "  --queue N              requests waiting for a worker before \"busy\" (default " +
         n(d.dispatch.queueLength) + ")\n"
         "  --max-body BYTES       largest request body (default " + n(d.http.maxBodyBytes) + ")\n"
         "  --body-budget BYTES    all bodies in flight together (default " + n(d.http.bodyBudgetBytes) + ")\n"
         "  --max-pixels N         largest picture, width x height (default " + n(d.recognition.maxPixels) + ")\n"
         "  --time-limit MS        time per request from its full arrival: queue, decoding and\n"
         "                         recognition (default " + t(d.http.timeLimit) + ")\n"
         "  --handshake-timeout MS TLS handshake of a connection (default " + t(d.http.handshakeTimeout) + ")\n"
         "  --header-timeout MS    all the headers of a request (default " + t(d.http.headerTimeout) + ")\n"
         "  --read-timeout MS      longest pause within a request body (default " + t(d.http.readTimeout) + ")\n"
         "  --body-rate BYTES      slowest average rate of a body, per second, after the read\n"
         "                         time-out's grace (default " + n(d.http.bodyRate) + ")\n"
         "  --write-timeout MS     time to write one reply (default " + t(d.http.writeTimeout) + ")\n"
         "  --keep-alive S         idle time between requests on one connection (default " +
         t(d.http.keepAlive) + ")\n"
         "  --connection-time MS   longest life of one connection (default " + t(d.http.connectionTime) + ")\n"
         "  --connections N        connections open at once (default " + n(d.http.connections) + ")\n"
         "  --connections-per-client N\n"
         "                         connections open at once from one address (default " +
         n(d.http.connectionsPerClient) + ")\n"
         "  --drain-timeout MS     on SIGTERM or SIGINT, time for requests being served to finish\n"
         "                         (default " + t(d.http.drainTimeout) + ")\n";
}

namespace {

// Both bounds are inclusive. The name only serves the error message, which is why callers may pass
// a phrase such as "--listen's port".
std::uint64_t ParseNumber(std::string_view name, std::string_view text, std::uint64_t min,
                          std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an empty text, a sign or a leading space as invalid and a number beyond 64
  // bits as out of range, but it stops quietly at the first character that is not a digit.
  // Comparing end with the end of the text therefore rejects "12x", which would otherwise pass as
  // 12.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    throw std::invalid_argument(std::string(name) + " needs a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
  return value;
}

void ParseListen(std::string_view text, ServiceOptions& options) {
  std::string_view host;
  std::string_view port;
  // An IPv6 address contains colons itself, so brackets mark where it ends. In "[::1]:8443" the
  // closing bracket is at index 4, the host is the 3 characters from index 1, "::1", and the port
  // starts at index 6.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw std::invalid_argument("--listen needs HOST:PORT or [IPv6]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // In "localhost:8443" the colon is at index 9, which gives the host "localhost" and the port
    // "8443". A colon at index 0 means the host was left out. An empty port, as in "localhost:",
    // gets through here and is rejected by ParseNumber.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      throw std::invalid_argument("--listen needs HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  options.listen.host = std::string(host);
  // Port 0 is allowed because it asks for any free port; the upper bound keeps the cast to int
  // lossless.
  options.listen.port = static_cast<int>(ParseNumber("--listen's port", port, 0, 65535));
}

} // namespace

namespace {

// One command-line option: its name and how its value lands in the options.
struct OptionRule {
  std::string_view name;
  // A plain function pointer is enough because the lambdas in the table capture nothing, and it
  // lets the table be constexpr. The name is passed along so that a rule can put it in its error
  // message.
  void (*apply)(const std::string& name, const std::string& value, ServiceOptions& options);
};

// The largest value accepted for byte counts and rates, 1,099,511,627,776. The ull suffix matters,
// as shifting a 32-bit int by 40 would be undefined.
constexpr std::uint64_t kMany = 1ull << 40;

// Zero is refused for these times. The keep-alive option does not come through here, since it is
// given in seconds and may be 0.
std::chrono::milliseconds Milliseconds(const std::string& name, const std::string& value, std::uint64_t most) {
  return std::chrono::milliseconds(ParseNumber(name, value, 1, most));
}

// clang-format off
constexpr OptionRule kOptionRules[] = {
    {"--listen", [](auto&, auto& v, auto& o) { ParseListen(v, o); }},
    {"--cert", [](auto&, auto& v, auto& o) { o.listen.certFile = v; }},
    {"--key", [](auto&, auto& v, auto& o) { o.listen.keyFile = v; }},
    {"--engine", [](auto&, auto& v, auto& o) { o.engine.kind = ParseEngineKind(v); }},
    {"--models", [](auto&, auto& v, auto& o) { o.engine.models = v; }},
    {"--languages", [](auto&, auto& v, auto& o) { o.engine.languages = v; }},
    {"--tessdata", [](auto&, auto& v, auto& o) { o.engine.tessdata = v; }},
    {"--workers", [](auto& n, auto& v, auto& o) { o.dispatch.workers = ParseNumber(n, v, 1, 1024); }},
    {"--queue", [](auto& n, auto& v, auto& o) { o.dispatch.queueLength = ParseNumber(n, v, 0, 1'000'000); }},
    {"--max-body", [](auto& n, auto& v, auto& o) { o.http.maxBodyBytes = ParseNumber(n, v, 1, kMany); }},
    {"--body-budget", [](auto& n, auto& v, auto& o) { o.http.bodyBudgetBytes = ParseNumber(n, v, 1, kMany); }},
    {"--max-pixels", [](auto& n, auto& v, auto& o) { o.recognition.maxPixels = ParseNumber(n, v, 1, 1ull << 34); }},
    {"--time-limit", [](auto& n, auto& v, auto& o) { o.http.timeLimit = Milliseconds(n, v, 3'600'000); }},
    {"--handshake-timeout", [](auto& n, auto& v, auto& o) { o.http.handshakeTimeout = Milliseconds(n, v, 3'600'000); }},
    {"--header-timeout", [](auto& n, auto& v, auto& o) { o.http.headerTimeout = Milliseconds(n, v, 3'600'000); }},
    {"--read-timeout", [](auto& n, auto& v, auto& o) { o.http.readTimeout = Milliseconds(n, v, 3'600'000); }},
    {"--body-rate", [](auto& n, auto& v, auto& o) { o.http.bodyRate = ParseNumber(n, v, 1, kMany); }},
    {"--write-timeout", [](auto& n, auto& v, auto& o) { o.http.writeTimeout = Milliseconds(n, v, 3'600'000); }},
    {"--keep-alive", [](auto& n, auto& v, auto& o) { o.http.keepAlive = std::chrono::seconds(ParseNumber(n, v, 0, 3600)); }},
    {"--connection-time", [](auto& n, auto& v, auto& o) { o.http.connectionTime = Milliseconds(n, v, 86'400'000); }},
    {"--connections", [](auto& n, auto& v, auto& o) { o.http.connections = ParseNumber(n, v, 1, 1'000'000); }},
    {"--connections-per-client", [](auto& n, auto& v, auto& o) { o.http.connectionsPerClient = ParseNumber(n, v, 1, 1'000'000); }},
    {"--drain-timeout", [](auto& n, auto& v, auto& o) { o.http.drainTimeout = Milliseconds(n, v, 3'600'000); }},
};
// clang-format on

void ApplyOption(const std::string& name, const std::string& value, ServiceOptions& options) {
  // Names have to match exactly, so "--queue=5" finds no rule. Each rule assigns its field, so
  // when an option is repeated the last value wins.
  for (const OptionRule& rule : kOptionRules)
    if (rule.name == name) return rule.apply(name, value, options);
  throw std::invalid_argument("Unknown option " + name + " (see --help)");
}

// Runs after all options are applied, because the budget and the body limit may come in either
// order and either may still hold its default.
void CheckRequired(const ServiceOptions& options) {
  if (options.listen.certFile.empty() || options.listen.keyFile.empty())
    throw std::invalid_argument("--cert and --key are required (see --help)");
  // With a budget of 1000 and a body limit of 2000, a body of 1500 bytes would be within its limit
  // yet never fit the budget. Equal values pass.
  if (options.http.bodyBudgetBytes < options.http.maxBodyBytes)
    throw std::invalid_argument("--body-budget must be at least --max-body");
}

} // namespace

// Expects the arguments without the program's name. False means that help was asked for and usage
// is filled; the remaining arguments and the required options are then not checked.
bool ParseServiceOptions(const std::vector<std::string>& args, ServiceOptions& options, std::string& usage) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      usage = ServiceUsage();
      return false;
    }
    if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value (see --help)");
    // The value is taken whatever it looks like, so in "--cert --help" the second word becomes the
    // file name. For "--queue 5" the index moves from 0 to 1 here and the loop then steps to 2.
    // The name stays valid, as it refers to the element and not to the index.
    ApplyOption(name, args[++i], options);
  }
  CheckRequired(options);
  return true;
}

std::size_t DefaultWorkers(unsigned cores) {
  // 0 cores give 1 worker, 2 give 2 and 16 give 4.
  return std::clamp<std::size_t>(cores, 1, 4);
}

// Counts the cores this process may run on, not those of the machine: pinned to 2 of 16 cores, it
// returns 2.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  // Used when the affinity cannot be read, for instance when the kernel's CPU mask is larger than
  // cpu_set_t. hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace ocrdesk
