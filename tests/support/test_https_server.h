#pragma once

// clang-format off
// A real HTTPS server for tests, on 127.0.0.1 and a free port, on a thread of
// its own. It serves one request per connection, one connection at a time,
// records exactly what arrived and answers what the test asked for.
//
//   ocrdesk::test::TestCertificates pki;
//   ocrdesk::test::TestHttpsServer server(pki.Server());   // or SelfSigned(), Expired(), WrongHost()
//   server.SetReply(ocrdesk::test::Reply::Text(404, "not here"));
//   HttpsRequest("127.0.0.1", "/aidemo", body, server.Port(), {.caPem = pki.CaPem()});
//   server.Requests()[0].method / target / version / headers (in order) / body / raw
//
// Replies (Reply):
//   Reply::Text(status, body)        status line, Content-Length, Connection: close, body
//   reply.headers                    extra header lines, sent in order before those two
//   reply.withContentLength = false  the body ends when the connection closes
//   reply.raw                        when non-empty, these exact bytes instead of all the above
//   reply.pieceSize, reply.pause     the bytes go out in pieces of pieceSize, pausing between them
//   reply.headAtOnce = true          ... except the status line and headers, which go out first, whole
//   Reply::Stall()                   reads the request and never answers; ends when the client goes away
//   Reply::CloseWithoutAnswer()      reads the request and closes the connection
//
// SetReply() answers every later request alike; SetHandler() decides per
// request (it runs on the server's thread). SetStallBeforeHandshake(true)
// makes the server accept connections and never speak TLS.
//
// ConnectionCount() counts accepted connections. HandshakeFailures() counts
// failed TLS handshakes; a TLS 1.3 client that rejects the certificate may
// still finish the handshake, so an empty Requests() with ConnectionCount() 1
// is the surer sign of a rejected certificate. HangUpsDuringStall() counts
// the stalls (either kind) that ended because the client gave up rather than
// because the server's own bound ran out. The server's thread notices things
// a moment after the client: WaitForHangUps() and WaitForClosedConnections()
// wait (bounded) for it to catch up.
//
// Bounds: reading a request gives up after 10 s of silence, a request head
// is at most 1 MiB and a body at most 256 MiB, a stall or handshake stall
// ends after 60 s at the latest, at most 10000 connections are served, and
// the destructor returns within about 50 ms unless a client is half-way
// through a handshake or a request (then within the 10 s read limit).
// SIGPIPE is ignored in the process so that a client that hangs up cannot
// end the test program.
// clang-format on

#include "support/test_certificates.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ocrdesk::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  // Names and values as sent (value without the blanks around it), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Every byte read for this request: head and body.
  std::string raw;

  // The first header of this name (letter case ignored), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  enum class Action { Answer, Stall, Close };
  Action action = Action::Answer;
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool withContentLength = true;
  std::string raw;
  std::size_t pieceSize = 0; // 0: everything in one write
  std::chrono::milliseconds pause{0};
  bool headAtOnce = false;

  static Reply Text(int status, std::string body);
  static Reply Stall();
  static Reply CloseWithoutAnswer();
};

class TestHttpsServer {
public:
  explicit TestHttpsServer(const TlsIdentity& identity);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t Port() const { return port_; }
  void SetReply(Reply reply);
  void SetHandler(std::function<Reply(const ReceivedRequest&)> handler);
  void SetStallBeforeHandshake(bool stall) { stallBeforeHandshake_ = stall; }

  std::vector<ReceivedRequest> Requests() const;
  std::size_t ConnectionCount() const { return connections_; }
  std::size_t HandshakeFailures() const { return handshakeFailures_; }
  std::size_t HangUpsDuringStall() const { return hangUps_; }
  // The server notices a hang-up on its own thread a little later than the
  // client makes it; this waits (at most `limit`) until it has seen `count`.
  bool WaitForHangUps(std::size_t count, std::chrono::milliseconds limit) const;
  // Likewise for the server's own end of its connections: waits until it has
  // closed `count` of them.
  bool WaitForClosedConnections(std::size_t count, std::chrono::milliseconds limit) const;

private:
  void Run();
  void Serve(int fd);
  bool WaitUntilStopOrHangUp(int fd, std::chrono::milliseconds limit);
  void PauseUnlessStopped(std::chrono::milliseconds pause);

  void* ctx_ = nullptr; // SSL_CTX
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stallBeforeHandshake_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> handshakeFailures_{0};
  std::atomic<std::size_t> hangUps_{0};
  std::atomic<std::size_t> closed_{0};
  mutable std::mutex mutex_;
  std::function<Reply(const ReceivedRequest&)> handler_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t UnusedLocalPort();

} // namespace ocrdesk::test
