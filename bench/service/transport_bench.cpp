// The service's transport under load: 64 clients on keep-alive connections sending small screen
// crops as fast as they are answered, with and without 300 idle connections held open beside
// them; this build's service (or --candidate=PATH) against an older build (--baseline=PATH) in the
// same run, in
// --rounds=N rounds (3 unless told) whose medians are printed at the end.
// bench/service/transport_bench.sh builds the older one and runs this.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kClients = 64;
// Must stay a multiple of IdleCrowd's kKeepers, which divides it evenly: 300 / 10 gives each
// keeper 30.
constexpr int kIdle = 300;
// Clients check the time before each request, so the last replies arrive somewhat after it.
constexpr auto kLoadTime = 10s;

std::string gBaseline;  // path of the older service binary
std::string gCandidate; // path of the newer one; empty: this build's

// One client's keep-alive connection, made again whenever the service closes it.
class KeepAliveClient {
public:
  // Keeps a reference to certs, which must outlive the client. No connection is made here; the
  // first Post() does that. With verify_peer, a service whose certificate does not lead to this CA
  // fails the handshake.
  KeepAliveClient(const TestCertificates& certs, int port, std::string from)
      : certs_(certs), port_(port), from_(std::move(from)), tls_(net::ssl::context::tls_client) {
    tls_.load_verify_file(certs_.CaFile().string());
    tls_.set_verify_mode(net::ssl::verify_peer);
  }

  // The reply's status, 0 when the exchange failed.
  int Post(const std::string& body) {
    // Any failure, in connecting or in the exchange, drops the connection and gives 0. The request
    // is not repeated; the next call starts on a fresh connection.
    try {
      if (!stream_) Connect();
      http::request<http::string_body> request(http::verb::post, "/aidemo", 11);
      request.set(http::field::host, "localhost");
      request.set(http::field::content_type, "application/x-www-form-urlencoded");
      request.body() = body;
      // Derives Content-Length from the body, so it has to follow the assignment above.
      request.prepare_payload();
      beast::get_lowest_layer(*stream_).expires_after(60s);
      http::write(*stream_, request);
      http::response<http::string_body> response;
      // buffer_ is a member because a read may take in bytes beyond this reply, which the next
      // read on the same connection needs.
      http::read(*stream_, buffer_, response);
      if (!response.keep_alive()) stream_.reset();
      return response.result_int();
    } catch (const std::exception&) {
      stream_.reset();
      return 0;
    }
  }

private:
  void Connect() {
    // Bytes left from the old connection would be parsed as the start of the new one's first
    // reply.
    buffer_.clear();
    stream_.emplace(ioc_, tls_);
    auto& socket = beast::get_lowest_layer(*stream_).socket();
    // The socket is opened and bound by hand so that the connection comes from from_; port 0 lets
    // the system choose the port.
    socket.open(net::ip::tcp::v4());
    socket.bind(net::ip::tcp::endpoint(net::ip::make_address(from_), 0));
    beast::get_lowest_layer(*stream_).expires_after(60s);
    beast::get_lowest_layer(*stream_).connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
    // Both names must be set before the handshake: the first is sent to the service, the second is
    // what its certificate is checked against, since the connection itself goes to a bare address.
    SSL_set_tlsext_host_name(stream_->native_handle(), "localhost");
    SSL_set1_host(stream_->native_handle(), "localhost");
    stream_->handshake(net::ssl::stream_base::client);
  }

  const TestCertificates& certs_;
  int port_;
  std::string from_;
  // ioc_ and tls_ stand before stream_, which uses them, so that the stream is destroyed first.
  net::io_context ioc_;
  net::ssl::context tls_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
};

// kIdle connections that finished their handshake and send nothing, opened again as the service
// closes them, until destroyed.
class IdleCrowd {
public:
  // Returns at once while the keepers are still connecting; callers watch open() to see the crowd
  // fill. certs is used by the threads and must outlive this object.
  IdleCrowd(const TestCertificates& certs, int port) {
    constexpr int kKeepers = 10;
    for (int k = 0; k < kKeepers; ++k)
      keepers_.emplace_back([this, &certs, port, k] { Keep(certs, port, k, kIdle / kKeepers); });
  }
  ~IdleCrowd() {
    // Keepers look at the flag between connections and after each pause, so the joins may wait for
    // a handshake in progress.
    stop_ = true;
    for (auto& t : keepers_)
      t.join();
  }
  int open() const { return open_; }

private:
  // Each pass goes over the keeper's slots, leaves live connections alone and refills the others.
  // A slot whose connection fails stays empty until the next pass, 100 ms later.
  void Keep(const TestCertificates& certs, int port, int keeper, int count) {
    std::vector<std::unique_ptr<RawConnection>> held(static_cast<std::size_t>(count));
    while (!stop_) {
      for (std::size_t i = 0; i < held.size() && !stop_; ++i) {
        if (held[i] && !held[i]->PeerHasClosed()) continue;
        // An occupied slot was counted when it was filled, so it is taken off before the
        // connection is replaced.
        if (held[i]) --open_;
        held[i].reset();
        try {
          auto connection = std::make_unique<RawConnection>(
              port, "127.0.0." + std::to_string(100 + (keeper * count + i) % 50));
          if (connection->Handshake(certs)) {
            held[i] = std::move(connection);
            ++open_;
          }
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    for (auto& c : held)
      if (c) --open_;
  }

  // Both flags are declared before keepers_, so they are ready before any thread reads them.
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::vector<std::thread> keepers_;
};

// The rate and the percentiles cover replies with status 200 only; everything else is in failed.
struct LoadResult {
  double requestsPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  int failed = 0;
  int idleHeld = 0;
};

// Takes a copy because it sorts. share runs from 0 to 1 and picks the nearest rank, without
// interpolation: for 10, 20, 30, 40 and 0.5, the rank is 0.5 * 3 + 0.5 = 2, giving 30. No values
// give 0.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

std::vector<std::string> Crops(const TempDir& dir) {
  const char* const texts[] = {"Save changes before closing",
                               "Build finished in 42 seconds",
                               "文件已保存",
                               "Connected to office-5G",
                               "Update available: 3.14.2",
                               "网络连接已断开",
                               "Battery 87% remaining",
                               "Press Ctrl+Shift+T"};
  std::vector<std::string> bodies;
  // The font follows the position: i % 3 == 2 picks entries 2 and 5, the Chinese ones, so texts
  // cannot be reordered freely.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto file = dir.path() / ("crop" + std::to_string(i) + ".png");
    RenderText({texts[i], i % 3 == 2 ? "Noto-Sans-CJK-SC" : "DejaVu-Sans", 11 + static_cast<int>(i % 3),
                "black", "white"},
               file);
    bodies.push_back(BuildRequestBody("png", ReadFileBytes(file)));
  }
  return bodies;
}

LoadResult RunLoad(const TestCertificates& certs, int port, const std::vector<std::string>& crops) {
  // One list per client, so that recording a latency needs no lock.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failed{0};
  const auto end = Clock::now() + kLoadTime;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      KeepAliveClient client(certs, port, "127.0.0." + std::to_string(2 + c % 16));
      for (std::size_t r = 0; Clock::now() < end; ++r) {
        const auto start = Clock::now();
        // Each client starts at a different crop and goes round: client 5 sends crops 5, 6, 7, 0
        // and so on.
        const int status = client.Post(crops[(static_cast<std::size_t>(c) + r) % crops.size()]);
        if (status != 200)
          ++failed;
        else
          latencies[static_cast<std::size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  const auto start = Clock::now();
  for (auto& t : clients)
    t.join();
  // Measured up to the last client's end rather than taken as kLoadTime, because the replies that
  // run over are counted too.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  return {static_cast<double>(all.size()) / seconds, Percentile(all, 0.5), Percentile(all, 0.99),
          failed.load(), 0};
}

// Keyed "old", "new", "old+idle" and "new+idle", with one entry per round; BM_Transport fills it
// and PrintSummary reads it.
std::map<std::string, std::vector<LoadResult>> gResults;

void BM_Transport(benchmark::State& state, bool baseline, bool idle) {
  // Returning before anything is recorded keeps the old build out of gResults, and so out of the
  // summary.
  if (baseline && gBaseline.empty()) {
    state.SkipWithError("no --baseline=PATH given");
    return;
  }
  const TempDir dir;
  const TestCertificates certs;
  const std::vector<std::string> crops = Crops(dir);
  // One engine for both builds, so that what differs is the transport.
  ServiceProcess service(certs, {"--workers", "4", "--engine", "tesseract"}, certs.Server(), certs.CaFile(),
                         std::filesystem::path(baseline ? gBaseline : gCandidate));
  // Engines are made when work finds every worker busy: a burst first, so that all of them exist
  // before the clock runs.
  std::vector<std::thread> warmUp;
  for (int i = 0; i < 16; ++i)
    warmUp.emplace_back([&, i] { ocrdesk::test::Post(certs, service.port(), crops[i % crops.size()]); });
  for (auto& t : warmUp)
    t.join();
  LoadResult result;
  for (auto _ : state) {
    // Lives inside the loop body, so the crowd stays up throughout RunLoad and is gone before the
    // results are stored.
    std::optional<IdleCrowd> crowd;
    if (idle) {
      crowd.emplace(certs, service.port());
      // Waits at most 100 times 100 ms, about 10 s, then goes ahead with however many are open;
      // idle_held shows that number.
      for (int i = 0; i < 100 && crowd->open() < kIdle; ++i)
        std::this_thread::sleep_for(100ms);
    }
    const int held = crowd ? crowd->open() : 0;
    result = RunLoad(certs, service.port(), crops);
    result.idleHeld = held;
  }
  state.counters["requests_per_s"] = result.requestsPerSecond;
  state.counters["p50_ms"] = result.p50Ms;
  state.counters["p99_ms"] = result.p99Ms;
  state.counters["failed"] = result.failed;
  state.counters["idle_held"] = result.idleHeld;
  gResults[std::string(baseline ? "old" : "new") + (idle ? "+idle" : "")].push_back(result);
}

// Rounds take the four set-ups in turn, so that a busy spell of the machine falls on all of them.
void RegisterRounds(int rounds) {
  // The rounds are the outer loop: all four set-ups of round 1 are registered before any of round
  // 2. One iteration each, since RunLoad sets its own duration.
  for (int round = 1; round <= rounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    for (const auto& [name, baseline, idle] :
         {std::tuple{"old", true, false}, std::tuple{"new", false, false},
          std::tuple{"old_with_300_idle", true, true}, std::tuple{"new_with_300_idle", false, true}})
      benchmark::RegisterBenchmark(("BM_Transport/" + std::string(name) + suffix).c_str(), BM_Transport,
                                   baseline, idle)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
  }
}

// With an even number of rounds this is the upper of the two middle values, as Percentile rounds
// up.
double Median(const std::vector<LoadResult>& results, double LoadResult::*field) {
  std::vector<double> values;
  for (const auto& r : results)
    values.push_back(r.*field);
  return Percentile(values, 0.5);
}

// Each median is taken on its own, so one printed line may combine figures from different rounds.
void PrintSummary() {
  std::map<std::string, LoadResult> medians;
  for (const auto& [name, results] : gResults) {
    LoadResult& m = medians[name];
    m.requestsPerSecond = Median(results, &LoadResult::requestsPerSecond);
    m.p50Ms = Median(results, &LoadResult::p50Ms);
    m.p99Ms = Median(results, &LoadResult::p99Ms);
    for (const auto& r : results) {
      // Failures are summed over the rounds, not averaged, so that a single bad round still shows.
      m.failed += r.failed;
      m.idleHeld = std::max(m.idleHeld, r.idleHeld);
    }
    std::printf("median of %zu: %-9s %7.1f requests/s  p50 %7.1f ms  p99 %8.1f ms  failed %d  idle held %d\n",
                results.size(), name.c_str(), m.requestsPerSecond, m.p50Ms, m.p99Ms, m.failed, m.idleHeld);
  }
  // Asked before each ratio because operator[] would add an empty result for a set-up that did not
  // run.
  const auto has = [&](const char* name) { return medians.count(name) > 0; };
  if (has("old") && has("new"))
    std::printf("throughput new/old %.2f\n",
                medians["new"].requestsPerSecond / medians["old"].requestsPerSecond);
  if (has("new") && has("new+idle"))
    std::printf("new p99 with idle / without %.2f\n", medians["new+idle"].p99Ms / medians["new"].p99Ms);
  if (has("old") && has("old+idle"))
    std::printf("old p99 with idle / without %.2f\n", medians["old+idle"].p99Ms / medians["old"].p99Ms);
}

} // namespace
} // namespace ocrdesk

int main(int argc, char** argv) {
  std::vector<char*> args;
  int rounds = 3;
  // Starts at 0 to keep the program name, which benchmark::Initialize expects first. Our own
  // options are taken out here, because the library would report them as unrecognized.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--baseline=", 0) == 0)
      ocrdesk::gBaseline = arg.substr(11);
    else if (arg.rfind("--candidate=", 0) == 0)
      ocrdesk::gCandidate = arg.substr(12);
    else if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    else
      args.push_back(argv[i]);
  }
  ocrdesk::RegisterRounds(rounds);
  int count = static_cast<int>(args.size());
  // Removes the library's own options and lowers count; whatever remains beyond the program name
  // is an error.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  ocrdesk::PrintSummary();
  benchmark::Shutdown();
  return 0;
}
