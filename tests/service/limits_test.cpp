#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

std::string ManyLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "Line " + std::to_string(i) + " of a long listing in a small font\n";
  text.pop_back();
  return text;
}

std::string Rendered(const TempDir& dir, const TextPicture& picture) {
  const auto file = dir.path() / "picture.png";
  RenderText(picture, file);
  return ReadFileBytes(file);
}

bool IsError(const HttpReply& reply, int status, int errorCode) {
  return reply.status == status && reply.body.find(kSuccessMarker) == std::string::npos &&
         reply.body.rfind("{\"error_code\":" + std::to_string(errorCode) + ",\"msg\":\"", 0) == 0;
}

TEST(ServiceLimits, FullQueueAnswersBusyAndTheRestAreServed) {
  TempDir dir;
  const TestCertificates certs;
  // The queue is what is tested; the engine is named so that the time it takes per picture, and
  // so the clients' patience, does not depend on which models the machine has.
  ServiceProcess service(certs, {"--workers", "1", "--queue", "1", "--engine", "tesseract"});
  const std::string body =
      BuildRequestBody("png", Rendered(dir, {ManyLines(12), "DejaVu-Sans", 11, "black", "white"}));
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 8; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return Post(certs, service.port(), body); }));
  int served = 0, busy = 0;
  for (auto& f : replies) {
    const HttpReply reply = f.get();
    if (reply.status == 200 && reply.body.find(kSuccessMarker) != std::string::npos)
      ++served;
    else if (IsError(reply, 503, 10))
      ++busy;
    else
      ADD_FAILURE() << reply.status << " " << reply.body;
  }
  EXPECT_GE(served, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(served + busy, 8);
  EXPECT_EQ(Post(certs, service.port(), body).status, 200);
}

TEST(ServiceLimits, RecognitionPastItsTimeLimitIsAnErrorReply) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "1", "--time-limit", "20"});
  const auto part = dir.path() / "part.png";
  const auto whole = dir.path() / "whole.png";
  RenderText({ManyLines(12), "DejaVu-Sans", 11, "black", "white"}, part);
  ASSERT_EQ(RunProgram({"convert", part.string(), part.string(), part.string(), part.string(), "-append",
                        "PNG24:" + whole.string()}),
            0);
  const std::string body = BuildRequestBody("png", ReadFileBytes(whole));
  const HttpReply reply = Post(certs, service.port(), body);
  EXPECT_TRUE(IsError(reply, 504, 11)) << reply.status << " " << reply.body;
  EXPECT_EQ(Get(certs, service.port(), "/healthz").status, 200);
  EXPECT_TRUE(service.Running());
}

TEST(ServiceLimits, BodiesInFlightShareOneBudget) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--max-body", "600000", "--body-budget", "700000"});
  // One client announces a large body and sends it slowly: its share of the budget is taken.
  std::optional<RawConnection> holder(std::in_place, service.port());
  ASSERT_TRUE(holder->Handshake(certs));
  ASSERT_TRUE(
      holder->Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: 500000\r\n\r\ntype=webimage"));
  const std::string body = BuildRequestBody("png", std::string(300'000, 'x'));
  HttpReply reply;
  for (int attempt = 0; attempt < 50 && reply.status != 503; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply = Post(certs, service.port(), body);
  }
  EXPECT_TRUE(IsError(reply, 503, 10)) << reply.status << " " << reply.body;
  // Once that client is gone, the same request is taken (and found not to be a picture).
  holder.reset();
  HttpReply after;
  for (int attempt = 0; attempt < 50 && after.status != 415; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = Post(certs, service.port(), body);
  }
  EXPECT_TRUE(IsError(after, 415, 6)) << after.status << " " << after.body;
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

TEST(ServiceLimits, HugeClaimedBodyIsRefusedWithoutWaitingForIt) {
  const TestCertificates certs;
  // A long keep-alive, so only the service's own decision closes the connection within the wait.
  ServiceProcess service(certs, {"--max-body", "1000000", "--keep-alive", "60"});
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.Handshake(certs));
  ASSERT_TRUE(
      connection.Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nContent-Length: 1000000000000\r\n\r\ntype="));
  const std::string reply = connection.ReceiveUntilClosed(std::chrono::seconds(30));
  // The unread body must not be taken for the next request: the connection is closed, not kept.
  EXPECT_TRUE(connection.ClosedByPeerWithin(std::chrono::seconds(1)));
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"error_code\":8,\"msg\":\"The request body has 1000000000000 bytes"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find(kSuccessMarker), std::string::npos);
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

TEST(ServiceLimits, ClientThatAsksFirstIsToldTheBodyIsTooLarge) {
  const TestCertificates certs;
  ServiceProcess service(certs, {"--max-body", "1000000", "--keep-alive", "60"});
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.Handshake(certs));
  ASSERT_TRUE(connection.Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nExpect: 100-continue\r\nContent-Length: "
                              "2000000\r\n\r\n"));
  const std::string reply = connection.ReceiveUntilClosed(std::chrono::seconds(30));
  EXPECT_TRUE(connection.ClosedByPeerWithin(std::chrono::seconds(1)));
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_NE(reply.find("{\"error_code\":8,\"msg\":\""), std::string::npos) << reply;
}

} // namespace
} // namespace ocrdesk
