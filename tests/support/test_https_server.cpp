/*
 * Runs a small TLS server on one background thread, so that client code can be tested against real
 * sockets and scripted behaviour. The constructor binds a loopback port and starts Run(), which
 * accepts one connection at a time and hands it to Serve(). Serve() does the handshake, reads and
 * records the request, asks the current handler for a Reply, and then writes it in pieces, stalls
 * or hangs up. The test's thread shares the handler and the recorded requests with the server
 * under mutex_, while the counters and the stop flag are atomics. Waits are cut into short steps
 * that recheck the stop flag, so the destructor can join the thread soon.
 */
#include "support/test_https_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace ocrdesk::test {
namespace {

constexpr std::size_t kMaxHead = std::size_t{1} << 20;
constexpr std::size_t kMaxBody = std::size_t{256} << 20;
constexpr std::size_t kMaxConnections = 10000;
constexpr auto kLongestWait = std::chrono::seconds(60);
// Upper bound on one sleep or poll, and so on how late the waiting loops notice stop_.
constexpr auto kPollStep = std::chrono::milliseconds(50);

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter b. The casts matter because std::tolower is undefined for negative char values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Parses the head (request line and header lines, without the blank line).
void ParseHead(std::string_view head, ReceivedRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, giving "GET", "/a" and "HTTP/1.1". With fewer
  // than two spaces the three fields stay empty, but the headers are still parsed.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 != std::string_view::npos) {
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
  }
  while (lineEnd != std::string_view::npos) {
    // lineEnd is moved on before either continue below, so a skipped line cannot loop forever. The
    // last header has no line break after it, which makes lineEnd npos and ends the loop.
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(Trim(line.substr(colon + 1))));
  }
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The head and the body its Content-Length announces; false when the head is too large or never ends,
// or the body would pass the cap. A body cut short is kept as far as it came.
bool ReadRequest(SSL* ssl, ReceivedRequest& request) {
  std::size_t headEnd = std::string::npos;
  char buffer[16384];
  // The whole buffer is searched again after each read, so a blank line split across two reads is
  // still found.
  while ((headEnd = request.raw.find("\r\n\r\n")) == std::string::npos) {
    if (request.raw.size() > kMaxHead) return false;
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.raw.append(buffer, static_cast<std::size_t>(n));
  }
  ParseHead(std::string_view(request.raw).substr(0, headEnd), request);
  std::size_t bodyLength = 0;
  if (request.HasHeader("Content-Length")) {
    // Text that is not a number gives 0, hence an empty body. A negative number wraps to a huge
    // value and is refused by the cap.
    bodyLength = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
    if (bodyLength > kMaxBody) return false;
  }
  const std::size_t bodyStart = headEnd + 4;
  while (request.raw.size() < bodyStart + bodyLength) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    // Unlike a broken head, a broken body does not fail the request, so tests can inspect what did
    // arrive.
    if (n <= 0) break;
    request.raw.append(buffer, static_cast<std::size_t>(n));
  }
  // One read may bring more than the announced body. The surplus stays in raw but is cut from
  // body, and without Content-Length body is empty.
  request.body = request.raw.substr(std::min(bodyStart, request.raw.size()), bodyLength);
  return true;
}

// The reply as it goes out: its raw bytes when given, otherwise made from its parts.
std::string ReplyBytes(const Reply& reply) {
  if (!reply.raw.empty()) return reply.raw;
  std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers)
    bytes += name + ": " + value + "\r\n";
  if (reply.withContentLength) bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  return bytes + reply.body;
}

// The pieces the reply is written in: pieceSize bytes each (all at once for 0), the head whole first
// when headAtOnce asks for it.
std::vector<std::string_view> ReplyPieces(std::string_view bytes, const Reply& reply) {
  // With 100 bytes, of which the head takes 60, and pieceSize 25, the pieces are 60, 25 and 15
  // when headAtOnce is set, otherwise four of 25. The views point into bytes, which must outlive
  // them.
  const std::size_t piece = reply.pieceSize == 0 ? std::max<std::size_t>(bytes.size(), 1) : reply.pieceSize;
  const std::size_t headEndsAt = bytes.find("\r\n\r\n");
  const std::size_t firstPiece = reply.headAtOnce && headEndsAt != std::string::npos ? headEndsAt + 4 : piece;
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(at == 0 ? firstPiece : piece, bytes.size() - at);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  return pieces;
}

} // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualNoCase(n, name)) return v;
  }
  return {};
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualNoCase(h.first, name); });
}

Reply Reply::Text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  // Other codes get the placeholder "Status"; a test that needs another phrase sets reason itself.
  reply.reason = status == 200   ? "OK"
                 : status == 404 ? "Not Found"
                 : status == 500 ? "Internal Server Error"
                                 : "Status";
  reply.body = std::move(body);
  return reply;
}

Reply Reply::Stall() {
  Reply reply;
  reply.action = Action::Stall;
  return reply;
}

Reply Reply::CloseWithoutAnswer() {
  Reply reply;
  reply.action = Action::Close;
  return reply;
}

TestHttpsServer::TestHttpsServer(const TlsIdentity& identity) {
  // A client that hangs up mid-reply must not end the test program.
  signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("test server: SSL_CTX_new");
  ctx_ = ctx;
  // A throwing constructor never reaches the destructor, so each failure path from here on frees
  // what was acquired.
  if (SSL_CTX_use_certificate_chain_file(ctx, identity.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test server: certificate or key not usable");
  }

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(ctx);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  handler_ = [](const ReceivedRequest&) { return Reply::Text(200, ""); };
  // Started last, because Run() uses the context, the listening socket and the handler at once.
  thread_ = std::thread([this] { Run(); });
}

TestHttpsServer::~TestHttpsServer() {
  // The thread must be joined before the socket and the context go, since it may still be using
  // both.
  stop_ = true;
  thread_.join();
  close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TestHttpsServer::SetReply(Reply reply) {
  SetHandler([reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void TestHttpsServer::SetHandler(std::function<Reply(const ReceivedRequest&)> handler) {
  // Serve() copies the handler under this lock, so a request already being answered keeps the old
  // one.
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

bool TestHttpsServer::WaitForHangUps(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls the atomic counter every 5 ms. A limit of zero just reports the present state.
  while (hangUps_ < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return hangUps_ >= count;
}

bool TestHttpsServer::WaitForClosedConnections(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (closed_ < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return closed_ >= count;
}

std::vector<ReceivedRequest> TestHttpsServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpsServer::Run() {
  while (!stop_ && connections_ < kMaxConnections) {
    pollfd p{listenFd_, POLLIN, 0};
    // The timeout brings the loop back to check stop_ even when no client connects.
    if (poll(&p, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    close(fd);
    // Counted after close(), so a test that sees the new value knows the socket is already closed
    // on this side.
    ++closed_;
  }
}

// Returns true only when the limit ran out; a hang-up and a stop both give false.
bool TestHttpsServer::WaitUntilStopOrHangUp(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPollStep.count())) > 0) {
      char c;
      // Peeking tells a closed connection (0) or a socket error (negative) from waiting data
      // without consuming it. These are raw socket bytes, not decrypted ones.
      const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      // Data the stall ignores is dropped so that the poll does not spin.
      if (n <= 0 || recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
        ++hangUps_;
        return false;
      }
    }
  }
  return !stop_;
}

void TestHttpsServer::PauseUnlessStopped(std::chrono::milliseconds pause) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(pause, kLongestWait);
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    // The last sleep is shortened to the time left: a pause of 120 ms sleeps about 50, 50 and 20
    // ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kPollStep, deadline - std::chrono::steady_clock::now()));
  }
}

void TestHttpsServer::Serve(int fd) {
  timeval timeout{10, 0};
  // These limits apply to each blocking socket call, so a silent client makes the handshake, a
  // read or a write fail instead of holding the only server thread.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  if (stallBeforeHandshake_) {
    WaitUntilStopOrHangUp(fd, kLongestWait);
    return;
  }

  // Freed on every return below. SSL_set_fd does not hand over the descriptor, which Run() closes
  // afterwards.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
  if (SSL_accept(ssl.get()) != 1) {
    ++handshakeFailures_;
    // OpenSSL's error queue belongs to the thread, and this thread serves every connection, so
    // leftovers must not reach the next one.
    ERR_clear_error();
    return;
  }

  ReceivedRequest request;
  if (!ReadRequest(ssl.get(), request)) return;
  std::function<Reply(const ReceivedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a client that has its answer will find its request in
    // Requests().
    requests_.push_back(request);
    handler = handler_;
  }
  // Called without the lock: a handler that calls Requests() or SetReply() would otherwise
  // deadlock on mutex_.
  const Reply reply = handler(request);

  if (reply.action == Reply::Action::Stall) {
    WaitUntilStopOrHangUp(fd, kLongestWait);
    return;
  }
  // Leaves without SSL_shutdown, so the client sees the connection end with no TLS close notice.
  if (reply.action == Reply::Action::Close) return;

  const std::string bytes = ReplyBytes(reply);
  const std::vector<std::string_view> pieces = ReplyPieces(bytes, reply);
  for (std::size_t i = 0; i < pieces.size() && !stop_; ++i) {
    if (SSL_write(ssl.get(), pieces[i].data(), static_cast<int>(pieces[i].size())) <= 0) return;
    if (i + 1 < pieces.size()) PauseUnlessStopped(reply.pause);
  }
  // Sends the TLS close notice without waiting for the client's own, which marks a proper end for
  // a body that has no Content-Length.
  SSL_shutdown(ssl.get());
}

// Binds to port 0 so that the kernel picks a free port, notes its number and releases it. The
// socket never listens. Throws std::runtime_error when no port can be bound.
std::uint16_t UnusedLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("UnusedLocalPort: cannot bind 127.0.0.1");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

} // namespace ocrdesk::test
