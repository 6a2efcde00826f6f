/*
 * Feeds raw HTTP bytes to a RequestReader in pieces of a chosen size and checks which bodies come
 * out and why reading stops. ReadAll plays the connection: it starts a request, reads the head,
 * has the body's size accepted, reads the body and takes it, then begins again with the same
 * reader. Bytes left over from one request therefore serve the next. The tests vary the piece size
 * for good requests and the fault for bad ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/http/request_reader.h"

namespace ocrdesk {
namespace {

using Step = RequestReader::Step;

// What reading one connection's bytes, handed over in pieces of one size, came to.
struct Reading {
  std::vector<std::string> bodies; // of the requests read whole, in order
  // Stays empty when the bytes simply ran out.
  std::optional<ReadRefusal> refusal;
};

Reading ReadAll(const std::string& bytes, std::size_t piece, std::size_t maxBody = 100) {
  Reading reading;
  RequestReader reader;
  std::size_t sent = 0;
  const auto send = [&] {
    // A piece is cut to what is left and to the reader's free room. Size 0 means no progress is
    // possible, and ReadAll then ends instead of looping.
    const std::size_t size = std::min({piece, bytes.size() - sent, reader.room()});
    reader.Arrive(bytes.data() + sent, size);
    sent += size;
    return size > 0;
  };
  while (true) {
    reader.NextRequest();
    Step step;
    while ((step = reader.ReadHead()) == Step::NeedMore)
      if (!send()) return reading;
    if (step == Step::Refused) return reading.refusal = reader.refusal(), reading;
    // A claimed length is judged before the body is read: 101 against the limit of 100 is refused
    // though no body byte follows.
    if (auto refusal = reader.AcceptBody(maxBody)) return reading.refusal = refusal, reading;
    while (!reader.bodyDone()) {
      // Bytes that arrived along with the head are used up before more are sent.
      if (reader.waiting() == 0 && !send()) return reading;
      std::size_t used = 0;
      step = reader.ReadBody(used);
      if (step == Step::Refused) return reading.refusal = reader.refusal(), reading;
      if (step == Step::NeedMore && !send()) return reading;
    }
    reading.bodies.push_back(reader.TakeBody());
  }
}

const std::string kPost = "POST /aidemo HTTP/1.1\r\nHost: h\r\n";

TEST(RequestReader, ReadsPipelinedRequestsWhateverPiecesTheyArriveIn) {
  const std::string bytes = kPost + "Content-Length: 5\r\n\r\nhello" + kPost +
                            "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                            "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n";
  // Pieces of one byte split every "\r\n" and chunk size; the largest piece offers all three
  // requests together, as far as there is room.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
    const Reading reading = ReadAll(bytes, piece);
    EXPECT_FALSE(reading.refusal) << piece << ": " << reading.refusal->message;
    // The GET has no body, yet it counts as a request read whole and adds an empty string.
    EXPECT_EQ(reading.bodies, (std::vector<std::string>{"hello", "abcde", ""})) << "pieces of " << piece;
  }
}

TEST(RequestReader, RefusesWhatCannotBeReadAsOneRequest) {
  struct Case {
    const char* name;
    std::string bytes;
    RequestFault fault;
    std::size_t bodiesFirst;
  };
  // One byte past ReadAll's default limit of 100; the chunk that carries it gives its size in hex,
  // 65.
  const std::string big(101, 'x');
  const std::vector<Case> cases = {
      {"claimed length over the limit", kPost + "Content-Length: 101\r\n\r\n", RequestFault::BodyTooLarge, 0},
      {"chunked body growing past the limit",
       kPost + "Transfer-Encoding: chunked\r\n\r\n65\r\n" + big + "\r\n0\r\n\r\n", RequestFault::BodyTooLarge, 0},
      {"length and coding both", kPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       RequestFault::NotFormBody, 0},
      {"headers past 8 KiB", kPost + "X: " + std::string(9000, 'a') + "\r\n\r\n", RequestFault::NotFormBody, 0},
      {"not HTTP", "HELLO\r\n\r\n", RequestFault::NotFormBody, 0},
      {"broken chunk after a good request",
       kPost + "Content-Length: 1\r\n\r\nx" + kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       RequestFault::NotFormBody, 1},
  };
  for (const Case& c : cases) {
    const Reading reading = ReadAll(c.bytes, 5);
    // Must stop the test here, as the lines below dereference the refusal.
    ASSERT_TRUE(reading.refusal) << c.name;
    EXPECT_EQ(reading.refusal->fault, c.fault) << c.name;
    EXPECT_FALSE(reading.refusal->message.empty()) << c.name;
    // Shows that a fault does not lose the requests read before it.
    EXPECT_EQ(reading.bodies.size(), c.bodiesFirst) << c.name;
  }
}

} // namespace
} // namespace ocrdesk
