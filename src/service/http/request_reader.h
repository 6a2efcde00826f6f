#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service/http/http_rules.h"
#include "service/http/routes.h"
#include "service/wire/request_error.h"

namespace ocrdesk {

// Why the bytes of a request cannot be read as one.
struct ReadRefusal {
  RequestFault fault;
  std::string message;
};

// The requests of one connection read from its bytes, one after another, with no socket: the
// session hands it what arrives and acts on what it says, and the fuzz target hands it bytes
// straight away, so both run the same reading. Bytes of a request sent ahead of its turn wait here
// (bounded) until their request is read.
class RequestReader {
public:
  enum class Step {
    NeedMore, // every byte at hand was taken; the step goes on once more arrive
    Read,     // bytes were taken (a body may have more of them waiting)
    Done,     // the head, or the whole body, is in
    Refused,  // refusal() says why; the connection cannot go on
  };

  RequestReader();

  // Room left for arriving bytes; 0 while the bytes at hand wait for their request to be read.
  std::size_t room() const { return waiting_.max_size() - waiting_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  void Arrive(const char* bytes, std::size_t size);
  // Throws away up to most of the bytes at hand (a body not worth reading); returns how many.
  std::size_t Drop(std::size_t most);

  // A new request begins with the next byte at hand.
  void NextRequest();
  // Headers of at most 8 KiB, held to the framing rules.
  Step ReadHead();
  // Whether the head was read in full, also when it was then refused for its framing.
  bool headDone() const { return parser_ && parser_->is_header_done(); }
  // Whether any byte of the current request has arrived.
  bool started() const { return parser_ && parser_->got_some(); }
  // The request as far as it was read; only while a request is being read.
  const RequestParser::value_type& message() const { return parser_->get(); }
  RequestHead head() const;
  bool asksToContinue() const;

  // Once the routes took the head: a body claimed longer than maxBodyBytes is refused before any of
  // it is read; a chunked one is held to the limit as it arrives.
  std::optional<ReadRefusal> AcceptBody(std::size_t maxBodyBytes);
  // Takes what waits of the body, in one step; used says how many bytes that was.
  Step ReadBody(std::size_t& used);
  bool bodyDone() const { return parser_->is_done(); }
  // The body as it grows, so the session can size it to its budget.
  std::string& body() { return parser_->get().body(); }
  // The whole body; the request's reading ends.
  std::string TakeBody();
  // Forgets the request being read; bytes that arrived after it stay.
  void EndRequest() { parser_.reset(); }

  const ReadRefusal& refusal() const { return refusal_; }

private:
  Step Refuse(RequestFault fault, std::string message);

  boost::beast::flat_buffer waiting_;
  std::optional<RequestParser> parser_;
  std::size_t maxBodyBytes_ = 0;
  ReadRefusal refusal_{RequestFault::NotFormBody, {}};
};

} // namespace ocrdesk
