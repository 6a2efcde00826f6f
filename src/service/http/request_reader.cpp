/*
 * Cuts the byte stream of one connection into HTTP requests. Arrive fills a bounded buffer, and
 * the reading steps move bytes from it into a parser that exists only while a request is being
 * read. The order for a request with a body is NextRequest, ReadHead until Done, AcceptBody,
 * ReadBody until Done, then TakeBody. ReadHead and ReadBody store the reason of a failure through
 * Refuse, while AcceptBody returns it.
 */
#include "service/http/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace ocrdesk {

namespace http = boost::beast::http;

namespace {

// Headers and bytes of requests sent ahead of their turn wait here; past it the connection is not
// read until the buffer drains.
constexpr std::size_t kWaitingLimit = 64 * 1024;

std::string BodyLimitMessage(std::size_t limit) {
  return "The request body is larger than the limit of " + std::to_string(limit) + " bytes";
}

std::string ClaimedBodyMessage(std::uint64_t claimed, std::size_t limit) {
  return "The request body has " + std::to_string(claimed) + " bytes, more than the limit of " +
         std::to_string(limit);
}

} // namespace

RequestReader::RequestReader() : waiting_(kWaitingLimit) {}

void RequestReader::Arrive(const char* bytes, std::size_t size) {
  // The size must not exceed room(): prepare throws std::length_error once the buffer would pass
  // its maximum.
  waiting_.commit(boost::asio::buffer_copy(waiting_.prepare(size), boost::asio::buffer(bytes, size)));
}

std::size_t RequestReader::Drop(std::size_t most) {
  // Asking for 500 bytes with 200 waiting drops 200, and the return value tells the caller what
  // really went.
  const std::size_t dropped = std::min(most, waiting_.size());
  waiting_.consume(dropped);
  return dropped;
}

void RequestReader::NextRequest() {
  // A Beast parser reads a single message, so each request gets a fresh one; the steps below
  // dereference it unchecked.
  parser_.emplace();
  PrepareRequestParser(*parser_);
}

RequestReader::Step RequestReader::ReadHead() {
  boost::system::error_code error;
  while (waiting_.size() > 0 && !parser_->is_header_done()) {
    waiting_.consume(parser_->put(waiting_.data(), error));
    if (error == http::error::need_more) return Step::NeedMore;
    if (error) return Refuse(RequestFault::NotFormBody, ParseFaultMessage(error));
  }
  if (!parser_->is_header_done()) return Step::NeedMore;
  if (auto fault = FramingFault(parser_->get().base())) return Refuse(RequestFault::NotFormBody, *fault);
  return Step::Done;
}

RequestHead RequestReader::head() const {
  const auto& message = parser_->get();
  const auto method = message.method_string();
  const auto target = message.target();
  const auto contentType = message[http::field::content_type];
  // A chunked body has no length known ahead, so none is given; otherwise a missing Content-Length
  // counts as 0.
  return RequestHead{message.method() == http::verb::unknown ? "-" : std::string(method.data(), method.size()),
                     std::string(target.data(), target.size()),
                     std::string(contentType.data(), contentType.size()),
                     parser_->chunked() ? std::nullopt : std::optional(parser_->content_length().value_or(0))};
}

bool RequestReader::asksToContinue() const {
  return boost::beast::iequals(parser_->get()[http::field::expect], "100-continue");
}

std::optional<ReadRefusal> RequestReader::AcceptBody(std::size_t maxBodyBytes) {
  // Reading a body only to refuse it for its length would spend the client's time and ours.
  if (parser_->content_length() && *parser_->content_length() > maxBodyBytes)
    return ReadRefusal{RequestFault::BodyTooLarge, ClaimedBodyMessage(*parser_->content_length(), maxBodyBytes)};
  parser_->body_limit(maxBodyBytes);
  // Kept for the message of ReadBody, which may find a chunked body too long later.
  maxBodyBytes_ = maxBodyBytes;
  return std::nullopt;
}

RequestReader::Step RequestReader::ReadBody(std::size_t& used) {
  boost::system::error_code error;
  used = parser_->put(waiting_.data(), error);
  // Consumed before the error is looked at, so used and the buffer agree on every return.
  waiting_.consume(used);
  if (error == http::error::need_more) return Step::NeedMore;
  if (error == http::error::body_limit) return Refuse(RequestFault::BodyTooLarge, BodyLimitMessage(maxBodyBytes_));
  if (error) return Refuse(RequestFault::NotFormBody, ParseFaultMessage(error));
  return parser_->is_done() ? Step::Done : Step::Read;
}

std::string RequestReader::TakeBody() {
  // Moved out first, since the reset destroys the parser that owns the body.
  std::string body = std::move(parser_->get().body());
  parser_.reset();
  return body;
}

RequestReader::Step RequestReader::Refuse(RequestFault fault, std::string message) {
  refusal_ = {fault, std::move(message)};
  return Step::Refused;
}

} // namespace ocrdesk
