#include "service/http/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

#include "service/wire/reply.h"

namespace ocrdesk {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// After a reply that closes the connection, what the client still sends is read and dropped for
// this long, so that a close with unread bytes does not reset the connection before the client
// has read its reply.
constexpr std::chrono::milliseconds kLinger{1000};
// A body whose next bytes find the budget spent stops being read for at most this long; its client
// then gets "busy", and what it sent is freed for others. Waiting longer would let connections that
// each hold part of a body wait for each other.
constexpr std::chrono::milliseconds kBudgetWait{1000};
constexpr std::chrono::milliseconds kBudgetRetry{20};
// The first share of a body's budget; each later one doubles what it holds, so a large body is
// copied a few times, not once for every read.
constexpr std::size_t kFirstBodyShare = 64 * 1024;

std::string KnownMethod(const http::request<ArrivingBody>& message) {
  if (message.method() == http::verb::unknown) return "-";
  const auto text = message.method_string();
  return std::string(text.data(), text.size());
}

} // namespace

HttpSession::HttpSession(net::ip::tcp::socket socket, SessionShared& shared,
                         std::unique_ptr<ConnectionCaps::Slot> slot)
    : shared_(shared), limits_(shared.limits), slot_(std::move(slot)), address_(slot_->address()),
      stream_(std::move(socket), shared.tls), timer_(stream_.get_executor()) {}

HttpSession::~HttpSession() {
  // Stopped before its reply was written (the service's last moments): still one line for it.
  if (unlogged_) {
    record_.abandoned = true;
    Log();
  }
  shared_.gone(this);
}

void HttpSession::Start() {
  std::weak_ptr<HttpSession> weak = shared_from_this();
  slot_->OnEvict([weak] {
    if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->OnEvicted(); });
  });
  slot_->Waiting();
  connectionEnd_ = Clock::now() + limits_.connectionTime;
  SetDeadline(Clock::now() + limits_.handshakeTimeout);
  stream_.async_handshake(net::ssl::stream_base::server,
                          [self = shared_from_this()](const error_code& error) { self->OnHandshake(error); });
}

void HttpSession::OnHandshake(const error_code& error) {
  if (error || closed_) return Close();
  StartHead();
  ReadMore();
}

void HttpSession::StartHead() {
  phase_ = Phase::Head;
  record_ = RequestRecord{};
  recordStart_ = Clock::now();
  reader_.NextRequest();
  SetReadDeadline(Clock::now() + limits_.headerTimeout);
}

void HttpSession::ReadMore() {
  if (closed_ || reading_ || phase_ == Phase::Handshake) return;
  const std::size_t room = reader_.room();
  if (room == 0) return;
  reading_ = true;
  // Into a buffer of its own: the reader takes bytes from what waits while this read is under way,
  // which may move the free space there.
  stream_.async_read_some(net::buffer(incoming_.data(), std::min(room, incoming_.size())),
                          [self = shared_from_this()](const error_code& error, std::size_t length) {
                            self->OnRead(error, length);
                          });
}

void HttpSession::OnRead(const error_code& error, std::size_t length) {
  reading_ = false;
  if (closed_) return;
  if (error) return OnPeerGone();
  reader_.Arrive(incoming_.data(), length);
  if (phase_ == Phase::Idle) StartHead();
  if (phase_ == Phase::Closing) reader_.Drop(reader_.waiting());
  Advance();
  ReadMore();
}

void HttpSession::OnPeerGone() {
  peerGone_ = true;
  switch (phase_) {
  case Phase::Working:
    // The job stops at its next check; its answer is then logged as abandoned.
    cancelled_->store(true);
    break;
  case Phase::Continue:
  case Phase::Writing:
    return; // the write ends too, and says what became of the reply
  case Phase::Body:
  case Phase::Discard:
    record_.size = bodyReceived_;
    record_.abandoned = true;
    Log();
    break;
  default:
    break;
  }
  Close();
}

void HttpSession::Advance() {
  if (phase_ == Phase::Head) return ParseHead();
  if (phase_ == Phase::Body) return ParseBody();
  if (phase_ == Phase::Discard) return DropBody();
}

void HttpSession::ParseHead() {
  const RequestReader::Step step = reader_.ReadHead();
  if (step == RequestReader::Step::NeedMore) return;
  if (!reader_.headDone()) {
    record_.method = KnownMethod(reader_.message());
    return Refuse(reader_.refusal());
  }
  OnHead(step);
}

void HttpSession::OnHead(RequestReader::Step step) {
  const auto& message = reader_.message();
  head_ = reader_.head();
  record_.method = head_.method;
  record_.target = head_.target;
  recordStart_ = Clock::now();
  unlogged_ = true;
  if (slot_) slot_->Busy();
  if (step == RequestReader::Step::Refused) return Refuse(reader_.refusal());
  keepAlive_ = message.keep_alive();
  if (auto answer = shared_.routes.Route(head_)) return AnswerUnread(std::move(*answer));
  if (auto refusal = reader_.AcceptBody(limits_.maxBodyBytes))
    return AnswerUnread(FaultReply(refusal->fault, refusal->message));
  if (draining_) return Refuse(RequestFault::Overloaded, kStoppingMessage);
  lease_.emplace(shared_.budget, address_);
  StartBody();
}

void HttpSession::StartBody() {
  bodyStart_ = Clock::now();
  bodyReceived_ = 0;
  if (!reader_.asksToContinue() || reader_.bodyDone()) {
    phase_ = Phase::Body;
    SetBodyDeadline();
    return ParseBody();
  }
  // A client that asks first sends its body only once told to go on.
  phase_ = Phase::Continue;
  SetDeadline(Clock::now() + limits_.writeTimeout);
  continue_ = {http::status::continue_, 11};
  http::async_write(stream_, continue_, [self = shared_from_this()](const error_code& error, std::size_t) {
    self->OnContinueWritten(error);
  });
}

void HttpSession::OnContinueWritten(const error_code& error) {
  if (error || peerGone_) {
    record_.abandoned = true;
    Log();
    return Close();
  }
  if (draining_) return Refuse(RequestFault::Overloaded, kStoppingMessage);
  phase_ = Phase::Body;
  SetBodyDeadline();
  ParseBody();
  ReadMore();
}

void HttpSession::ParseBody() {
  while (!reader_.bodyDone() && reader_.waiting() > 0) {
    if (!BudgetForBody()) return WaitForBudget();
    std::size_t used = 0;
    const RequestReader::Step step = reader_.ReadBody(used);
    bodyReceived_ += used;
    if (step == RequestReader::Step::NeedMore) break;
    if (step == RequestReader::Step::Refused) return Refuse(reader_.refusal());
  }
  if (reader_.bodyDone()) return Dispatch();
  SetBodyDeadline();
}

// Budget for the bytes at hand before the parser takes them: what a body holds is budgeted as it
// arrives, never for the length it claims.
bool HttpSession::BudgetForBody() {
  std::string& body = reader_.body();
  std::size_t coming = reader_.waiting();
  if (head_.contentLength) coming = static_cast<std::size_t>(std::min<std::uint64_t>(coming, *head_.contentLength - bodyReceived_));
  const std::size_t needed = body.size() + coming;
  if (needed > body.capacity()) {
    // Each step grows the body by a good part of what it holds, so that a body that arrives while
    // the budget is tight is not copied again for every read.
    const std::size_t most = static_cast<std::size_t>(head_.contentLength.value_or(limits_.maxBodyBytes));
    const std::size_t held = lease_->held();
    const std::size_t doubled = std::min(most, std::max(kFirstBodyShare, 2 * held));
    const std::size_t least = std::min(most, held + std::max(kFirstBodyShare, held / 4));
    if (!lease_->GrowTo(std::max(needed, doubled)) && !lease_->GrowTo(std::max(needed, least))) return false;
    ReserveExactly(body, lease_->held());
  }
  if (budgetWaitEnd_) {
    // The wait was the service's, not the client's: its rate is not held against it.
    bodyStart_ += Clock::now() - (*budgetWaitEnd_ - kBudgetWait);
    budgetWaitEnd_.reset();
  }
  return true;
}

void HttpSession::WaitForBudget() {
  if (!budgetWaitEnd_) budgetWaitEnd_ = Clock::now() + kBudgetWait;
  if (Clock::now() >= *budgetWaitEnd_) return Refuse(RequestFault::Overloaded, kBusyMessage);
  SetDeadline(std::min(Clock::now() + kBudgetRetry, *budgetWaitEnd_));
}

void HttpSession::AnswerUnread(HttpReply answer) {
  const bool noBody = head_.contentLength && *head_.contentLength == 0;
  if (noBody) return Reply(std::move(answer), !keepAlive_);
  // A body a little over the limit is read and dropped, so the client, still sending, is not
  // reset before it reads the answer; a far larger one is not worth the time. A client that asked
  // first is never told to send it.
  const bool asksFirst = reader_.asksToContinue();
  if (!head_.contentLength || asksFirst || *head_.contentLength / 2 > limits_.maxBodyBytes)
    return Reply(std::move(answer), true);
  unreadAnswer_ = std::move(answer);
  discardLeft_ = *head_.contentLength;
  phase_ = Phase::Discard;
  bodyStart_ = Clock::now();
  bodyReceived_ = 0;
  DropBody();
}

void HttpSession::DropBody() {
  const std::size_t dropped =
      reader_.Drop(static_cast<std::size_t>(std::min<std::uint64_t>(discardLeft_, reader_.waiting())));
  discardLeft_ -= dropped;
  bodyReceived_ += dropped;
  record_.size = bodyReceived_;
  if (discardLeft_ == 0) return Reply(std::move(*unreadAnswer_), !keepAlive_);
  SetBodyDeadline();
}

void HttpSession::Dispatch() {
  phase_ = Phase::Working;
  SetDeadline(Clock::time_point::max());
  std::string body = reader_.TakeBody();
  record_.size = body.size();
  cancelled_ = std::make_shared<std::atomic<bool>>(false);
  if (slot_) slot_->Busy();
  const RequestWork work{Clock::now() + limits_.timeLimit, cancelled_};
  auto self = shared_from_this();
  shared_.routes.Serve(head_, std::move(body), work, [self](HttpReply reply) {
    net::post(self->stream_.get_executor(),
              [self, reply = std::move(reply)]() mutable { self->OnAnswer(std::move(reply)); });
  });
}

void HttpSession::OnAnswer(HttpReply reply) {
  lease_.reset();
  if (phase_ != Phase::Working) return; // already answered, as the service stopped
  if (peerGone_) {
    record_.kind = reply.kind;
    record_.lines = reply.lines;
    record_.dropped = reply.dropped;
    record_.abandoned = true;
    Log();
    return Close();
  }
  Reply(std::move(reply), !keepAlive_ || Clock::now() >= connectionEnd_);
}

void HttpSession::Refuse(const ReadRefusal& refusal) {
  Refuse(refusal.fault, refusal.message);
}

void HttpSession::Refuse(RequestFault fault, const std::string& message) {
  Reply(FaultReply(fault, message), true);
}

void HttpSession::Reply(HttpReply reply, bool close) {
  lease_.reset();
  record_.status = static_cast<int>(reply.status);
  record_.kind = reply.kind;
  record_.lines = reply.lines;
  record_.dropped = reply.dropped;
  record_.errorCode = reply.errorCode;
  phase_ = Phase::Writing;
  SetDeadline(Clock::now() + limits_.writeTimeout);
  close = close || limits_.keepAlive.count() == 0 || draining_;
  response_ = {};
  response_.version(11);
  response_.result(reply.status);
  response_.set(http::field::content_type, reply.contentType);
  if (reply.status == 503)
    response_.set(http::field::retry_after, std::to_string(std::max<std::int64_t>(1, reply.retryAfter.count())));
  response_.keep_alive(!close);
  response_.body() = std::move(reply.body);
  response_.prepare_payload();
  http::async_write(stream_, response_,
                    [self = shared_from_this(), close](const error_code& error, std::size_t) {
                      self->OnWritten(error, close);
                    });
}

void HttpSession::OnWritten(const error_code& error, bool close) {
  record_.abandoned = static_cast<bool>(error);
  Log();
  if (error) return Close();
  if (close || peerGone_ || draining_) return LingerAndClose();
  NextRequest();
}

void HttpSession::NextRequest() {
  reader_.EndRequest();
  unreadAnswer_.reset();
  if (slot_) slot_->Waiting();
  if (reader_.waiting() > 0) {
    StartHead();
    Advance();
  } else {
    phase_ = Phase::Idle;
    SetReadDeadline(Clock::now() + limits_.keepAlive);
  }
  ReadMore();
}

void HttpSession::LingerAndClose() {
  phase_ = Phase::Closing;
  reader_.Drop(reader_.waiting());
  error_code ignored;
  stream_.lowest_layer().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  SetDeadline(Clock::now() + kLinger);
  ReadMore();
}

void HttpSession::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this()](const error_code& error) {
    if (!error) self->OnDeadline();
  });
}

void HttpSession::SetReadDeadline(Clock::time_point deadline) {
  SetDeadline(std::min(deadline, connectionEnd_));
}

// The body must keep coming, and on average at the least rate once the grace is over.
void HttpSession::SetBodyDeadline() {
  const auto byRate =
      bodyStart_ + limits_.readTimeout + std::chrono::milliseconds(bodyReceived_ * 1000 / limits_.bodyRate);
  SetReadDeadline(std::min(Clock::now() + limits_.readTimeout, byRate));
}

void HttpSession::OnDeadline() {
  if (closed_ || Clock::now() < deadline_) return; // a wait the deadline has moved past
  if (phase_ == Phase::Body && budgetWaitEnd_) {
    ParseBody();
    return ReadMore();
  }
  if (phase_ == Phase::Body) return Refuse(RequestFault::TooSlow, "The request body arrived too slowly");
  if (phase_ == Phase::Discard) return Reply(std::move(*unreadAnswer_), true);
  Close(); // a pending write then ends with an error and logs its request
}

void HttpSession::OnEvicted() {
  // Its slot is another's already; one that has since sent its request is served all the same.
  if (phase_ == Phase::Handshake || phase_ == Phase::Idle || phase_ == Phase::Head) Close();
}

void HttpSession::Drain() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->DrainNow(); });
}

void HttpSession::EndDrain() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->EndDrainNow(); });
}

void HttpSession::DrainNow() {
  draining_ = true;
  if (closed_) return;
  switch (phase_) {
  case Phase::Handshake:
  case Phase::Idle:
    return Close();
  case Phase::Head:
    if (!reader_.started()) return Close();
    return Refuse(RequestFault::Overloaded, kStoppingMessage);
  case Phase::Body:
    return Refuse(RequestFault::Overloaded, kStoppingMessage);
  default:
    return; // a request being served or answered: its reply closes the connection
  }
}

void HttpSession::EndDrainNow() {
  if (closed_) return;
  if (phase_ == Phase::Working) {
    cancelled_->store(true);
    return Refuse(RequestFault::Overloaded, kStoppingMessage);
  }
  if (phase_ == Phase::Writing || phase_ == Phase::Closing) return; // bounded by their own deadlines
  if (unlogged_) {
    record_.size = bodyReceived_;
    record_.abandoned = true;
    Log();
  }
  Close();
}

void HttpSession::Log() {
  unlogged_ = false;
  record_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - recordStart_);
  shared_.log(record_);
}

void HttpSession::Close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  error_code ignored;
  stream_.lowest_layer().close(ignored);
  // A request still being worked on holds the session, but its connection's slot is free now.
  slot_.reset();
}

} // namespace ocrdesk
