#include "service/http/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/http/admission.h"
#include "service/http/http_session.h"
#include "service/http/tls_context.h"

namespace ocrdesk {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Handshakes take CPU; recognition has workers of its own, so a few threads carry the network.
std::size_t NetworkThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// Each connection takes a descriptor, and the usual soft limit (1024) is below what the cap on
// connections allows; past the limit new connections would fail to be accepted instead of being
// refused by the cap.
void RaiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 256);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

class HttpServerCore {
public:
  HttpServerCore(const ServiceOptions& options, RequestRoutes& routes, std::ostream& log)
      : log_(log), tls_(MakeServerTlsContext(options.certFile, options.keyFile)),
        caps_(options.connections, options.connectionsPerClient),
        budget_(options.bodyBudgetBytes), shared_{options, routes, budget_, tls_,
                                                  [this](const RequestRecord& record) { Log(record); }},
        acceptor_(net::make_strand(ioc_)), retry_(acceptor_.get_executor()) {
    RaiseDescriptorLimit(options.connections);
    Bind(options.host, options.port);
    Accept();
  }

  int port() const { return port_; }

  void Serve() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < NetworkThreads(); ++i)
      threads.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (auto& thread : threads)
      thread.join();
  }

  void Stop() { ioc_.stop(); }

private:
  void Bind(const std::string& host, int port) {
    error_code error;
    tcp::resolver resolver(ioc_);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, error);
    if (error || found.empty()) throw std::runtime_error("Cannot listen on " + host + ": " + error.message());
    const tcp::endpoint endpoint = *found.begin();
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error)
      throw std::runtime_error("Cannot bind " + host + ":" + std::to_string(port) +
                               " (in use, or binding ports below 1024 needs root or cap_net_bind_service)");
    port_ = acceptor_.local_endpoint().port();
  }

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](const error_code& error, tcp::socket socket) {
      OnAccept(error, std::move(socket));
    });
  }

  void OnAccept(const error_code& error, tcp::socket socket) {
    if (error == net::error::operation_aborted) return;
    if (error) {
      // Out of descriptors, most likely: wait a little rather than spin on the error.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](const error_code& waited) {
        if (!waited) Accept();
      });
      return;
    }
    error_code ignored;
    const std::string address = socket.remote_endpoint(ignored).address().to_string();
    if (auto slot = caps_.TryTake(address)) {
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), shared_, std::move(slot))->Start();
    } else {
      socket.close(ignored);
    }
    Accept();
  }

  void Log(const RequestRecord& record) {
    const std::string line = RequestLogLine(record);
    std::lock_guard lock(logMutex_);
    log_ << line << '\n' << std::flush;
  }

  std::ostream& log_;
  std::mutex logMutex_;
  net::ssl::context tls_;
  ConnectionCaps caps_;
  ByteBudget budget_;
  SessionShared shared_;
  // Destroyed first, with the sessions still waiting in it, while what they use is still there.
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  int port_ = 0;
};

HttpServer::HttpServer(const ServiceOptions& options, RequestRoutes& routes, std::ostream& log)
    : core_(std::make_unique<HttpServerCore>(options, routes, log)) {}

HttpServer::~HttpServer() = default;

int HttpServer::port() const {
  return core_->port();
}

void HttpServer::Serve() {
  core_->Serve();
}

void HttpServer::Stop() {
  core_->Stop();
}

} // namespace ocrdesk
