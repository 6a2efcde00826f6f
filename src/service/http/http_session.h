#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "service/http/admission.h"
#include "service/http/http_rules.h"
#include "service/http/request_reader.h"
#include "service/http/http_limits.h"
#include "service/http/routes.h"
#include "service/wire/request_error.h"

namespace ocrdesk {

class HttpSession;

// What every connection of one server shares.
struct SessionShared {
  const HttpLimits& limits;
  RequestRoutes& routes;
  ByteBudget& budget;
  boost::asio::ssl::context& tls;
  std::function<void(const RequestRecord&)> log;
  // Called as a connection's session ends.
  std::function<void(const HttpSession*)> gone;
};

// One client connection, from its handshake to its close, on its own strand. A single read loop
// feeds the parser in every step, so bytes of the next request wait in the buffer (bounded) while
// a request is served, and a client that goes while its request is served is noticed at once.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(boost::asio::ip::tcp::socket socket, SessionShared& shared,
              std::unique_ptr<ConnectionCaps::Slot> slot);
  ~HttpSession();
  void Start();
  // The service is stopping: connections waiting for a request are closed, a request still
  // arriving is refused, and the connection closes after the reply of a request being served.
  // Safe from any thread.
  void Drain();
  // The drain's time is up: a request still being served is refused and its work stopped.
  void EndDrain();

private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Handshake, Idle, Head, Continue, Body, Discard, Working, Writing, Closing };

  void OnHandshake(const boost::system::error_code& error);
  void StartHead();
  void ReadMore();
  void OnRead(const boost::system::error_code& error, std::size_t length);
  void OnPeerGone();
  void Advance();
  void ParseHead();
  void OnHead(RequestReader::Step step);
  void StartBody();
  void OnContinueWritten(const boost::system::error_code& error);
  void ParseBody();
  void AnswerUnread(HttpReply answer);
  void DropBody();
  void Dispatch();
  void OnAnswer(HttpReply reply);
  // Answers with the fault's error reply and closes the connection.
  void Refuse(RequestFault fault, const std::string& message);
  void Refuse(const ReadRefusal& refusal);
  void Reply(HttpReply reply, bool close);
  void OnWritten(const boost::system::error_code& error, bool close);
  void NextRequest();
  void LingerAndClose();
  void SetDeadline(Clock::time_point deadline);
  void SetReadDeadline(Clock::time_point deadline);
  void SetBodyDeadline();
  void OnDeadline();
  bool BudgetForBody();
  void WaitForBudget();
  void OnEvicted();
  void DrainNow();
  void EndDrainNow();
  void Log();
  void Close();

  SessionShared& shared_;
  const HttpLimits& limits_;
  std::unique_ptr<ConnectionCaps::Slot> slot_; // given back as soon as the connection closes
  std::string address_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::asio::steady_timer timer_;
  std::array<char, 16 * 1024> incoming_;
  RequestReader reader_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  boost::beast::http::response<boost::beast::http::empty_body> continue_;

  Phase phase_ = Phase::Handshake;
  bool reading_ = false;
  bool peerGone_ = false;
  bool closed_ = false;
  bool keepAlive_ = true;
  bool draining_ = false;
  bool unlogged_ = false; // a request whose head was read has no log line yet
  std::optional<Clock::time_point> budgetWaitEnd_; // the body waits for its budget until then
  Clock::time_point deadline_;
  Clock::time_point connectionEnd_;
  Clock::time_point bodyStart_;
  std::uint64_t bodyReceived_ = 0;
  std::uint64_t discardLeft_ = 0;
  RequestHead head_;
  RequestRecord record_;
  Clock::time_point recordStart_;
  std::optional<HttpReply> unreadAnswer_;
  std::optional<BudgetLease> lease_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

} // namespace ocrdesk
