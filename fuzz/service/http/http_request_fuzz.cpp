// Requests as raw bytes, read by the reader a connection reads them with: arriving in pieces, held
// to the service's framing rules and body limit, each with its log line, pipelined requests one
// after another.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/http/http_rules.h"
#include "service/http/request_reader.h"

namespace {

namespace http = boost::beast::http;
using Step = ocrdesk::RequestReader::Step;

constexpr std::size_t kBodyLimit = 1 << 16;

// The input as a client sends it: pieces of one size, never more than the reader has room for.
struct Client {
  std::string_view input;
  std::size_t piece;

  // False when nothing more can arrive: the input is spent, or the reader is full.
  bool Send(ocrdesk::RequestReader& reader) {
    const std::size_t size = std::min({piece, input.size(), reader.room()});
    if (size == 0) return false;
    reader.Arrive(input.data(), size);
    input.remove_prefix(size);
    return true;
  }
};

void CheckRefusal(const ocrdesk::RequestReader& reader) {
  if (reader.refusal().message.empty()) __builtin_trap();
}

void CheckLogLine(const ocrdesk::RequestHead& head) {
  ocrdesk::RequestRecord record;
  record.method = head.method;
  record.target = head.target;
  const std::string line = ocrdesk::RequestLogLine(record);
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
}

bool ReadHead(ocrdesk::RequestReader& reader, Client& client) {
  Step step;
  while ((step = reader.ReadHead()) == Step::NeedMore)
    if (!client.Send(reader)) return false;
  if (step == Step::Refused) {
    CheckRefusal(reader);
    return false;
  }
  const ocrdesk::RequestHead head = reader.head();
  CheckLogLine(head);
  // A body framed by both a length and a coding never passes the rules.
  if (!head.contentLength && reader.message().count(http::field::content_length) > 0) __builtin_trap();
  return true;
}

bool ReadBody(ocrdesk::RequestReader& reader, Client& client) {
  if (const auto refusal = reader.AcceptBody(kBodyLimit)) {
    if (refusal->message.empty()) __builtin_trap();
    return false;
  }
  while (!reader.bodyDone()) {
    if (reader.waiting() == 0 && !client.Send(reader)) return false;
    std::size_t used = 0;
    const Step step = reader.ReadBody(used);
    if (step == Step::Refused) {
      CheckRefusal(reader);
      return false;
    }
    if ((step == Step::NeedMore || used == 0) && !reader.bodyDone() && !client.Send(reader)) return false;
  }
  if (reader.body().size() > kBodyLimit) __builtin_trap();
  reader.TakeBody();
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the bytes arrive: in pieces of 1 to 256.
  Client client{std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                static_cast<std::size_t>(data[0]) + 1};
  ocrdesk::RequestReader reader;
  for (int requests = 0; requests < 16; ++requests) {
    reader.NextRequest();
    if (!ReadHead(reader, client) || !ReadBody(reader, client)) break;
  }
  return 0;
}
