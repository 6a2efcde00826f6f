// The service's HTTP/1.1 as raw bytes over TLS: framing it refuses, pipelined requests, and its
// log.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using namespace std::chrono_literals;
using namespace std::string_literals;

class ProtocolTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    certs_ = new TestCertificates;
    service_ = new ServiceProcess(*certs_, {"--workers", "2", "--keep-alive", "30"});
  }
  static void TearDownTestSuite() {
    delete service_;
    delete certs_;
    delete dir_;
  }

  static std::unique_ptr<RawConnection> Connect() {
    auto connection = std::make_unique<RawConnection>(service_->port());
    if (!connection->Handshake(*certs_)) throw std::runtime_error("no TLS handshake");
    return connection;
  }

  static std::string PictureBody(const std::string& text) {
    const auto file = dir_->path() / "picture.png";
    RenderText({text, "DejaVu-Sans", 12, "black", "white"}, file);
    return BuildRequestBody("png", ReadFileBytes(file));
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCertificates* certs_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
};

constexpr const char* kPost = "POST /aidemo HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n";
// A well-framed form without its picture: the service answers it with error 2, so a reply with
// error 1 can only come from the framing.
constexpr const char* kForm = "type=webimage";

struct FramingCase {
  const char* name;
  std::string request;
  bool refused; // 400 with error 1 and the connection closed; otherwise answered and kept open
};

std::string Chunked(const std::string& sizeLine) {
  return std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n" + sizeLine + "\r\n" + kForm +
         "\r\n0\r\n\r\n";
}

TEST_F(ProtocolTest, RefusesAmbiguousFramingAndBadHeaderBytesWith400AndClose) {
  const std::string post = kPost;
  const std::vector<FramingCase> cases = {
      {"one length", post + "Content-Length: 13\r\n\r\n" + kForm, false},
      {"same length twice", post + "Content-Length: 13\r\nContent-Length: 13\r\n\r\n" + kForm, false},
      {"chunked", Chunked("d"), false},
      {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\nd\r\n" + kForm + "\r\n0\r\n\r\n",
       false},
      {"chunk extension", Chunked("d;name=value"), false},
      {"two different lengths", post + "Content-Length: 13\r\nContent-Length: 14\r\n\r\n" + kForm + "x",
       true},
      {"length list that differs", post + "Content-Length: 13, 14\r\n\r\n" + kForm + "x", true},
      {"length then chunked", post + "Content-Length: 13\r\nTransfer-Encoding: chunked\r\n\r\n" + kForm,
       true},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 13\r\n\r\nd\r\n" + kForm + "\r\n0\r\n\r\n",
       true},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n" + kForm, true},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\nd\r\n" + kForm + "\r\n0\r\n\r\n",
       true},
      {"identity", post + "Transfer-Encoding: identity\r\nContent-Length: 13\r\n\r\n" + kForm, true},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n" + kForm +
           "\r\n0\r\n\r\n",
       true},
      {"chunked twice in one field",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\nd\r\n" + kForm + "\r\n0\r\n\r\n", true},
      {"negative chunk size", Chunked("-d"), true},
      {"chunk size not hexadecimal", Chunked("zz"), true},
      {"chunk size past 64 bits", Chunked("10000000000000000d"), true},
      {"negative length", post + "Content-Length: -13\r\n\r\n" + kForm, true},
      {"NUL in a value", post + "X-Note: a\0b\r\nContent-Length: 13\r\n\r\n"s + kForm, true},
      {"control byte in a value",
       post +
           "X-Note: a\x01"
           "b\r\nContent-Length: 13\r\n\r\n" +
           kForm,
       true},
      {"NUL in a name", post + "X-No\0te: ab\r\nContent-Length: 13\r\n\r\n"s + kForm, true},
      {"line without a colon", post + "This line has no colon\r\nContent-Length: 13\r\n\r\n" + kForm, true},
      {"blank before the colon", post + "Content-Length : 13\r\n\r\n" + kForm, true},
  };
  for (const auto& c : cases) {
    auto connection = Connect();
    ASSERT_TRUE(connection->Send(c.request)) << c.name;
    const HttpReply reply = connection->ReceiveReply(5s);
    if (c.refused) {
      EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
      EXPECT_EQ(reply.body.rfind("{\"error_code\":1,\"msg\":\"", 0), 0u) << c.name << ": " << reply.body;
      EXPECT_TRUE(connection->ClosedByPeerWithin(3s)) << c.name;
    } else {
      EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
      EXPECT_EQ(reply.body.rfind("{\"error_code\":2,\"msg\":\"", 0), 0u) << c.name << ": " << reply.body;
      EXPECT_FALSE(connection->ClosedByPeerWithin(300ms)) << c.name;
    }
  }
  EXPECT_TRUE(service_->Running());
}

TEST_F(ProtocolTest, AnswersPipelinedRequestsInOrder) {
  const std::string first = PictureBody("First picture sent");
  const std::string second = PictureBody("Second one follows");
  const auto post = [](const std::string& body) {
    return std::string(kPost) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto connection = Connect();
  // Small requests in one TLS record, then two recognitions, whose answers take longer.
  ASSERT_TRUE(connection->Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n" + post(kForm) +
                               "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(connection->Send(post(first) + post(second)));
  const HttpReply health = connection->ReceiveReply(10s);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  const HttpReply missing = connection->ReceiveReply(10s);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body.rfind("{\"error_code\":2,", 0), 0u) << missing.body;
  const HttpReply nowhere = connection->ReceiveReply(10s);
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.body.rfind("{\"error_code\":13,", 0), 0u) << nowhere.body;
  const HttpReply one = connection->ReceiveReply(30s);
  const HttpReply two = connection->ReceiveReply(30s);
  ASSERT_EQ(one.status, 200) << one.body << service_->LogText();
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_LE(CharacterErrorRate("First picture sent\r\n", RecognizedText(one.body)), 0.15) << one.body;
  EXPECT_LE(CharacterErrorRate("Second one follows\r\n", RecognizedText(two.body)), 0.15) << two.body;
}

TEST_F(ProtocolTest, RequestsAfterARefusedOneAreNotTakenForRequests) {
  auto connection = Connect();
  ASSERT_TRUE(
      connection->Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n" + std::string(kPost) +
                       "Transfer-Encoding: gzip\r\n\r\nGET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(connection->ReceiveReply(5s).status, 200);
  EXPECT_EQ(connection->ReceiveReply(5s).status, 400);
  EXPECT_EQ(connection->ReceiveUntilClosed(3s), "");
}

TEST_F(ProtocolTest, ClientThatAsksFirstIsToldToGoOn) {
  auto connection = Connect();
  ASSERT_TRUE(connection->Send(std::string(kPost) + "Expect: 100-continue\r\nContent-Length: 13\r\n\r\n"));
  EXPECT_EQ(connection->ReceiveReply(5s).status, 100);
  ASSERT_TRUE(connection->Send(kForm));
  const HttpReply reply = connection->ReceiveReply(5s);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body.rfind("{\"error_code\":2,", 0), 0u) << reply.body;
}

// Every line of the log is one request's, and tells no header text.
TEST(ServiceLog, OneLinePerRequestAndNothingElse) {
  const TestCertificates certs;
  // The slow picture below must hold the only worker and still be answered: its time limit is
  // set past what a sanitizer build takes to read it, since the log is what is tested here.
  ServiceProcess service(certs, {"--workers", "1", "--time-limit", "50000"});
  const std::vector<std::string> requests = {
      "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GARBAGE-WITH:COLON\r\n\r\n",
      "\x01\x02\x03 / HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nNo colon on this line\r\n\r\n",
      std::string(kPost) + "Content-Length: 13\r\n\r\n" + kForm,
      std::string(kPost) + "Content-Length: 5000000000\r\n\r\n",
  };
  for (const auto& request : requests) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.Handshake(certs));
    ASSERT_TRUE(connection.Send(request));
    EXPECT_NE(connection.ReceiveReply(5s).status, 0) << request;
  }
  // A client that goes in the middle of its body, and one that goes while its request waits for
  // the only worker, which a slow picture holds: both are logged as abandoned.
  const TempDir dir;
  const auto part = dir.path() / "part.png";
  const auto slow = dir.path() / "slow.png";
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "Line " + std::to_string(i) + " of a long listing in a small font\n";
  RenderText({text, "DejaVu-Sans", 11, "black", "white"}, part);
  ASSERT_EQ(RunProgram({"convert", part.string(), part.string(), part.string(), "-append",
                        "PNG24:" + slow.string()}),
            0);
  const std::string slowBody = BuildRequestBody("png", ReadFileBytes(slow));
  const std::string dropped = BuildRequestBody("png", PngHeaderClaiming(10, 10));
  const auto post = [](const std::string& body, std::size_t claimed) {
    return std::string(kPost) + "Content-Length: " + std::to_string(claimed) + "\r\n\r\n" + body;
  };
  {
    RawConnection cut(service.port());
    ASSERT_TRUE(cut.Handshake(certs));
    ASSERT_TRUE(cut.Send(post(kForm, 100)));
    // What the service sent (its session tickets) is read, so the close is a clean one: a close
    // with unread bytes resets the connection, which may lose the request in the service's queue.
    EXPECT_EQ(cut.ReceiveReply(200ms).status, 0);
  }
  RawConnection holder(service.port());
  ASSERT_TRUE(holder.Handshake(certs));
  ASSERT_TRUE(holder.Send(post(slowBody, slowBody.size())));
  std::this_thread::sleep_for(200ms);
  {
    RawConnection gone(service.port());
    ASSERT_TRUE(gone.Handshake(certs));
    ASSERT_TRUE(gone.Send(post(dropped, dropped.size())));
    EXPECT_EQ(gone.ReceiveReply(200ms).status, 0);
  }
  EXPECT_EQ(holder.ReceiveReply(60s).status, 200);
  EXPECT_EQ(Get(certs, service.port(), "/healthz").status, 200);
  const std::regex shape("(GET|POST|-) \\S+ status=(\\d{3}|-) size=\\d+ kind=\\S+ lines=(\\d+|-) ms=\\d+"
                         "( dropped=\\d+)?( error=\\d+)?( abandoned)?");
  const std::regex droppedLine("POST /aidemo status=- size=" + std::to_string(dropped.size()) +
                               " kind=png lines=- ms=\\d+ abandoned");
  // A line is written once its reply is, so the last ones may come a little after the replies.
  const auto linesOf = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  };
  // The engine's line, the harness's two readiness checks, the eight requests above and the last
  // /healthz. The abandoned request is logged only when a worker reaches it, which on a busy machine
  // is well after the slow reply.
  constexpr std::size_t kExpectedLines = 12;
  std::string log = service.LogText();
  for (int attempt = 0; attempt < 200 && linesOf(log).size() < kExpectedLines; ++attempt) {
    std::this_thread::sleep_for(100ms);
    log = service.LogText();
  }
  std::vector<std::string> lines = linesOf(log);
  // The first line tells which engine runs; the harness checks /healthz before and after; every
  // other line is one of the requests above.
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());
  std::size_t ours = 0;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_EQ(line.find("GARBAGE"), std::string::npos) << line;
    EXPECT_EQ(line.find("colon"), std::string::npos) << line;
    if (line.rfind("GET /healthz", 0) != 0) ++ours;
  }
  EXPECT_EQ(ours, 8u) << log;
  EXPECT_NE(log.find("- - status=400"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /aidemo status=413 size=0 kind=- lines=- ms="), std::string::npos) << log;
  EXPECT_NE(log.find("POST /aidemo status=- size=13 kind=- lines=- ms="), std::string::npos) << log;
  EXPECT_NE(log.find("POST /aidemo status=200 size=" + std::to_string(slowBody.size()) + " kind=png"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, droppedLine)) << log;
}

} // namespace
} // namespace ocrdesk
