/*
 * Runs HTTPS exchanges against servers on the loopback interface and checks both ends: what the
 * client returned and what the server saw. HttpsRequest is used where the text alone matters,
 * HttpsExchange where the fault that explains the text matters too. Most tests start a server with
 * an identity from the shared certificate set, give it a reply, run one exchange with short
 * timeouts, then compare the outcome with the recorded requests or connection counts. The reply
 * has to be set before the exchange starts. Parameterised suites reuse the same fixture for reply
 * bodies, time limits and rejected certificates, and a small listener takes the server's place for
 * the proxy test.
 */
#include "recognition/https_request.h"

#include "common/unique_fd.h"

#include "support/test_certificates.h"
#include "support/test_https_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace ocrdesk {
namespace {

using namespace std::string_literals;
using test::Reply;
using test::TestCertificates;
using test::TestHttpsServer;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Compared in full with the User-Agent header that arrives, so a change to the client's agent
// string has to be made here as well.
constexpr const char* kAgent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; SV1)";

class HttpsRequestTest : public ::testing::Test {
protected:
  // The certificates are made once per suite, not per test. Each suite derived from this fixture
  // runs this again and drops its set afterwards, so pki_ is null between suites and may be used
  // only from inside a running test.
  static void SetUpTestSuite() { pki_ = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    // The servers here are local; a proxy of the machine running the tests
    // must not stand between them and the client.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      // Runs before each test, so a proxy variable that one test sets cannot reach the next. curl
      // reads http_proxy in lower case only, which is why that name has no upper-case twin in the
      // list.
      unsetenv(name);
    }
  }

  // Two-second limits let the tests with a silent server finish quickly. Tests that need one
  // particular guard to fire, or not to fire, override single fields of the returned options.
  static HttpsOptions Trusting(const std::string& caPem) {
    HttpsOptions options;
    options.caPem = caPem;
    options.stallTimeout = std::chrono::seconds(2);
    options.connectTimeout = std::chrono::seconds(2);
    return options;
  }
  static HttpsOptions TrustTestCa() { return Trusting(pki_->CaPem()); }

  // Keeps duplicates and order, so a header sent twice fails an exact match on the names just as
  // an unexpected one does.
  static std::vector<std::string> HeaderNames(const test::ReceivedRequest& request) {
    std::vector<std::string> names;
    for (const auto& header : request.headers)
      names.push_back(header.first);
    return names;
  }

  static std::unique_ptr<TestCertificates> pki_;
};

std::unique_ptr<TestCertificates> HttpsRequestTest::pki_;

// What HttpsRequest shows for the exchange, and why.
MATCHER_P2(Gave, text, fault,
           "gives \"" + std::string(text) + "\" because of fault " +
               std::to_string(static_cast<int>(fault))) {
  *result_listener << "gave \"" << arg.text.substr(0, 80) << "\" (" << arg.text.size()
                   << " bytes) with fault " << static_cast<int>(arg.fault);
  // Both halves must hold, as the same empty text can come from many faults. The explanation above
  // prints at most 80 bytes of the text, so a mismatch on a reply of many megabytes stays
  // readable.
  return arg.text == text && arg.fault == fault;
}

TEST_F(HttpsRequestTest, PostCarriesExactlyTheFormHeadersAndBody) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "recognised"));
  const std::string body = "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYWJj";

  EXPECT_EQ(HttpsRequest("127.0.0.1", "/aidemo", body, server.Port(), TrustTestCa()), "recognised");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/aidemo");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // The match is exact: a header that curl adds by itself, such as Accept, would fail here.
  EXPECT_THAT(HeaderNames(r), UnorderedElementsAre("Host", "User-Agent", "Content-Type", "Content-Length"));
  // The port belongs in Host because the server does not listen on the HTTPS default port.
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(r.Header("User-Agent"), kAgent);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.body, body);
}

// The body alone selects the method: with an empty one the request becomes a GET, and neither
// Content-Type nor Content-Length may appear.
TEST_F(HttpsRequestTest, EmptyBodyIsAGetWithNoAddedHeader) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "got"));

  EXPECT_EQ(HttpsRequest("127.0.0.1", "/aidemo", "", server.Port(), TrustTestCa()), "got");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_THAT(HeaderNames(requests[0]), UnorderedElementsAre("Host", "User-Agent"));
  EXPECT_EQ(requests[0].body, "");
}

// Above 1 MiB curl would normally ask for "100 Continue" first and wait.
TEST_F(HttpsRequestTest, LargeBodyGoesOutWholeWithoutExpect) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "big"));
  std::string body(3 << 20, 'A');
  // Overwrites one byte in every 4099 with a letter that depends on its offset: offset 0 gets 'a',
  // offset 4099 gets 'r' (4099 % 26 = 17), offset 8198 gets 'i'. A block that is lost, repeated or
  // swapped would therefore show, which a body of nothing but 'A' would hide.
  for (std::size_t i = 0; i < body.size(); i += 4099)
    body[i] = static_cast<char>('a' + i % 26);

  EXPECT_EQ(HttpsRequest("127.0.0.1", "/aidemo", body, server.Port(), TrustTestCa()), "big");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(body.size()));
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two bodies of 3 MiB.
  EXPECT_TRUE(requests[0].body == body);
}

TEST_F(HttpsRequestTest, BodyBytesAndPathGoOutAsGiven) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "ok"));
  // The s suffix keeps all 11 bytes. Built from a plain C string, the body would end after "k=" at
  // the zero byte.
  const std::string body = "k=\0\x01\xFF\xE8\xAF\x86 \r\n"s;

  // curl normally folds dot segments, turning /a/../b/./c into /b/c. The target has to arrive
  // unfolded, with its query and its %2F untouched.
  EXPECT_EQ(HttpsRequest("127.0.0.1", "/a/../b/./c?x=1&y=%2F", body, server.Port(), TrustTestCa()), "ok");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/a/../b/./c?x=1&y=%2F");
  EXPECT_EQ(requests[0].body, body);
}

TEST_F(HttpsRequestTest, HostNameIsVerifiedAgainstTheCertificate) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "by name"));
  EXPECT_EQ(HttpsRequest("localhost", "/aidemo", "x=1", server.Port(), TrustTestCa()), "by name");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "localhost:" + std::to_string(server.Port()));
}

// One row of the reply table: the server sends status and body, and text is what the client must
// return for them. The name becomes part of the test's name, so it has to be unique and
// alphanumeric.
struct BodyCase {
  std::string name;
  int status;
  std::string body;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BodyCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class HttpsReplyBody : public HttpsRequestTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpsReplyBody, ComesBackAsText) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(GetParam().status, GetParam().body));
  const HttpsOutcome outcome = HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa());
  EXPECT_EQ(outcome.text, GetParam().text);
  EXPECT_EQ(outcome.status, GetParam().status);
  // A status other than 200 is reported as a fault, yet the page that came with it is still
  // returned as text.
  EXPECT_EQ(outcome.fault, GetParam().status == 200 ? ExchangeFault::None : ExchangeFault::HttpStatus);
}

// Cut-off UTF-8 sequences come back byte for byte, while the overlong pair C1 81 is decoded: its
// payload bits give 1 * 64 + 1 = 65, which is 'A'. The redirect row expects the 302 page itself,
// so the client must not follow redirects. The ZeroBytes row needs the s suffix on both strings,
// or each would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpsReplyBody,
    ::testing::Values(BodyCase{"Ascii", 200, R"({"msg":"success"})", R"({"msg":"success"})"},
                      BodyCase{"NotFoundPage", 404, "<h1>404 Not Found</h1>", "<h1>404 Not Found</h1>"},
                      BodyCase{"ServerErrorPage", 500, "internal error", "internal error"},
                      BodyCase{"Redirect", 302, "moved", "moved"}, BodyCase{"Empty", 200, "", ""},
                      BodyCase{"Chinese", 200, "\xE8\xAF\x86\xE5\x88\xAB", "\xE8\xAF\x86\xE5\x88\xAB"},
                      BodyCase{"CutOffSequence", 200, "text \xE6\x97", "text \xE6\x97"},
                      BodyCase{"LoneLastLead", 200, "text \xE6", "text \xE6"},
                      BodyCase{"FourByteThenQuote", 200, "\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80\""},
                      BodyCase{"OverlongA", 200, "\xC1\x81", "A"},
                      BodyCase{"ZeroBytes", 200, "a\0b"s, "a\0b"s}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpsRequestTest, LongReplyInPiecesIsJoinedInOrder) {
  TestHttpsServer server(pki_->Server());
  std::string body;
  // The running number makes each piece different, so parts joined in the wrong order cannot
  // compare equal. At 1500 bytes a piece, the reply needs about 34 of them.
  for (int i = 0; body.size() < 50000; ++i)
    body += "piece " + std::to_string(i) + ";";
  Reply reply = Reply::Text(200, body);
  reply.pieceSize = 1500;
  reply.pause = std::chrono::milliseconds(2);
  server.SetReply(reply);
  EXPECT_TRUE(HttpsRequest("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()) == body);
}

TEST_F(HttpsRequestTest, ReplyEndedByClosingIsReadWhole) {
  TestHttpsServer server(pki_->Server());
  Reply reply = Reply::Text(200, std::string(10000, 'z') + "end");
  // With no length announced, the closing of the connection marks the end of the body. It must
  // count as a normal end here, unlike in the test below, where a promised length is not reached.
  reply.withContentLength = false;
  reply.pieceSize = 4096;
  server.SetReply(reply);
  EXPECT_EQ(HttpsRequest("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()),
            std::string(10000, 'z') + "end");
}

TEST_F(HttpsRequestTest, ReplyCutShortKeepsWhatArrived) {
  TestHttpsServer server(pki_->Server());
  Reply reply;
  // The head promises 100 bytes and 7 follow. The status was a good 200, so the fault is the sole
  // sign that the text is incomplete.
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  server.SetReply(reply);
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()),
              Gave("partial", ExchangeFault::ConnectionLost));
}

// A reply is held whole in memory; one beyond 64 MiB is no recognition
// result and is dropped rather than allowed to exhaust the desktop's memory.
TEST_F(HttpsRequestTest, ReplyBeyondTheCapIsDropped) {
  TestHttpsServer server(pki_->Server());
  // 64 << 20 is 67108864 bytes. The first reply is one byte longer and must be dropped whole, not
  // cut to fit.
  constexpr std::size_t kCap = std::size_t{64} << 20;
  Reply reply = Reply::Text(200, std::string(kCap + 1, 'x'));
  reply.pieceSize = 1 << 20;
  server.SetReply(reply);
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()),
              Gave("", ExchangeFault::ReplyTooLarge));

  // Exactly at the cap the reply still counts, which fixes the limit as inclusive.
  Reply atCap = Reply::Text(200, std::string(kCap, 'y'));
  atCap.pieceSize = 1 << 20;
  server.SetReply(atCap);
  EXPECT_EQ(HttpsRequest("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()).size(), kCap);
}

TEST_F(HttpsRequestTest, ServerThatNeverAnswersIsGivenUp) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Stall());
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()),
              Gave("", ExchangeFault::TimedOut));
  // The recorded request shows that the handshake and the sending went through, so the time ran
  // out while waiting for the reply.
  ASSERT_EQ(server.Requests().size(), 1u);
  // The client hung up, long before the server's own bound would have ended the stall.
  EXPECT_TRUE(server.WaitForHangUps(1, std::chrono::seconds(10)));
}

// TCP connects but TLS never starts. Connect and stall limits are both two seconds here, and
// whichever ends the wait, the fault has to be TimedOut.
TEST_F(HttpsRequestTest, ServerThatNeverShakesHandsIsGivenUp) {
  TestHttpsServer server(pki_->Server());
  server.SetStallBeforeHandshake(true);
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()),
              Gave("", ExchangeFault::TimedOut));
  EXPECT_TRUE(server.WaitForHangUps(1, std::chrono::seconds(10)));
}

TEST_F(HttpsRequestTest, StallGuardCannotBeSwitchedOff) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Stall());
  HttpsOptions options = TrustTestCa();
  // In curl a low-speed time of 0 turns that guard off. A zero here must still end in TimedOut
  // rather than OverallLimit, so the guard has to stay active.
  options.stallTimeout = std::chrono::seconds(0);
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), options),
              Gave("", ExchangeFault::TimedOut));
  EXPECT_TRUE(server.WaitForHangUps(1, std::chrono::seconds(10)));
}

// A server that sends a byte every 0.4 s never trips the stall guard; the
// overall limit ends the exchange, and what had trickled in is not shown.
// The reply would take 80 s to arrive whole. A limit of 0 counts as 1 s.
class TricklingServer : public HttpsRequestTest, public ::testing::WithParamInterface<int> {};

// The head at once, then the body in pieces with a pause after each.
Reply Trickled(std::string body, std::size_t pieceSize, std::chrono::milliseconds pause) {
  Reply reply = Reply::Text(200, std::move(body));
  // Sending the head in one go means that the pauses stretch the body alone; otherwise the client
  // could still be waiting for the status line when its limit strikes.
  reply.headAtOnce = true;
  reply.pieceSize = pieceSize;
  reply.pause = pause;
  return reply;
}

TEST_P(TricklingServer, IsGivenUpAtTheOverallLimitWithEmptyText) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Trickled(std::string(200, 'x'), 1, std::chrono::milliseconds(400)));
  HttpsOptions options = TrustTestCa();
  // Set far above both limits under test, so that the overall limit is the one that ends the
  // exchange.
  options.stallTimeout = std::chrono::seconds(30);
  // With a limit of 2 s about five bytes have arrived by then. They are dropped, whereas a reply
  // that stalls or is cut short keeps its beginning.
  options.overallTimeout = std::chrono::seconds(GetParam());
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), options),
              Gave("", ExchangeFault::OverallLimit));
  EXPECT_EQ(server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limits, TricklingServer, ::testing::Values(0, 2),
                         [](const auto& info) { return "Seconds" + std::to_string(info.param); });

// Far below the overall limit, a slow reply still counts in full.
TEST_F(HttpsRequestTest, SlowReplyWithinTheOverallLimitComesBackWhole) {
  TestHttpsServer server(pki_->Server());
  // 14 characters in pieces of 2 make 7 pieces, so the pauses add up to roughly 0.35 s.
  server.SetReply(Trickled("slow but whole", 2, std::chrono::milliseconds(50)));
  HttpsOptions options = TrustTestCa();
  options.overallTimeout = std::chrono::seconds(20);
  EXPECT_EQ(HttpsRequest("127.0.0.1", "/aidemo", "a=b", server.Port(), options), "slow but whole");
}

// The stall guard still ends an exchange whose server goes quiet half-way,
// and, as for any read that fails, what arrived before stays the reply.
TEST_F(HttpsRequestTest, ReplyThatGoesQuietHalfWayKeepsWhatArrived) {
  TestHttpsServer server(pki_->Server());
  Reply reply;
  const std::string firstPiece = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nearly";
  reply.raw = firstPiece + "later";
  // The piece size equals the head plus "early", so the first send stops exactly there, 5 bytes
  // into a body announced as 10. The pause of 20 s then far outlasts the two-second stall guard.
  reply.pieceSize = firstPiece.size();
  reply.pause = std::chrono::seconds(20);
  server.SetReply(reply);
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()),
              Gave("early", ExchangeFault::TimedOut));
}

TEST_F(HttpsRequestTest, ConnectionClosedWithoutAnswerGivesEmptyText) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::CloseWithoutAnswer());
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()),
              Gave("", ExchangeFault::ConnectionLost));
  // The request did arrive, which tells this apart from a connection that was never made.
  EXPECT_EQ(server.Requests().size(), 1u);
}

struct CertificateCase {
  std::string name;
  // A pointer to the getter rather than the certificate itself, because the table below is built
  // before SetUpTestSuite has created pki_.
  const test::TlsIdentity& (TestCertificates::*identity)() const;
  bool trustOtherCa;
};

void PrintTo(const CertificateCase& c, std::ostream* os) {
  *os << c.name;
}

class RejectedCertificate : public HttpsRequestTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(RejectedCertificate, GivesEmptyTextAndSendsNothing) {
  // The outer brackets are needed: a call binds tighter than .*, so the member pointer has to be
  // applied to the object first.
  TestHttpsServer server(((*pki_).*GetParam().identity)());
  server.SetReply(Reply::Text(200, "must not be read"));
  // Trusting the other authority leaves the server's certificate itself good, so a rejection can
  // come only from the chain of trust.
  const HttpsOptions options = GetParam().trustOtherCa ? Trusting(pki_->OtherCaPem()) : TrustTestCa();
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), options),
              Gave("", ExchangeFault::BadCertificate));
  // A connection was made and nothing was sent over it.
  EXPECT_EQ(server.ConnectionCount(), 1u);
  // Verification has to finish before the request goes out: the form body must not reach a server
  // that failed it.
  EXPECT_EQ(server.Requests().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RejectedCertificate,
    ::testing::Values(CertificateCase{"SelfSigned", &TestCertificates::SelfSigned, false},
                      CertificateCase{"Expired", &TestCertificates::Expired, false},
                      CertificateCase{"WrongHost", &TestCertificates::WrongHost, false},
                      CertificateCase{"UntrustedAuthority", &TestCertificates::Server, true}),
    [](const auto& info) { return info.param.name; });

// Without a certificate of its own the exchange trusts the system's store (or
// the compiled-in file), and neither knows the test authority.
TEST_F(HttpsRequestTest, DefaultTrustDoesNotKnowTheTestAuthority) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "must not be read"));
  EXPECT_EQ(HttpsRequest("127.0.0.1", "/aidemo", "a=b", server.Port(), HttpsOptions{}), "");
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", server.Port(), HttpsOptions{}),
              Gave("", ExchangeFault::BadCertificate));
  // One connection from each of the two calls above, so both got as far as the handshake.
  EXPECT_EQ(server.ConnectionCount(), 2u);
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(HttpsRequestTest, ClosedPortGivesEmptyText) {
  EXPECT_THAT(HttpsExchange("127.0.0.1", "/aidemo", "a=b", test::UnusedLocalPort(), TrustTestCa()),
              Gave("", ExchangeFault::ConnectionRefused));
}

// A host must stay a host: anything that would make curl read it as user
// information, a path or another port is refused before a connection is made.
TEST_F(HttpsRequestTest, HostThatIsNotAHostIsRefused) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "must not be read"));
  const std::string port = std::to_string(server.Port());
  // In a URL, # and ? end the host, so the port appended after them would be lost and the
  // connection could go elsewhere. The connection count would miss that, hence the check for
  // NotSent on each host as well.
  for (const std::string& host :
       std::vector<std::string>{"", "user@127.0.0.1", "127.0.0.1/aidemo", "127.0.0.1:" + port, "127.0.0.1 x",
                                "127.0.0.1#", "127.0.0.1?q"}) {
    EXPECT_THAT(HttpsExchange(host, "/aidemo", "a=b", server.Port(), TrustTestCa()),
                Gave("", ExchangeFault::NotSent))
        << host;
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_F(HttpsRequestTest, PathThatCouldSplitTheRequestIsRefused) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "must not be read"));
  // A line break would start a new header, and a blank would end the target early, as in "POST
  // /aidemo HTTP/1.0 HTTP/1.1". Tab and DEL stand for the other control characters.
  for (const std::string path : {"/aidemo\r\nX-Injected: 1", "/aidemo HTTP/1.0", "/a\tb", "/a\x7F"}) {
    EXPECT_THAT(HttpsExchange("127.0.0.1", path, "a=b", server.Port(), TrustTestCa()),
                Gave("", ExchangeFault::NotSent));
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

// Relies on Linux's /proc. The descriptor that the directory walk opens is counted too, but it
// adds the same to each count, so two results can be compared.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(HttpsRequestTest, NothingStaysOpenAfterManyExchanges) {
  TestHttpsServer server(pki_->Server());
  server.SetReply(Reply::Text(200, "ok"));
  // The first exchange loads libraries and settings that stay for the process.
  ASSERT_EQ(HttpsRequest("127.0.0.1", "/aidemo", "a=b", server.Port(), TrustTestCa()), "ok");
  ASSERT_TRUE(server.WaitForClosedConnections(1, std::chrono::seconds(10)));
  const std::size_t before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    // Alternates GET (even i, empty body) and POST, so that both ways of setting up a request are
    // checked for leaks.
    ASSERT_EQ(HttpsRequest("127.0.0.1", "/aidemo", i % 2 ? "a=b" : "", server.Port(), TrustTestCa()), "ok");
  }
  // A refused connection takes the failure path, which must release its descriptors too.
  HttpsRequest("127.0.0.1", "/aidemo", "a=b", test::UnusedLocalPort(), TrustTestCa());
  // The server's end of the last connection must be closed before counting.
  ASSERT_TRUE(server.WaitForClosedConnections(21, std::chrono::seconds(10)));
  EXPECT_EQ(OpenDescriptors(), before);
}

// A plain listener standing in for a proxy: it records the first request head
// and closes.
class RecordingProxy {
public:
  RecordingProxy() {
    fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_.Valid() || bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_.Get(), 4) != 0 || getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("proxy stand-in cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set. Each wait in the thread has a time
    // limit, so joining it returns even if no client ever connects.
    thread_ = std::thread([this] {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      const int client = accept(fd_.Get(), nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      // Searches the whole collected head each time, since the closing blank line may be split
      // between two reads.
      for (int rounds = 0; rounds < 100 && head_.find("\r\n\r\n") == std::string::npos; ++rounds) {
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 5000) <= 0) break;
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head_.append(buffer, static_cast<std::size_t>(n));
      }
      // Closing without an answer makes the client's CONNECT fail, so its exchange ends with empty
      // text.
      close(client);
    });
  }
  ~RecordingProxy() {
    // Joining here, before the members are destroyed, keeps the thread from using fd_ or head_
    // after they are gone. After Head() the thread is no longer joinable and this does nothing.
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  std::string Head() {
    // head_ is written by the thread, so it may be read only after the join. Call this once:
    // joining a second time throws.
    thread_.join();
    return head_;
  }

private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST_F(HttpsRequestTest, ProxyIsTakenFromTheEnvironment) {
  RecordingProxy proxy;
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  // Nothing needs to listen on 8443, as the connection goes to the proxy. EXPECT rather than
  // ASSERT lets the test go on to clear the variable after a failure.
  EXPECT_EQ(HttpsRequest("localhost", "/aidemo", "a=b", 8443, TrustTestCa()), "");
  unsetenv("https_proxy");
  EXPECT_THAT(proxy.Head(), ::testing::StartsWith("CONNECT localhost:8443 HTTP/1.1\r\n"));
}

} // namespace
} // namespace ocrdesk
