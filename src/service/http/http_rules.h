#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ocrdesk {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Every request is read with at most 8 KiB of headers. The body's limit is its route's to set (a
// body refused for its length is refused by its route, with its own words), so until then there
// is none.
void PrepareRequestParser(RequestParser& parser);

// Sets the body's limit once the request is routed. False when the declared length is already
// over it: the parser would reserve room for the declared length before it reads a byte.
bool LimitBody(RequestParser& parser, std::uint64_t limit);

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
  std::chrono::milliseconds elapsed{0};
  int errorCode = 0;
};

// One line without its line end; long targets are cut and bytes outside printable ASCII become
// "?", so a client cannot forge lines.
std::string RequestLogLine(const RequestRecord& record);

} // namespace ocrdesk
