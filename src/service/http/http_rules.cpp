/*
 * Checks request framing beyond what Beast's parser does, and words the outcome for clients and
 * for the log. The functions keep no state: the parser's limits are set before reading,
 * FramingFault judges header fields already parsed, and ParseFaultMessage turns an error code into
 * reply text. The two line builders only format the record they are given.
 */
#include "service/http/http_rules.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <limits>

namespace ocrdesk {

namespace http = boost::beast::http;

void PrepareRequestParser(RequestParser& parser) {
  parser.header_limit(8 * 1024);
  // Beast holds a request's body to 1 MiB unless told otherwise, so without this the parser itself
  // would refuse larger ones.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

void ReserveExactly(std::string& body, std::size_t capacity) {
  if (body.capacity() >= capacity) return;
  std::string larger;
  larger.reserve(capacity);
  larger.append(body);
  // The old buffer lives until larger goes, so growing from 64 KiB to 128 KiB briefly takes 192
  // KiB; pointers into body are stale afterwards.
  body.swap(larger);
}

std::optional<std::string> FramingFault(const http::fields& fields) {
  const auto codings = fields.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return std::nullopt;
  if (fields.count(http::field::content_length) > 0)
    return "The request has both Content-Length and Transfer-Encoding";
  if (std::next(codings.first) != codings.second) return "The request has more than one Transfer-Encoding";
  const http::opt_token_list codingList{codings.first->value()};
  const auto first = codingList.begin();
  // Iterating a malformed list just stops at the bad element, so validity is checked apart, and
  // the end check must come before *first is read. "gzip, chunked" fails the comparison, "chunked,
  // chunked" the last test.
  if (!http::validate_list(codingList) || first == codingList.end() ||
      !boost::beast::iequals(*first, "chunked") || std::next(first) != codingList.end())
    return "The service takes no transfer coding but chunked";
  return std::nullopt;
}

std::string ParseFaultMessage(const boost::system::error_code& error) {
  if (error == http::error::header_limit) return "The request's headers are too large";
  if (error == http::error::bad_content_length) return "The request's Content-Length is not valid";
  if (error == http::error::bad_transfer_encoding) return "The request's Transfer-Encoding is not valid";
  if (error == http::error::bad_chunk || error == http::error::bad_chunk_extension)
    return "The request's chunked body is not valid";
  if (error == http::error::bad_field || error == http::error::bad_value)
    return "The request has a header line that is not valid";
  return "The request is not valid HTTP/1.1";
}

std::string RequestLogLine(const RequestRecord& record) {
  const std::string target = record.target.size() > 64 ? record.target.substr(0, 64) + "..." : record.target;
  std::string line = record.method + " " + target +
                     " status=" + (record.status == 0 ? std::string("-") : std::to_string(record.status)) +
                     " size=" + std::to_string(record.size) + " kind=" + record.kind +
                     " lines=" + (record.lines < 0 ? "-" : std::to_string(record.lines)) +
                     " ms=" + std::to_string(record.elapsed.count());
  // Only when text was given up: an operator looks for the word, and the usual line stays short.
  if (record.dropped > 0) line += " dropped=" + std::to_string(record.dropped);
  if (record.errorCode != 0) line += " error=" + std::to_string(record.errorCode);
  if (record.abandoned) line += " abandoned";
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return line;
}

// Connections closed for room had been admitted, so they stay out of the sum: 3 at a cap, 2 with
// all busy and 4 closed give 5 refused and a separate 4.
std::string ConnectionRefusalLine(const ConnectionRefusals& refusals) {
  return "connections refused: " + std::to_string(refusals.atAddressCap + refusals.allBusy) + " (" +
         std::to_string(refusals.atAddressCap) + " at an address's cap, " + std::to_string(refusals.allBusy) +
         " with every connection busy); waiting ones closed to make room: " +
         std::to_string(refusals.closedForRoom);
}

} // namespace ocrdesk
