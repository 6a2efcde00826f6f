/*
 * Runs the HTTPS listener: it binds one address, admits or refuses each accepted connection, and
 * hands an admitted one to a session that carries it from the handshake on. Accepting, refusal
 * counts and the steps of a drain run on the acceptor's strand, while sessions have strands of
 * their own on the same loop, so the session map and the log are guarded by mutexes. A drain
 * closes the acceptor, tells the sessions, and stops the loop when the last one is forgotten or
 * the time is up.
 */
#include "service/http/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <map>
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
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1, and 16
  // cores give 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// Each connection takes a descriptor, and the usual soft limit (1024) is below what the cap on
// connections allows; past the limit new connections would fail to be accepted instead of being
// refused by the cap.
void RaiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Only the soft limit moves, and never downwards: 1000 connections ask for 1256, but a hard
  // limit of 1024 leaves it at 1024. A failure here is not fatal; the server starts with the limit
  // it has.
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 256);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

// After the drain's limit, replies being written get this long before the loop stops regardless.
constexpr std::chrono::milliseconds kLastWrites{2000};

class HttpServerCore {
public:
  HttpServerCore(const HttpEndpoint& endpoint, const HttpLimits& limits, RequestRoutes& routes, std::ostream& log)
      : log_(log), tls_(MakeServerTlsContext(endpoint.certFile, endpoint.keyFile)),
        caps_(limits.connections, limits.connectionsPerClient),
        budget_(limits.bodyBudgetBytes,
                BodyShareOfOneAddress(limits.bodyBudgetBytes, limits.maxBodyBytes, limits.connections,
                                      limits.connectionsPerClient)),
        shared_{limits, routes, budget_, tls_, [this](const RequestRecord& record) { Log(record); },
                [this](const HttpSession* session) { Forget(session); }},
        acceptor_(net::make_strand(ioc_)), retry_(acceptor_.get_executor()),
        refusalTimer_(acceptor_.get_executor()), drainTimer_(acceptor_.get_executor()) {
    // The certificate is loaded in the initializers, so a bad one throws before the port is taken.
    // Accept only queues the first wait; no connection is handled until Serve runs the loop.
    RaiseDescriptorLimit(limits.connections);
    Bind(endpoint.host, endpoint.port);
    Accept();
  }

  // Sessions still waiting in the loop go with it; the loop must not be stopped from inside that.
  ~HttpServerCore() {
    std::lock_guard lock(sessionsMutex_);
    draining_ = false;
  }

  int port() const { return port_; }

  void Serve() {
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread runs the loop too.
    for (std::size_t i = 1; i < NetworkThreads(); ++i)
      threads.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (auto& thread : threads)
      thread.join();
  }

  // Does not wait for handlers. A loop stopped before Serve stays stopped, so Serve then returns
  // at once.
  void Stop() { ioc_.stop(); }

  void Drain(std::chrono::milliseconds limit) {
    // Posted rather than run here, because the acceptor and its timers may only be touched on
    // their strand. Before Serve runs, the drain just waits in the loop.
    net::post(acceptor_.get_executor(), [this, limit] { StartDrain(limit); });
  }

private:
  void Bind(const std::string& host, int port) {
    error_code error;
    tcp::resolver resolver(ioc_);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, error);
    if (error || found.empty()) throw std::runtime_error("Cannot listen on " + host + ": " + error.message());
    // Only the first address found is listened on, even when the host name has several.
    const tcp::endpoint endpoint = *found.begin();
    acceptor_.open(endpoint.protocol(), error);
    // Must be set before bind: it lets a restarted server take the port while old connections
    // linger in TIME_WAIT.
    if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error)
      throw std::runtime_error("Cannot bind " + host + ":" + std::to_string(port) +
                               " (in use, or binding ports below 1024 needs root or cap_net_bind_service)");
    // Read back from the socket, since with port 0 the system has picked the number.
    port_ = acceptor_.local_endpoint().port();
  }

  void Accept() {
    // The new socket gets its own strand, so one connection's handlers do not overlap though
    // several threads run the loop. OnAccept itself runs on the acceptor's strand.
    acceptor_.async_accept(net::make_strand(ioc_), [this](const error_code& error, tcp::socket socket) {
      OnAccept(error, std::move(socket));
    });
  }

  void OnAccept(const error_code& error, tcp::socket socket) {
    // The acceptor was closed by a drain, so no further accept is queued.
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
    // If the peer has already gone, the endpoint is empty and the connection counts under 0.0.0.0.
    const std::string address = socket.remote_endpoint(ignored).address().to_string();
    ConnectionCaps::Taken taken = caps_.Take(address);
    if (taken.evicted) CountRefusal(refusals_.closedForRoom);
    if (taken.slot) {
      socket.set_option(tcp::no_delay(true), ignored);
      // Start calls shared_from_this, so the session must be owned by a shared_ptr first. Remember
      // keeps only a weak pointer; from then on the pending handlers hold the session, and the
      // session its slot.
      auto session = std::make_shared<HttpSession>(std::move(socket), shared_, std::move(taken.slot));
      Remember(session);
      session->Start();
    } else {
      // Closed before any TLS handshake, so the client gets no HTTP reply.
      socket.close(ignored);
      CountRefusal(taken.refusal == ConnectionCaps::Refusal::AddressCap ? refusals_.atAddressCap
                                                                        : refusals_.allBusy);
    }
    Accept();
  }

  // On the acceptor's strand, like the counts.
  void CountRefusal(std::size_t& count) {
    ++count;
    // The first refusal starts the one-second timer and later ones only add to the counts, so 500
    // in that second make one line.
    if (refusalLinePending_) return;
    refusalLinePending_ = true;
    refusalTimer_.expires_after(std::chrono::seconds(1));
    refusalTimer_.async_wait([this](const error_code&) { WriteRefusals(); });
  }

  void WriteRefusals() {
    refusalLinePending_ = false;
    if (!refusals_.Any()) return;
    const std::string line = ConnectionRefusalLine(refusals_);
    refusals_ = {};
    std::lock_guard lock(logMutex_);
    log_ << line << '\n' << std::flush;
  }

  void Remember(const std::shared_ptr<HttpSession>& session) {
    std::lock_guard lock(sessionsMutex_);
    sessions_[session.get()] = session;
  }

  // Called from the session's destructor, when its weak pointer has expired, hence the raw pointer
  // as key. The emptiness check shares a lock with StartDrain's: either the drain finds the map
  // empty, or the last session to leave sees draining_ and stops the loop.
  void Forget(const HttpSession* session) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(session);
    if (draining_ && sessions_.empty()) ioc_.stop();
  }

  // The strong pointers are handed out and released only after the lock is gone: dropping the last
  // one destroys the session, whose Forget takes this same mutex. An entry may have expired while
  // its destructor waits to erase it.
  std::vector<std::shared_ptr<HttpSession>> Sessions() {
    std::vector<std::shared_ptr<HttpSession>> all;
    std::lock_guard lock(sessionsMutex_);
    for (const auto& [key, weak] : sessions_)
      if (auto session = weak.lock()) all.push_back(std::move(session));
    return all;
  }

  void StartDrain(std::chrono::milliseconds limit) {
    if (draining_) return;
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    {
      // Held only for this block, as Sessions below locks the same mutex.
      std::lock_guard lock(sessionsMutex_);
      draining_ = true;
      if (sessions_.empty()) return ioc_.stop();
    }
    for (const auto& session : Sessions())
      session->Drain();
    // With a limit of 10 s, sessions still open are told to end at 10 s and the loop stops at
    // about 12 s at the latest.
    drainTimer_.expires_after(limit);
    drainTimer_.async_wait([this](const error_code& error) {
      if (error) return;
      for (const auto& session : Sessions())
        session->EndDrain();
      drainTimer_.expires_after(kLastWrites);
      drainTimer_.async_wait([this](const error_code& waited) {
        if (!waited) ioc_.stop();
      });
    });
  }

  void Log(const RequestRecord& record) {
    const std::string line = RequestLogLine(record);
    // Sessions log from several network threads; the lock keeps their lines whole.
    std::lock_guard lock(logMutex_);
    log_ << line << '\n' << std::flush;
  }

  std::ostream& log_;
  std::mutex logMutex_;
  net::ssl::context tls_;
  ConnectionCaps caps_;
  ByteBudget budget_;
  std::mutex sessionsMutex_;
  std::map<const HttpSession*, std::weak_ptr<HttpSession>> sessions_;
  bool draining_ = false; // under sessionsMutex_
  SessionShared shared_;
  // Destroyed first, with the sessions still waiting in it, while what they use is still there.
  net::io_context ioc_;
  // The acceptor and timers follow ioc_ so that they are destroyed before it, and the timers
  // follow the acceptor whose executor they are built with.
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  net::steady_timer refusalTimer_;
  net::steady_timer drainTimer_;
  ConnectionRefusals refusals_;
  bool refusalLinePending_ = false;
  int port_ = 0;
};

HttpServer::HttpServer(const HttpEndpoint& endpoint, const HttpLimits& limits, RequestRoutes& routes,
                       std::ostream& log)
    : core_(std::make_unique<HttpServerCore>(endpoint, limits, routes, log)) {}

// Defined here because unique_ptr needs the complete HttpServerCore to delete it, and the header
// only declares that class.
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

void HttpServer::Drain(std::chrono::milliseconds limit) {
  core_->Drain(limit);
}

} // namespace ocrdesk
