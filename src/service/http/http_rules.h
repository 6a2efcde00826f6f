#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ocrdesk {

// A request body that takes memory only as its bytes arrive. The stock string body reserves the
// declared length before the first byte, so a client could claim memory it never sends.
struct ArrivingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      const std::size_t size = body_.size();
      const std::size_t n = boost::asio::buffer_size(buffers);
      if (n > body_.max_size() - size) {
        error = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      body_.resize(size + n);
      error = {};
      return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + size, n), buffers);
    }
    void finish(boost::system::error_code& error) { error = {}; }

  private:
    value_type& body_;
  };
};

using RequestParser = boost::beast::http::request_parser<ArrivingBody>;

// Makes room for at least capacity bytes in one allocation of exactly that size (growing a string
// in place may take twice what it needs), so that what a body holds is what its budget says.
void ReserveExactly(std::string& body, std::size_t capacity);

// Every request is read with at most 8 KiB of headers. The body's limit is set once the request is
// routed (a request its route refuses is answered in the route's words), so until then there is
// none.
void PrepareRequestParser(RequestParser& parser);

// Rules of request framing that the HTTP parser leaves to us: a request whose body length could be
// read two ways is refused, so that no proxy in front of the service can frame it differently.
// Returns why the request is refused, or none.
std::optional<std::string> FramingFault(const boost::beast::http::fields& fields);

// The words of a 400 reply for what the parser refused.
std::string ParseFaultMessage(const boost::system::error_code& error);

// What one request's log line tells: never the picture or the recognised text.
struct RequestRecord {
  std::string method = "-"; // "-" when the request was refused before its method was known
  std::string target = "-";
  int status = 0;         // 0: no reply was sent
  bool abandoned = false; // the client went before its reply was written
  std::uint64_t size = 0;
  std::string kind = "-";
  int lines = -1;
  int dropped = 0;
  std::chrono::milliseconds elapsed{0};
  int errorCode = 0;
};

// One line without its line end; long targets are cut and bytes outside printable ASCII become
// "?", so a client cannot forge lines.
std::string RequestLogLine(const RequestRecord& record);

// Connections refused or closed to make room over the last while: one log line for them all, so
// a flood of connections is not a flood of lines.
struct ConnectionRefusals {
  std::size_t atAddressCap = 0;
  std::size_t allBusy = 0;
  std::size_t closedForRoom = 0;
  bool Any() const { return atAddressCap + allBusy + closedForRoom > 0; }
};
std::string ConnectionRefusalLine(const ConnectionRefusals& refusals);

} // namespace ocrdesk
