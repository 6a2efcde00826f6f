// Requests as raw bytes, read the way a connection reads them: the parser with the service's
// limits, fed in pieces, the framing rules once the headers are in, the log line of each request,
// and pipelined requests one after another.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/http/http_rules.h"

namespace {

namespace http = boost::beast::http;

constexpr std::size_t kBodyLimit = 1 << 16;

void CheckLogLine(const ocrdesk::RequestParser::value_type& message) {
  ocrdesk::RequestRecord record;
  record.method = std::string(message.method_string());
  record.target = std::string(message.target());
  const std::string line = ocrdesk::RequestLogLine(record);
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
}

// One request from the front of the input; how many bytes it took, 0 when it could not be read.
std::size_t ReadOne(std::string_view input, std::size_t piece) {
  ocrdesk::RequestParser parser;
  ocrdesk::PrepareRequestParser(parser);
  std::size_t used = 0;
  std::size_t window = piece;
  bool routed = false;
  while (used < input.size() && !parser.is_done()) {
    boost::system::error_code error;
    // The parser must see whole headers (and chunk headers) at once; a connection's buffer keeps
    // what arrived until then, as the growing window does here.
    const std::size_t left = input.size() - used;
    const std::size_t offered = parser.is_header_done() ? std::min(window, left) : left;
    const std::size_t taken = parser.put(boost::asio::buffer(input.data() + used, offered), error);
    used += taken;
    if (error == http::error::need_more) {
      if (offered == left) return 0;
      window += piece;
      continue;
    }
    if (error) {
      if (ocrdesk::ParseFaultMessage(error).empty()) __builtin_trap();
      return 0;
    }
    window = piece;
    if (parser.is_header_done() && !routed) {
      routed = true;
      CheckLogLine(parser.get());
      if (ocrdesk::FramingFault(parser.get().base())) return 0;
      // A body framed by both a length and a coding never passes the rules.
      if (parser.chunked() && parser.content_length()) __builtin_trap();
      if (!ocrdesk::LimitBody(parser, kBodyLimit)) return 0;
    }
    if (taken == 0 && !parser.is_done()) return 0;
  }
  if (!parser.is_done()) return 0;
  if (parser.get().body().size() > kBodyLimit) __builtin_trap();
  return used;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the body arrives: in pieces of 1 to 256 bytes.
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int requests = 0; requests < 16 && !input.empty(); ++requests) {
    const std::size_t used = ReadOne(input, piece);
    if (used == 0) break;
    input.remove_prefix(used);
  }
  return 0;
}
